// The indicator set to one rate, a client at another: the bytes as the wrong receiver takes
// them, and the simulator that answers only at its own rate.
#include "line_rate.h"

#include <gtest/gtest.h>

#include "indicator_sim.h"
#include "sim_client.h"

namespace {

struct ResampleCase {
  const char* name;
  std::string sent;
  int from;
  int to;
  std::string received;
};

void PrintTo(const ResampleCase& c, std::ostream* os) {
  *os << c.name;
}

class ResampleTest : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleTest, AsTheReceiverSamplesIt) {
  const ResampleCase& c = GetParam();
  EXPECT_EQ(vxsim::resample(c.sent, c.from, c.to), c.received);
}

// Worked by hand from the bits on the line, start bit first, data from the lowest bit.
INSTANTIATE_TEST_SUITE_P(
    Line, ResampleTest,
    ::testing::Values(ResampleCase{"same_rate", "D01KW\r\n", 9600, 9600, "D01KW\r\n"},
                      // Nine low bits last 18 of the fast receiver's: its stop bit reads 0.
                      ResampleCase{"zero_to_double_rate_is_framing_error", std::string(1, '\0'),
                                   9600, 19200, std::string(1, '\0')},
                      // The start bit lasts half a slow bit: its middle already reads high.
                      ResampleCase{"ff_to_half_rate_is_no_start", "\xff", 9600, 4800, ""},
                      // Bits 0..3 low, 4..9 high: sampled at 1, 3, 5, ... of the sender's bits.
                      ResampleCase{"f0_to_half_rate", "\xf0", 9600, 4800, "\xfe"},
                      ResampleCase{"alternating_to_half_rate_has_no_start", "\x55\x55", 19200, 9600,
                                   ""},
                      ResampleCase{"empty", "", 9600, 19200, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Resample, FrameAtAWrongRateIsNoFrame) {
  const std::string frame = "D01KW\r\n";
  for (int to : {1200, 2400, 4800, 19200, 38400, 57600, 115200}) {
    const std::string got = vxsim::resample(frame, 9600, to);
    EXPECT_NE(got.find("D01KW"), 0u) << to;
    EXPECT_EQ(got.find("\r\n"), std::string::npos) << to << ": " << got;
  }
}

struct RateCase {
  const char* name;
  speed_t client;
  bool answered;
};

void PrintTo(const RateCase& c, std::ostream* os) {
  *os << c.name;
}

class LineRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(LineRateTest, AnswersOnlyAtItsRate) {
  const RateCase& c = GetParam();
  vxsim::IndicatorSim sim;
  sim.set_line_rate(19200);
  vxsim_test::Client client(sim.slave_path());
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.set_rate(c.client));
  const std::string reply = client.exchange("D01KW\r\n", 300);
  if (c.answered) {
    EXPECT_EQ(reply.size(), 22u) << reply;
    ASSERT_TRUE(sim.wait_frames(1, 1000));
    EXPECT_EQ(sim.frames().front(), "D01KW\r\n");
  } else {
    EXPECT_EQ(reply, "");
    // What arrived is recorded as it arrived: not the frame that was sent.
    for (const std::string& f : sim.frames()) EXPECT_EQ(f.find("D01KW"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Sim, LineRateTest,
                         ::testing::Values(RateCase{"its_rate", B19200, true},
                                           RateCase{"half", B9600, false},
                                           RateCase{"double", B38400, false},
                                           RateCase{"far_below", B1200, false},
                                           RateCase{"far_above", B115200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply goes out at the rates of the moment: a client that changed its rate meanwhile reads
// it as its receiver takes it.
TEST(LineRate, ReplyGarbledForAClientThatChangedRate) {
  vxsim::IndicatorSim sim;
  sim.set_line_rate(19200);
  sim.set_fault("KW", vxsim::Fault::late(300));
  vxsim_test::Client client(sim.slave_path());
  ASSERT_TRUE(client.set_rate(B19200));
  ASSERT_TRUE(client.send("D01KW\r\n"));
  ASSERT_TRUE(sim.wait_frames(1, 1000));
  ASSERT_TRUE(client.set_rate(B38400));
  const std::string reply = std::string("D01KW  ") + static_cast<char>(vxsim::kDefaultStatus) +
                            " " + vxsim::kDefaultWeight + "\r\n";
  const std::string got = client.read_all(600);
  EXPECT_EQ(got, vxsim::resample(reply, 19200, 38400));
  EXPECT_FALSE(got.empty());
  EXPECT_NE(got, reply);
}

TEST(LineRate, WithoutARateAnswersAnyRate) {
  vxsim::IndicatorSim sim;
  vxsim_test::Client client(sim.slave_path());
  for (speed_t s : {B1200, B9600, B115200}) {
    ASSERT_TRUE(client.set_rate(s));
    EXPECT_EQ(client.exchange("D01KW\r\n").size(), 22u);
  }
}

}  // namespace
