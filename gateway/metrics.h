// /metrics in the Prometheus text format: per indicator its polls, failures by result code,
// exchange times, last success and online; per gateway MQTT (published, dropped by cause, waiting),
// commands and uptime.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gateway/snapshot.h"

namespace vx::gateway {

struct GatewayCounters {
  bool mqtt_connected = false;
  std::uint64_t mqtt_reconnects = 0;
  std::uint64_t mqtt_published = 0;
  std::map<std::string, std::uint64_t> mqtt_dropped;  // by cause
  std::uint64_t mqtt_waiting = 0;                     // in the outbox
  std::map<Result, std::uint64_t> commands;           // by result
  double uptime_s = 0;
  std::uint64_t http_streams = 0;                     // event streams open
  std::map<std::string, std::uint64_t> http_refused;  // by reason
};

std::string metrics_text(const std::vector<Snapshot>& indicators, const GatewayCounters& gateway);

}  // namespace vx::gateway
