// The concurrency run (concurrency_run.h) through the POSIX port, each indicator a simulator
// in-process on its own pty. ThreadSanitizer (55-tsan.sh) checks that the core has no hidden
// shared state (static buffers, environment, clocks).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "concurrency_run.h"
#include "indicator_sim.h"

namespace {

using namespace concurrency;

constexpr int kFirstCom = 120;

class SimIndicator : public Indicator {
 public:
  explicit SimIndicator(int com) : com_(com) {
    // Set before any thread starts: the port reads the environment while opening.
    setenv(var().c_str(), sim_.slave_path().c_str(), 1);
  }
  ~SimIndicator() override { unsetenv(var().c_str()); }

  vx::Result open(CVX& vx) override { return vx.Open(com_, 9600); }
  bool set_weight(const std::string& text) override {
    sim_.set_weight(text);
    return true;
  }
  std::vector<int> batching() override {
    const auto r = sim_.batching();
    return {r.begin(), r.end()};
  }
  std::vector<int> system_settings() override {
    const auto r = sim_.system_settings();
    return {r.begin(), r.end()};
  }
  std::vector<std::string> frames() override { return sim_.frames(); }

 private:
  std::string var() const { return "VX_COM" + std::to_string(com_); }
  int com_;
  vxsim::IndicatorSim sim_;
};

TEST(Concurrency, SixteenObjectsOnSixteenPorts) {
  std::vector<std::unique_ptr<SimIndicator>> sims;
  std::vector<Indicator*> indicators;
  for (int t = 0; t < kThreads; ++t) {
    sims.push_back(std::make_unique<SimIndicator>(kFirstCom + t));
    indicators.push_back(sims.back().get());
  }
  const int rounds = iterations(std::getenv("VX_STRESS_ITERATIONS"));
  const int exchanges = run_all(indicators, rounds,
                                [](bool ok, const std::string& what) { EXPECT_TRUE(ok) << what; });
  std::printf("%d threads x %d rounds: %d exchanges\n", kThreads, rounds, exchanges);
}

}  // namespace
