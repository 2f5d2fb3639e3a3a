// Runs vxctl in-process against a simulator of the test's own, which records every frame.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/sim/indicator_sim.h"
#include "tools/vxctl/app.h"

struct VxctlRun {
  int code = -1;
  std::string out;
  std::string err;
};

inline VxctlRun run_vxctl(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  VxctlRun r;
  r.code = vxctl::vxctl_main(args, out, err, false);
  r.out = out.str();
  r.err = err.str();
  return r;
}

class SimTest : public ::testing::Test {
 protected:
  // The arguments after --device <the simulator>.
  VxctlRun on_sim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--device", sim.slave_path()});
    return run_vxctl(args);
  }

  // Two-letter codes of the frames received so far.
  std::vector<std::string> codes() const {
    std::vector<std::string> c;
    for (const std::string& f : sim.frames()) c.push_back(f.size() >= 5 ? f.substr(3, 2) : f);
    return c;
  }

  vxsim::IndicatorSim sim;
};
