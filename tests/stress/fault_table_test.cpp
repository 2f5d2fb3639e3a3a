// One table: every command against every fault the line can show, through the simulator on a
// real pty and the POSIX port. For each pair: the result code, the frame on the line and in the
// write log, the read log, the status flags, the weight string and both records, the time the
// call takes against its bound (write bound + wait + read bound), and the CPU it burns, which
// shows a read or write that spins on a vanished device.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "connection/result_codes.h"
#include "indicator_sim.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using vxsim::Fault;

enum Kind { kExact, kKey, kText };  // exact length; query of 2 or more; query then text length

struct Command {
  const char* code;
  Kind kind;
  int frame_len, wait_ms, read_size;
  std::function<vx::Result(CVX&)> run;
  std::string frame;  // at address 1, with the records the fixture sets
  std::string good;   // a reply the command accepts
};

const char kBatchingFrame[] = "D01HA00003,00010,00000,00450,00500,00020,00005,-0005\r\n";
const char kSystemFrame[] = "D01SF000050000000990000000001000007\r\n";
const char kBatchingReply[] = "D01HT00001,00002,00003,00004,00005,00006,00007,00008\r\n";
const char kSystemReply[] = "D01ST123456789012345678901234567890\r\n";

std::string key(const char* code) {
  return std::string("D01") + code + "\r\n";
}

const Command kCommands[] = {
    {"KW", kExact, 7, 0, 30, [](CVX& c) { return c.UpdateWeightStr(); }, key("KW"),
     "D01KW  \x15 +0000042 kg\r\n"},
    {"KB", kKey, 7, 100, 100, [](CVX& c) { return c.PrintBatching(); }, key("KB"), key("KB")},
    {"KC", kKey, 7, 100, 100, [](CVX& c) { return c.PrintResult(); }, key("KC"), key("KC")},
    {"KS", kKey, 7, 3000, 100, [](CVX& c) { return c.BatchingStart(); }, key("KS"), key("KS")},
    {"KP", kKey, 7, 100, 100, [](CVX& c) { return c.BatchingEnd(); }, key("KP"), key("KP")},
    {"KZ", kKey, 7, 100, 100, [](CVX& c) { return c.KeyNull(); }, key("KZ"), key("KZ")},
    {"KT", kKey, 7, 100, 100, [](CVX& c) { return c.KeyTare(); }, key("KT"), key("KT")},
    {"HE", kExact, 12, 0, 20, [](CVX& c) { return c.BatchingSetCurrent(7); }, "D01HE00007\r\n",
     "D01HE00007\r\n"},
    {"HA", kExact, 54, 150, 60, [](CVX& c) { return c.DownloadBatchingSettings(); }, kBatchingFrame,
     kBatchingFrame},
    {"HT", kText, 7, 150, 100, [](CVX& c) { return c.UploadBatchingSettings(); }, key("HT"),
     kBatchingReply},
    {"SF", kExact, 37, 150, 40, [](CVX& c) { return c.DownloadSystemSettings(); }, kSystemFrame,
     kSystemFrame},
    {"ST", kText, 7, 150, 100, [](CVX& c) { return c.UploadSystemSettings(); }, key("ST"),
     kSystemReply},
};

// The accepted length the faults count from: the exact length, the query exchange's minimum
// of 2 for a key, the text length for HT and ST.
std::size_t accepted_len(const Command& c) {
  return c.kind == kKey ? 2 : c.good.size();
}

// Printable, of the good reply's length, with no digit, sign or white space: an upload parses
// nothing from it.
std::string garbage(std::size_t n) {
  const std::string pool = "!#$%&()*/<=>?@ABCXYZ[]^_`abcxyz{|}~";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += pool[(i * 7) % pool.size()];
  return s;
}

struct Outcome {
  vx::Result result;
  std::optional<std::string> read_log;  // the reply bytes the exchange accepted; none: empty
  bool upload = false;                  // HT or ST took the reply's values
};

// Expectations by kind, in the order exact, key, text.
struct FaultRow {
  const char* name;
  std::function<Fault(const Command&)> fault;  // set on the simulator for the command's code
  std::function<Outcome(const Command&, Kind)> expect;
  bool late = false;     // the reply comes after the read ended, and leads the next reply
  bool hang_up = false;  // the line is gone after the call: the next command fails at once
  bool gone = false;     // the line is gone before the call
};

Fault raw(std::string bytes) {
  return Fault::raw(std::move(bytes));
}

std::string cut(const std::string& s, std::size_t n) {
  return s.substr(0, n);
}

constexpr int kPauseMs = 200;  // far over the 20 ms gap, so that load cannot join the halves

const FaultRow kFaults[] = {
    {"none", [](const Command& c) { return raw(c.good); },
     [](const Command& c, Kind k) {
       return Outcome{vx::kOk, c.good, k == kText};
     }},
    {"no_reply", [](const Command&) { return Fault::no_reply(); },
     [](const Command&, Kind) {
       return Outcome{vx::kBadReply, {}};
     }},
    {"one_byte", [](const Command& c) { return raw(cut(c.good, 1)); },
     [](const Command&, Kind) {
       return Outcome{vx::kBadReply, {}};
     }},
    {"one_short", [](const Command& c) { return raw(cut(c.good, accepted_len(c) - 1)); },
     [](const Command& c, Kind k) {
       if (k == kText) return Outcome{vx::kBadReply, cut(c.good, accepted_len(c) - 1)};
       return Outcome{vx::kBadReply, {}};
     }},
    {"one_over",
     [](const Command& c) { return raw(c.kind == kKey ? cut(c.good, 3) : c.good + "X"); },
     [](const Command& c, Kind k) {
       if (k == kKey) return Outcome{vx::kOk, cut(c.good, 3)};
       if (k == kText) return Outcome{vx::kBadReply, c.good + "X"};
       return Outcome{vx::kBadReply, {}};
     }},
    {"pause_mid_reply",
     [](const Command& c) {
       // Sent once the read has begun: a pause during the wait before the read splits nothing.
       Fault f = raw(c.good);
       f.delay_ms = c.wait_ms + 30;
       f.split_at = c.good.size() / 2;
       f.pause_ms = kPauseMs;
       return f;
     },
     [](const Command& c, Kind k) {
       // The read ends at the pause with the first half, which a query exchange accepts.
       if (k == kExact) return Outcome{vx::kBadReply, {}};
       return Outcome{k == kKey ? vx::kOk : vx::kBadReply, cut(c.good, c.good.size() / 2)};
     }},
    {"garbage", [](const Command& c) { return raw(garbage(c.good.size())); },
     [](const Command& c, Kind) {
       return Outcome{vx::kOk, garbage(c.good.size())};
     }},
    {"late_bytes",
     [](const Command& c) {
       Fault f = raw(c.good);
       f.delay_ms = c.wait_ms + 20 * c.read_size + 20 + 150;
       return f;
     },
     [](const Command&, Kind) {
       return Outcome{vx::kBadReply, {}};
     },
     true},
    {"zero_inside",
     [](const Command& c) {
       std::string r = c.good;
       r[r.size() / 2] = '\0';
       return raw(r);
     },
     [](const Command& c, Kind k) {
       // Accepted by its byte count; the text, and so an upload's length test, ends at the zero.
       std::string r = c.good;
       r[r.size() / 2] = '\0';
       return Outcome{k == kText ? vx::kBadReply : vx::kOk, r};
     }},
    {"hang_up_mid_reply",
     [](const Command& c) {
       // A query exchange is sent one byte: refused whether the hang-up or the gap ends the
       // read, so the outcome does not hang on which comes first.
       Fault f = Fault::hang_up_after(c.kind == kExact ? c.good.size() / 2 : 1);
       f.bytes = c.good;
       return f;
     },
     [](const Command&, Kind) {
       return Outcome{vx::kBadReply, {}};
     },
     false, true},
    {"device_gone", [](const Command&) { return Fault{}; },
     [](const Command&, Kind) {
       return Outcome{vx::kWriteFailed, {}};
     },
     false, false, true},
};

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Flags as '0'/'1' for a status byte, IsZero first: a flag is 1 when its bit is 0.
std::string flags_of(unsigned char status) {
  std::string s;
  for (int bit = 0; bit < 7; ++bit) s += (status >> bit) & 1 ? '0' : '1';
  return s;
}

struct Records {
  vx::Long bt[8];  // code, zeroband, optional, preliminary, final, fall, over, under
  vx::Long sys[24];
  bool operator==(const Records& o) const {
    return std::equal(bt, bt + 8, o.bt) && std::equal(sys, sys + 24, o.sys);
  }
};

const int kNumbers[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                          20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};

Records records(CVX& vx) {
  Records r{};
  vx.get_bt_code(&r.bt[0]);
  vx.get_bt_zeroband(&r.bt[1]);
  vx.get_bt_optional(&r.bt[2]);
  vx.get_bt_preliminary(&r.bt[3]);
  vx.get_bt_final(&r.bt[4]);
  vx.get_bt_fall(&r.bt[5]);
  vx.get_bt_over(&r.bt[6]);
  vx::LongLong under = 0;
  vx.get_bt_under(&under);
  r.bt[7] = static_cast<vx::Long>(under);
  for (int i = 0; i < 24; ++i) vx.get_SystemSettings(kNumbers[i], &r.sys[i]);
  return r;
}

std::ostream& operator<<(std::ostream& os, const Records& r) {
  for (vx::Long v : r.bt) os << v << ' ';
  os << '|';
  for (vx::Long v : r.sys) os << ' ' << v;
  return os;
}

// What kBatchingReply and kSystemReply upload.
const Records kUploaded = {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2,  3, 45, 67, 8, 9, 0, 1, 2, 34, 56,
                                                      7, 89, 1, 2,  3,  4, 5, 6, 7, 8, 9,  0}};

constexpr unsigned char kPrimeStatus = 0x2A;
constexpr int kCom = 77;

class Line : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<vxsim::IndicatorSim>();
    setenv(("VX_COM" + std::to_string(kCom)).c_str(), sim->slave_path().c_str(), 1);
    ASSERT_EQ(vx.Open(kCom, 9600), vx::kOk);
    // The records the frames above carry, and a status byte the faults must not disturb.
    vx.put_bt_code(3);
    vx.put_bt_zeroband(10);
    vx.put_bt_preliminary(450);
    vx.put_bt_final(500);
    vx.put_bt_fall(20);
    vx.put_bt_over(5);
    vx.put_bt_under(-5);
    vx.put_SystemSettings(4, 5);
    vx.put_SystemSettings(18, 99);
    vx.put_SystemSettings(40, 1);
    vx.put_SystemSettings(52, 7);
    sim->set_status(kPrimeStatus);
    ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
    prime_weight = weight_str(vx);
    sim->clear_frames();
  }
  void TearDown() override { unsetenv(("VX_COM" + std::to_string(kCom)).c_str()); }

  std::unique_ptr<vxsim::IndicatorSim> sim;
  CVX vx;
  std::string prime_weight;
};

class FaultTable : public Line, public ::testing::WithParamInterface<std::tuple<int, int>> {};

// A reply that pauses while the caller still sleeps before its read is whole in the driver
// when the read starts, and is read whole: nothing discards input and no gap is measured
// before the first byte of the read.
TEST_F(Line, PauseInsideTheWaitSplitsNothing) {
  const Command& ks = kCommands[3];
  ASSERT_STREQ(ks.code, "KS");
  Fault f = raw(ks.good);
  f.split_at = ks.good.size() / 2;
  f.pause_ms = kPauseMs;  // both halves are sent well inside the 3000 ms wait
  sim->set_fault(ks.code, f);
  EXPECT_EQ(ks.run(vx), vx::kOk);
  EXPECT_EQ(read_str(vx), ks.good);
}

TEST_P(FaultTable, ResultLogsRecordsAndBound) {
  const Command& cmd = kCommands[std::get<0>(GetParam())];
  const FaultRow& row = kFaults[std::get<1>(GetParam())];
  const Outcome want = row.expect(cmd, cmd.kind);
  const Records before = records(vx);

  if (row.gone)
    sim.reset();
  else
    sim->set_fault(cmd.code, row.fault(cmd));

  const double cpu0 = thread_cpu_ms();
  const auto start = Clock::now();
  const vx::Result r = cmd.run(vx);
  const long long took = ms_since(start);
  const double cpu = thread_cpu_ms() - cpu0;

  EXPECT_EQ(r, want.result);
  EXPECT_EQ(write_str(vx), cmd.frame);
  if (sim) {
    ASSERT_TRUE(sim->wait_frames(1, 1000));
    EXPECT_EQ(sim->frames().front(), cmd.frame);
  }
  const std::string accepted = want.read_log.value_or("");
  EXPECT_EQ(read_str(vx), accepted.substr(0, accepted.find('\0')));
  unsigned char status = kPrimeStatus;
  if (want.read_log && want.read_log->size() >= 8) status = (*want.read_log)[7];
  if (want.read_log && want.read_log->size() == 7) status = 0;  // the terminator after it
  EXPECT_EQ(flags(vx), flags_of(status));
  std::string weight = prime_weight;
  if (cmd.kind == kExact && std::string(cmd.code) == "KW" && r == vx::kOk)
    weight = accepted.substr(0, accepted.find('\0'));
  EXPECT_EQ(weight_str(vx), weight);
  Records after = before;
  if (want.upload && std::string(cmd.code) == "HT")
    std::copy(kUploaded.bt, kUploaded.bt + 8, after.bt);
  if (want.upload && std::string(cmd.code) == "ST")
    std::copy(kUploaded.sys, kUploaded.sys + 24, after.sys);
  EXPECT_EQ(records(vx), after);

  // Within write bound + wait + read bound; a failed write ends the call at once, and the
  // wait always comes before the read.
  const int bound =
      row.gone ? 100 : (20 * cmd.frame_len + 20) + cmd.wait_ms + (20 * cmd.read_size + 20);
  EXPECT_LE(took, bound + 250) << "bound " << bound;
  if (!row.gone) {
    EXPECT_GE(took, cmd.wait_ms);
  }
  EXPECT_LT(cpu, 100.0) << "CPU ms burnt in the call";

  if (row.late) {
    // The late reply waits in the driver and leads the next command's reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd.wait_ms + 20 * cmd.read_size + 500) -
                                std::chrono::milliseconds(took));
    EXPECT_EQ(vx.PrintBatching(), vx::kOk);
    EXPECT_EQ(read_str(vx), cmd.good + key("KB"));
  }
  if (row.hang_up || row.gone) {
    // Nothing on the other end: every further command fails at once without spinning.
    if (row.hang_up) {
      ASSERT_TRUE(sim->hung_up());
    }
    const double cpu1 = thread_cpu_ms();
    const auto again = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(vx.UpdateWeightStr(), vx::kWriteFailed);
    EXPECT_LT(ms_since(again), 200);
    EXPECT_LT(thread_cpu_ms() - cpu1, 100.0);
  }
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(kCommands[std::get<0>(info.param)].code) + "_" +
         kFaults[std::get<1>(info.param)].name;
}

constexpr int kCommandCount = sizeof kCommands / sizeof kCommands[0];
constexpr int kFaultCount = sizeof kFaults / sizeof kFaults[0];

INSTANTIATE_TEST_SUITE_P(EveryCommandEveryFault, FaultTable,
                         ::testing::Combine(::testing::Range(0, kCommandCount),
                                            ::testing::Range(0, kFaultCount)),
                         case_name);

}  // namespace
