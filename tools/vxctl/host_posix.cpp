#include <unistd.h>

#include <exception>

#include "tools/sim/indicator_sim.h"
#include "tools/vxctl/host.h"

namespace vxctl::host {

namespace {

class PtySimulator final : public Simulator {
 public:
  PtySimulator() { vxsim::load_demo_records(m_sim); }
  const std::string& device() const override { return m_sim.slave_path(); }

 private:
  vxsim::IndicatorSim m_sim;
};

}  // namespace

bool stdout_is_terminal() {
  return isatty(1) != 0;
}

std::unique_ptr<Simulator> start_simulator(std::string* error) {
  try {
    return std::make_unique<PtySimulator>();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

}  // namespace vxctl::host
