// The concurrency run (tests/stress/concurrency_run.h) through the Win32 port under Wine:
// sixteen objects on sixteen COM ports from sixteen threads, each port a simulator in plan
// mode whose weight the thread sets and whose records it reads back through the plan files.
// usage: concurrency_win <first COM port number> <folder of the plan folders plan<N>>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "concurrency_run.h"
#include "plan_client.h"
#include "tests/wine/check.h"

namespace {

using namespace concurrency;

class PlanIndicator : public Indicator {
 public:
  PlanIndicator(int com, const std::string& dir) : com_(com), plan_(dir) {}

  bool fresh() { return plan_.send("fresh\n").has_value(); }
  vx::Result open(CVX& vx) override { return vx.Open(com_, 9600); }
  bool set_weight(const std::string& text) override {
    return plan_.send("weight " + text + "\n").has_value();
  }
  std::vector<int> batching() override {
    const auto s = plan_.send("");
    return s ? s->batching : std::vector<int>{};
  }
  std::vector<int> system_settings() override {
    const auto s = plan_.send("");
    return s ? s->system : std::vector<int>{};
  }
  std::vector<std::string> frames() override {
    const auto s = plan_.send("");
    return s ? s->frames : std::vector<std::string>{};
  }

 private:
  int com_;
  winfault::PlanClient plan_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: concurrency_win <first COM port number> <plan folders' folder>\n");
    return 2;
  }
  const int first = std::atoi(argv[1]);
  std::vector<std::unique_ptr<PlanIndicator>> owned;
  std::vector<Indicator*> indicators;
  for (int t = 0; t < kThreads; ++t) {
    const int com = first + t;
    owned.push_back(std::make_unique<PlanIndicator>(
        com, std::string(argv[2]) + "\\plan" + std::to_string(com)));
    CHECK_EQ_CTX("COM" + std::to_string(com), owned.back()->fresh(), true);
    indicators.push_back(owned.back().get());
  }
  if (vxtest::counts().failed) return vxtest::finish("concurrency_win");
  const int rounds = iterations(std::getenv("VX_STRESS_ITERATIONS"));
  const int exchanges = run_all(indicators, rounds, [](bool ok, const std::string& what) {
    vxtest::report(ok, __LINE__, what);
  });
  std::printf("%d threads x %d rounds: %d exchanges\n", kThreads, rounds, exchanges);
  return vxtest::finish("concurrency_win");
}
