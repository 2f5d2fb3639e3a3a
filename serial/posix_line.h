// The line settings of the POSIX backend, apart from the device: what open() asks of the
// driver, and what it keeps when the driver refuses a rate. A test plays the driver. Also the
// backend's one reading of a failed open's errno, which a probe of a port shares.
#pragma once

#include <asm/termbits.h>  // termios2 for rates without a B constant

#include <cstdint>

#include "serial/port.h"

namespace vx::serial {

// The driver's side: TCGETS2 and TCSETS2 on a real port; false when refused.
class LineDriver {
 public:
  virtual ~LineDriver() = default;
  virtual bool get(termios2& tio) = 0;
  virtual bool set(const termios2& tio) = 0;
};

// Raw 8N1 at rate, any rate the driver takes; a rate <= 0 leaves the driver's. When the driver
// refuses the rate, the line is made raw at the rate it had. False only when the settings
// cannot be read; a refused write is ignored.
bool configure_line(LineDriver& driver, std::int32_t rate);

// errno of a failed open step (open, flock, TIOCEXCL) to its cause.
OpenCause open_cause_of(int err);

}  // namespace vx::serial
