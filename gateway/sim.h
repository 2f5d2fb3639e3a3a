// vxd --sim N: N indicators simulated on pseudo-terminals inside vxd, for trying it out
// without a scale.
#pragma once

#include <memory>
#include <vector>

#include "gateway/config.h"

namespace vx::gateway {

class Simulators {
 public:
  explicit Simulators(int count);  // throws std::system_error when a pty cannot be made
  ~Simulators();
  // sim1 ... simN, each on its own pty at 9600 baud, address 1.
  std::vector<IndicatorConfig> indicators() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace vx::gateway
