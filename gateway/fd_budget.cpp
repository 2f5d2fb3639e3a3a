/*
 * Adds up the descriptors a configuration can hold at its fullest, and lifts the process's soft
 * limit towards that sum, handing back text for the operator when it falls short.
 */
#include "gateway/fd_budget.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace vx::gateway {

// A face that is off adds nothing: 4 indicators with [http] at 16 clients and 8 streams, the rest
// off, need 32 + 16 + 32 + 8 + 4 = 92.
std::size_t descriptors_needed(const Config& c) {
  std::size_t n = kBaseDescriptors + kDescriptorsPerIndicator * c.indicators.size();
  if (c.modbus.enabled) n += static_cast<std::size_t>(c.modbus.max_clients) + 2;
  // Its socket, its loop's wake, a lookup's, the bdSeq file and the weighings' mark.
  if (c.sparkplug.enabled) n += 5;
  if (c.http.enabled) {
    // The listener, the stop's pipe and the one refused while its answer is written.
    n += 2 * static_cast<std::size_t>(c.http.max_clients) +
         static_cast<std::size_t>(c.http.max_streams) + 4;
  }
  return n;
}

std::size_t descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  return static_cast<std::size_t>(r.rlim_cur);
}

std::string raise_descriptor_limit(std::size_t needed) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return "";
  const auto want = static_cast<rlim_t>(needed);
  // A soft limit already high enough is left alone, never lowered.
  if (r.rlim_cur >= want) return "";
  const rlim_t hard = r.rlim_max;
  // Capped at the hard limit, since setrlimit refuses a soft limit above it: needing 5000 under a
  // hard 4096 sets 4096.
  r.rlim_cur = hard == RLIM_INFINITY || hard >= want ? want : hard;
  const rlim_t was = r.rlim_cur;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) {
    return "cannot raise the limit of open files to " + std::to_string(was) + ": " +
           std::strerror(errno);
  }
  // The raise succeeded but only as far as the hard limit, so the shortfall is still told.
  if (hard != RLIM_INFINITY && hard < want) {
    return "the limit of open files is " + std::to_string(hard) + ", under the " +
           std::to_string(needed) +
           " this configuration may hold (twice [http] max_clients, [http] max_streams, "
           "[modbus] max_clients, the lines): raise LimitNOFILE in the unit (or ulimit -Hn), "
           "or lower them; until then a flood of clients can starve the lines and the broker";
  }
  return "";
}

}  // namespace vx::gateway
