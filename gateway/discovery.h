// Home Assistant's discovery: what vxd announces under <prefix>/... for each indicator, so
// that it appears there without a line of Home Assistant's configuration. A weight sensor, the
// stable and out-of-range flags as binary sensors, null and tare as buttons; each available
// while both the gateway and the indicator are.
#pragma once

#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/outbox.h"
#include "gateway/topics.h"

namespace vx::gateway {

// The retained announcements of one indicator; with the unit its readings show, the weight
// sensor carries it (and the weight device class for the units Home Assistant knows).
std::vector<Message> discovery_messages(const Config& config, const IndicatorConfig& indicator,
                                        const Topics& topics, const std::string& unit = "");

}  // namespace vx::gateway
