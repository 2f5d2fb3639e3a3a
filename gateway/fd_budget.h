// The descriptors a configuration may hold at once, and the process limit raised to fit them:
// a gateway that runs out cannot reopen a line, reach the broker or take a client.
#pragma once

#include <cstddef>
#include <string>

#include "gateway/config.h"

namespace vx::gateway {

// vxd's own (standard streams, the log, the broker's socket, pipes) and each indicator's line
// with room for a reopen.
inline constexpr std::size_t kBaseDescriptors = 32;
inline constexpr std::size_t kDescriptorsPerIndicator = 4;

// HTTP holds max_clients served and as many waiting, and max_streams; Modbus max_clients.
std::size_t descriptors_needed(const Config& config);

// The soft RLIMIT_NOFILE now.
std::size_t descriptor_limit();

// Raises the soft limit to needed, as far as the hard limit allows. Empty, or what to tell
// the operator when the hard limit is too low.
std::string raise_descriptor_limit(std::size_t needed);

}  // namespace vx::gateway
