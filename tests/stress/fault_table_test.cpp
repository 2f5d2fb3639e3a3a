// The fault table (fault_rows.h) through the POSIX port: every command against every fault
// the line can show, the simulator in-process on a real pty. The faults reach it in the words
// of its plan (parse_fault), as they reach the simulator that the Win32 run drives.
#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "fault_run.h"
#include "framing_run.h"
#include "indicator_sim.h"
#include "plan.h"

namespace {

using namespace faults;

constexpr int kCom = 77;

class SimLine : public Line {
 public:
  ~SimLine() override { unsetenv(var().c_str()); }

  bool fresh(unsigned char status) override {
    sim = std::make_unique<vxsim::IndicatorSim>();
    sim->set_status(status);
    return setenv(var().c_str(), sim->slave_path().c_str(), 1) == 0;
  }
  vx::Result open(CVX& vx) override { return vx.Open(kCom, 9600); }
  bool arm(const std::string& code, const LineFault& fault) override {
    const auto f = vxsim::parse_fault(fault.spec());
    if (!f) return false;
    sim->clear_frames();
    sim->set_fault(code, *f);
    return true;
  }
  bool leave_xon_xoff_on() override {
    sim->set_software_flow_control(true);
    return true;
  }
  bool unplug() override {
    sim.reset();
    return true;
  }
  std::optional<std::vector<std::string>> frames(std::size_t n, int timeout_ms) override {
    if (!sim || !sim->wait_frames(n, timeout_ms)) return std::nullopt;
    return sim->frames();
  }
  bool hung_up() override { return sim && sim->hung_up(); }
  double thread_cpu_ms() const override {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  }

  std::unique_ptr<vxsim::IndicatorSim> sim;

 private:
  static std::string var() { return "VX_COM" + std::to_string(kCom); }
};

void report(bool ok, const std::string& what) {
  if (!ok) ADD_FAILURE() << what;
}

class FaultTable : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(FaultTable, ResultLogsRecordsAndBound) {
  const Command& cmd = kCommands[std::get<0>(GetParam())];
  const FaultRow& row = kFaults[std::get<1>(GetParam())];
  SimLine line;
  CVX vx;
  Checks ck(report, row_name(cmd, row));
  run_row(line, vx, ck, cmd, row, false);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  return row_name(kCommands[std::get<0>(info.param)], kFaults[std::get<1>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(EveryCommandEveryFault, FaultTable,
                         ::testing::Combine(::testing::Range(0, kCommandCount),
                                            ::testing::Range(0, kFaultCount)),
                         case_name);

// The framing rows through the POSIX port, each in both modes: ending on the gap as the COM
// server's reads do, and framed as the faces' reads are.
class FramingTable : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(FramingTable, BothVerdictsOnTheSameBytes) {
  const Command& cmd = kCommands[std::get<0>(GetParam())];
  const FramingRow& row = kFramingRows[std::get<1>(GetParam())];
  SimLine line;
  CVX vx;
  Checks ck(report, std::string(cmd.code) + "_" + row.name);
  run_framing_row(line, vx, ck, cmd, row, std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(EveryCommandEveryRow, FramingTable,
                         ::testing::Combine(::testing::Range(0, kCommandCount),
                                            ::testing::Range(0, kFramingRowCount),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int, int, bool>>& info) {
                           return std::string(kCommands[std::get<0>(info.param)].code) + "_" +
                                  kFramingRows[std::get<1>(info.param)].name +
                                  (std::get<2>(info.param) ? "_framed" : "_gap");
                         });

// A reply that pauses while the caller still sleeps before its read is whole in the driver
// when the read starts, and is read whole: nothing discards input and no gap is measured
// before the first byte of the read.
TEST(Line, PauseInsideTheWaitSplitsNothing) {
  const Command& ks = kCommands[3];
  ASSERT_STREQ(ks.code, "KS");
  SimLine line;
  CVX vx;
  Checks ck(report, "KS_pause_inside_wait");
  std::string prime;
  ASSERT_TRUE(prepare(line, vx, ck, &prime));
  LineFault f = raw(ks.good);
  f.split_at = ks.good.size() / 2;
  f.pause_ms = kPauseMs;  // both halves are sent well inside the 3000 ms wait
  ASSERT_TRUE(line.arm(ks.code, f));
  EXPECT_EQ(ks.run(vx), vx::kOk);
  EXPECT_EQ(read_str(vx), ks.good);
}

// The plan's words for a fault are read back as the fault they name, and a bad word refuses
// the whole spec.
TEST(Plan, FaultSpecRoundTrip) {
  LineFault f = raw(std::string("D\0\r\n\xff", 5));
  f.length = 3;
  f.delay_ms = 7;
  f.split_at = 2;
  f.pause_ms = 9;
  f.hang_up = true;
  f.burst_ms = 16;
  f.burst_bytes = 15;
  f.jitter_ms = 2;
  f.seed = 42;
  const auto parsed = vxsim::parse_fault(f.spec());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->reply);
  EXPECT_EQ(parsed->bytes, f.bytes);
  EXPECT_EQ(parsed->length, f.length);
  EXPECT_EQ(parsed->delay_ms, 7);
  EXPECT_EQ(parsed->split_at, 2u);
  EXPECT_EQ(parsed->pause_ms, 9);
  EXPECT_TRUE(parsed->hang_up);
  EXPECT_EQ(parsed->burst_ms, 16);
  EXPECT_EQ(parsed->burst_bytes, 15u);
  EXPECT_EQ(parsed->jitter_ms, 2);
  EXPECT_EQ(parsed->seed, 42u);
  EXPECT_FALSE(vxsim::parse_fault("reply=0").value().reply);
  for (const char* bad : {"reply", "colour=3", "bytes=abc", "bytes=zz", "delay=-1", "split=x"})
    EXPECT_FALSE(vxsim::parse_fault(bad)) << bad;
}

}  // namespace
