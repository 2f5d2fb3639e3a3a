// The typed layer's own paths against the simulator: a record is never sent when the read
// before it failed, a failed read-back is named as such, a refused value changes nothing, the
// stable read stops on time or when asked.
#include "indicator/indicator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "connection/result_codes.h"
#include "tools/sim/indicator_sim.h"

namespace {

namespace ind = vx::indicator;

class Layer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(indicator.open(vx::serial::resolve_name(sim.slave_path()), 9600, 1), vx::kOk)
        << indicator.describe();
  }

  std::vector<std::string> codes() const {
    std::vector<std::string> c;
    for (const std::string& f : sim.frames()) c.push_back(f.substr(3, 2));
    return c;
  }

  vxsim::IndicatorSim sim;
  ind::Indicator indicator;
};

// Zeros in the fields not named would reach the indicator if a failed read went unnoticed.
TEST_F(Layer, AChangeIsNotSentWhenTheReadBeforeItFails) {
  sim.set_fault("HT", vxsim::Fault::no_reply());
  sim.set_fault("ST", vxsim::Fault::no_reply());
  EXPECT_EQ(indicator.write_batching({{4, 650}}, false, nullptr), vx::kBadReply);
  EXPECT_EQ(indicator.last_failure().operation, "UploadBatchingSettings");
  EXPECT_EQ(indicator.write_system({{4, 12}}, false, nullptr), vx::kBadReply);
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT", "ST"}));
  // The next change reads again, since nothing was read.
  sim.clear_frames();
  ASSERT_EQ(indicator.write_batching({{4, 650}}, false, nullptr), vx::kOk);
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT", "HA"}));
  EXPECT_EQ(sim.batching()[4], 650);
}

TEST_F(Layer, AFailedReadBackIsNamedAsOne) {
  ASSERT_EQ(indicator.read_batching(nullptr), vx::kOk);
  sim.set_fault("HT", vxsim::Fault::no_reply());
  EXPECT_EQ(indicator.write_batching({{4, 650}}, true, nullptr), vx::kBadReply);
  EXPECT_EQ(indicator.last_failure().operation, "UploadBatchingSettings (reading back to verify)");
  EXPECT_EQ(sim.batching()[4], 650);  // sent; only the read-back failed
  // What the indicator now holds is not known: the next change reads first.
  sim.clear_frames();
  ASSERT_EQ(indicator.write_batching({{5, 21}}, false, nullptr), vx::kOk);
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT", "HA"}));
}

TEST_F(Layer, ARefusedPutKeepsTheCopy) {
  ASSERT_EQ(indicator.read_batching(nullptr), vx::kOk);
  const ind::Batching before = indicator.batching();
  ind::Batching wide = before;
  wide.value[0] = 7;
  wide.value[7] = 100000;
  EXPECT_EQ(indicator.put_batching(wide), ind::kBadArgument);
  EXPECT_EQ(indicator.last_failure().field_name, "under");
  for (int i = 0; i < ind::kBatchingFields; ++i) {
    EXPECT_EQ(indicator.batching().value[i], before.value[i]) << i;
  }
  ind::System settings = indicator.system();
  settings.value[4] = 100;
  EXPECT_EQ(indicator.write_system_whole(settings, false), ind::kBadArgument);
  EXPECT_EQ(indicator.put_setting(11, 1), vx::kNoSuchSetting);
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT"}));
}

TEST_F(Layer, TheStableReadEndsOnTimeOrWhenAsked) {
  using Clock = std::chrono::steady_clock;
  sim.set_status(0x7F);  // every flag off, stable among them
  ind::StableRead seen;
  const auto t0 = Clock::now();
  EXPECT_EQ(indicator.read_stable(300, 100, &seen), ind::kNotStable);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  EXPECT_EQ(seen.polls, 3);
  EXPECT_GE(ms, 200.0);
  EXPECT_LT(ms, 2000.0);
  EXPECT_FALSE(seen.stopped);
  EXPECT_EQ(indicator.describe(), "no stable reading after 3 polls from " + sim.slave_path() +
                                      "; the last: " + seen.reading.text + " with stable 0");

  int pauses = 0;
  EXPECT_EQ(indicator.read_stable(10000, 100, &seen, [&](long) { return ++pauses < 2; }),
            ind::kNotStable);
  EXPECT_EQ(seen.polls, 2);
  EXPECT_TRUE(seen.stopped);
  EXPECT_EQ(indicator.describe().rfind("stopped after 2 polls", 0), 0u);

  sim.set_status(0x3B);
  ind::Reading reading;
  EXPECT_EQ(indicator.read_stable(300, 100, &reading), vx::kOk);
  EXPECT_TRUE(reading.flag(ind::Flag::kStable));
  EXPECT_EQ(indicator.describe(), "");
}

}  // namespace
