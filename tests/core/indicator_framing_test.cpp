// The typed layer reads framed unless told otherwise: a byte that comes after a whole weight
// reply is thrown away before the next frame, where a read to the gap takes it into the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "connection/result_codes.h"
#include "indicator/indicator.h"
#include "tools/sim/indicator_sim.h"

namespace {

namespace ind = vx::indicator;

struct Case {
  const char* name;
  bool framed;
  vx::Result first;     // the weight whose reply a stray byte follows
  long long discarded;  // bytes thrown away before the next frame
};

const Case kCases[] = {
    {"framed", true, vx::kOk, 1},
    {"gap", false, vx::kBadReply, 0},
};

class LayerFraming : public ::testing::TestWithParam<Case> {};

TEST_P(LayerFraming, AByteAfterTheReply) {
  const Case& c = GetParam();
  vxsim::IndicatorSim sim;
  ind::Indicator indicator;
  EXPECT_TRUE(indicator.framing());  // the layer's default
  if (!c.framed) indicator.set_framing(false);
  EXPECT_EQ(indicator.framing(), c.framed);
  ASSERT_EQ(indicator.open(vx::serial::resolve_name(sim.slave_path()), 9600, 1), vx::kOk)
      << indicator.describe();
  ind::Reading reading;
  ASSERT_EQ(indicator.read_weight(&reading), vx::kOk);
  const std::string reply = reading.text;
  ASSERT_EQ(reply.size(), 22u);

  vxsim::Fault f = vxsim::Fault::raw(reply + "X");
  f.delay_ms = 30;  // into the read
  f.split_at = reply.size();
  f.pause_ms = 5;
  sim.set_fault("KW", f);
  EXPECT_EQ(indicator.read_weight(&reading), c.first) << c.name;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(indicator.read_weight(&reading), vx::kOk) << c.name;
  EXPECT_EQ(reading.text, reply);
  EXPECT_EQ(indicator.discarded_bytes(), c.discarded);
}

INSTANTIATE_TEST_SUITE_P(Modes, LayerFraming, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
