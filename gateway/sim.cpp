/*
 * Creates simulated indicators with demo records and describes them as configs whose ports lead to
 * them; the simulators live as long as this object does.
 */
#include "gateway/sim.h"

#include <cstdio>
#include <string>

#include "tools/sim/indicator_sim.h"

namespace vx::gateway {

struct Simulators::Impl {
  std::vector<std::unique_ptr<vxsim::IndicatorSim>> sims;
};

Simulators::Simulators(int count) : m(std::make_unique<Impl>()) {
  for (int i = 0; i < count; ++i) {
    auto sim = std::make_unique<vxsim::IndicatorSim>();
    vxsim::load_demo_records(*sim);
    // Each shows a weight of its own, so that the states tell them apart.
    char weight[16];
    // The first shows "+12.50 kg" and the second "+22.50 kg", the number padded to eight
    // characters.
    std::snprintf(weight, sizeof weight, "%+8.2f kg", 12.5 + 10.0 * i);
    sim->set_weight(weight);
    m->sims.push_back(std::move(sim));
  }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Simulators::~Simulators() = default;

std::vector<IndicatorConfig> Simulators::indicators() const {
  std::vector<IndicatorConfig> out;
  for (std::size_t i = 0; i < m->sims.size(); ++i) {
    IndicatorConfig c;
    c.id = "sim" + std::to_string(i + 1);
    c.port = m->sims[i]->slave_path();
    c.target = serial::resolve_name(c.port);
    out.push_back(c);
  }
  return out;
}

}  // namespace vx::gateway
