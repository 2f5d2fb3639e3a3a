// What a line worker asks of its line: one serial line (a device or a device server) with
// one or more indicators on it, each at its address. The daemon's line is the indicator
// layer's (indicator_line.cpp); the workers' tests give a line of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gateway/config.h"
#include "gateway/request.h"
#include "indicator/indicator.h"

namespace vx::gateway {

class Line {
 public:
  virtual ~Line() = default;
  // Opens the line for its first indicator; a lost line is brought back by the line itself.
  virtual Result open() = 0;
  virtual void close() = 0;
  virtual Result read_weight(std::int32_t address, indicator::Reading* out) = 0;
  virtual Json run(std::int32_t address, const Request& request) = 0;
  // The last failure in the user's words, without when a lost line is tried again: the same
  // cause reads the same at every attempt.
  virtual std::string describe() const = 0;
  // A lost line: how long until the line itself tries it again (0 when an attempt is due or
  // the line is not lost). Until then every exchange fails at once, sending nothing.
  virtual long retry_in_ms() const = 0;
  // How reads end for the indicator at address (framed unless told), and the bytes thrown
  // away before frames on the line so far.
  virtual void set_framing(std::int32_t address, bool framed) {
    (void)address;
    (void)framed;
  }
  virtual long long discarded_bytes() const { return 0; }
};

using LineFactory = std::function<std::unique_ptr<Line>(const IndicatorConfig& first)>;

// The indicator layer's line, with its recovery on.
std::unique_ptr<Line> make_indicator_line(const IndicatorConfig& first);

}  // namespace vx::gateway
