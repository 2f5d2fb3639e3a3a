/*
 * Loads a simulator with one fixed weight text, batching record and settings list through its
 * setters.
 */
#include "indicator_sim.h"

namespace vxsim {

void load_demo_records(IndicatorSim& sim) {
  sim.set_weight("  +12.50 kg");
  sim.set_batching({1, 5, 0, 450, 500, 20, 5, 5});
  sim.set_system_settings(
      {1, 0, 2, 10, 5, 0, 1, 0, 0, 3, 0, 0, 1, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1});
}

}  // namespace vxsim
