// The typed layer's own paths against the simulator: a record is never sent when the read
// before it failed, a failed read-back is named as such, a refused value changes nothing, the
// stable read stops on time or when asked.
#include "indicator/indicator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

// A line that went away is told as what happened to it, never as a cable or a rate: the
// connection's close or reset with the bytes the read had, the device server's own words.
TEST(FailureWords, ALostLineNamesHowItWent) {
  using vx::serial::LossCause;
  using vx::serial::LossReport;
  const auto loss = [](LossCause cause, int os_code, std::int32_t after, const char* text = "") {
    LossReport l;
    l.cause = cause;
    l.os_code = os_code;
    l.after_bytes = after;
    std::snprintf(l.text, sizeof l.text, "%s", text);
    return l;
  };
  const vx::serial::Target net = vx::serial::resolve_name("rfc2217://ds:4001");
  const vx::serial::Target tty = vx::serial::resolve_name("/dev/ttyUSB0");
  const std::string on = " was lost at UpdateWeightStr: ";
  const std::string server_side =
      "; check that the device server is running and that no other client holds its port, then "
      "open it again";
  const std::string said_hint =
      "; the fault is on the device server's side (its serial device, or another client holding "
      "it)";
  const struct {
    vx::Result r;
    const vx::serial::Target& target;
    LossReport loss;
    vx::serial::OpenReport open;
    std::string message;
  } cases[] = {
      {vx::kBadReply,
       net,
       loss(LossCause::kReset, ECONNRESET, 10),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server reset the connection after 10 bytes" + server_side},
      {vx::kBadReply,
       net,
       loss(LossCause::kReset, ECONNRESET, 0),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server reset the connection" + server_side},
      {vx::kBadReply,
       net,
       loss(LossCause::kClosed, EPIPE, 1),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server closed the connection after 1 byte" + server_side},
      // The write that finds the loss sent nothing: the bytes of an earlier read tell nothing.
      {vx::kWriteFailed,
       net,
       loss(LossCause::kClosed, EPIPE, 22),
       {},
       "-3: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server closed the connection" + server_side},
      {vx::kBadReply,
       net,
       loss(LossCause::kServerText, EPIPE, 30, "Device open failure: Value or file not found"),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server said \"Device open failure: Value or file not found\" and hung up" +
           said_hint},
      {vx::kWriteFailed,
       tty,
       loss(LossCause::kGone, EIO, 0),
       {},
       "-3: the line to the indicator at address 1 on /dev/ttyUSB0" + on +
           "the device went away (" + std::strerror(EIO) +
           "); check that the adapter is plugged in, then open the port again"},
      // While opening: an orderly close is no reset, and a refused option names tcp://.
      {vx::kPortFailed,
       net,
       loss(LossCause::kClosed, EPIPE, 0),
       {vx::serial::OpenCause::kOther, EPIPE, 0},
       "-1: cannot open rfc2217://ds:4001: the device server closed the connection while "
       "negotiating" +
           server_side},
      {vx::kPortFailed,
       net,
       loss(LossCause::kServerText, EPIPE, 0, "Port already in use"),
       {vx::serial::OpenCause::kHeld, EPIPE, 0},
       "-1: cannot open rfc2217://ds:4001: the device server said \"Port already in use\" and "
       "hung up" +
           said_hint},
      {vx::kPortFailed,
       net,
       {},
       {vx::serial::OpenCause::kConfig, EOPNOTSUPP, 0},
       "-1: cannot open rfc2217://ds:4001: the device server refused the Com Port Control option "
       "(RFC 2217), so the rate cannot reach its line; if its port is a raw TCP one, name it "
       "with tcp://HOST:PORT"},
  };
  for (const auto& c : cases) {
    ind::Failure f;
    f.result = c.r;
    f.operation = c.r == vx::kPortFailed ? "Open" : "UpdateWeightStr";
    f.rate = 9600;
    f.open = c.open;
    f.loss = c.loss;
    EXPECT_EQ(ind::describe(f, c.target, 1), c.message);
  }
}

}  // namespace
