// One row of the fault table, run the same way on every backend: a fresh line, the port open
// with the records set and a weight read, the fault armed, the command run, then the result
// code, the frame on the line and in the write log, the read log, the flags, the weight string,
// both records, the time against the bound and the CPU burnt while waiting. A test program
// supplies the line (the simulator in-process, or one driven through its plan files) and a
// way to report a failed check.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_rows.h"
#include "test_util.h"

namespace faults {

class Line {
 public:
  virtual ~Line() = default;
  // A new indicator with this status byte and no fault; false when none could be started.
  virtual bool fresh(unsigned char status) = 0;
  virtual vx::Result open(CVX& vx) = 0;
  // Forgets the frames so far and sets a one-shot fault for the next frame of code.
  virtual bool arm(const std::string& code, const LineFault& fault) = 0;
  // Leaves the tty's software flow control on, as a previous user of the port might have.
  virtual bool leave_xon_xoff_on() = 0;
  // The device gone: its pty closed.
  virtual bool unplug() = 0;
  // The frames received, once there are at least n, or nullopt after timeout_ms.
  virtual std::optional<std::vector<std::string>> frames(std::size_t n, int timeout_ms) = 0;
  virtual bool hung_up() = 0;
  // CPU time of the calling thread.
  virtual double thread_cpu_ms() const = 0;
};

// Control bytes shown as <CR>, <LF>, <00>, so that a failure reads on one line.
inline std::string shown(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c < 0x20 || c >= 0x7F) {
      static const char kDigits[] = "0123456789abcdef";
      out += {'<', kDigits[c >> 4], kDigits[c & 15], '>'};
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <typename T>
std::string shown(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Checks that name their case and report through the test program's own reporter.
class Checks {
 public:
  Checks(std::function<void(bool, const std::string&)> report, std::string context)
      : report_(std::move(report)), context_(std::move(context)) {}

  bool that(bool ok, const std::string& what) {
    report_(ok, context_ + ": " + what);
    return ok;
  }
  template <typename A, typename B>
  bool eq(const std::string& what, const A& actual, const B& expected) {
    const bool ok = actual == expected;
    report_(ok, context_ + ": " + what + " is " + shown(actual) + ", expected " + shown(expected));
    return ok;
  }
  bool le(const std::string& what, double actual, double bound) {
    return that(actual <= bound, what + " " + shown(actual) + " over " + shown(bound));
  }

 private:
  std::function<void(bool, const std::string&)> report_;
  std::string context_;
};

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Flags as '0'/'1' for a status byte, IsZero first: a flag is 1 when its bit is 0.
inline std::string flags_of(unsigned char status) {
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

inline const int kNumbers[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                                 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};

inline Records records(CVX& vx) {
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

inline std::ostream& operator<<(std::ostream& os, const Records& r) {
  for (vx::Long v : r.bt) os << v << ' ';
  os << '|';
  for (vx::Long v : r.sys) os << ' ' << v;
  return os;
}

// What kBatchingReply and kSystemReply upload.
inline const Records kUploaded = {
    {1, 2, 3, 4, 5, 6, 7, 8},
    {1, 2, 3, 45, 67, 8, 9, 0, 1, 2, 34, 56, 7, 89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}};

inline constexpr unsigned char kPrimeStatus = 0x2A;

// A fresh line, the port open with the records the frames above carry, and a weight read with
// a status byte that the faults must not disturb. The weight string read is put in prime.
inline bool prepare(Line& line, CVX& vx, Checks& ck, std::string* prime,
                    bool xon_xoff_left_on = false) {
  if (!ck.that(line.fresh(kPrimeStatus), "a fresh simulator started")) return false;
  if (xon_xoff_left_on && !ck.that(line.leave_xon_xoff_on(), "flow control left on")) return false;
  if (!ck.eq("Open", line.open(vx), vx::kOk)) return false;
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
  if (!ck.eq("priming UpdateWeightStr", vx.UpdateWeightStr(), vx::kOk)) return false;
  *prime = weight_str(vx);
  return true;
}

// The outcome this backend must give: the row's, or its named Wine difference under Wine.
inline Outcome expected(const Command& cmd, const FaultRow& row, bool wine, std::string* note) {
  if (wine && row.wine) {
    if (auto o = row.wine->expect(cmd)) {
      *note = row.wine->name;
      return *o;
    }
  }
  return row.expect(cmd);
}

inline void run_row(Line& line, CVX& vx, Checks& ck, const Command& cmd, const FaultRow& row,
                    bool wine) {
  std::string prime_weight;
  if (!prepare(line, vx, ck, &prime_weight, row.xon_xoff_left_on)) return;
  std::string difference;
  const Outcome want = expected(cmd, row, wine, &difference);
  const Records before = records(vx);

  const bool armed = row.gone ? line.unplug() : line.arm(cmd.code, row.fault(cmd));
  if (!ck.that(armed, "the fault set on the simulator")) return;

  const double cpu0 = line.thread_cpu_ms();
  const auto start = Clock::now();
  const vx::Result r = cmd.run(vx);
  const long long took = ms_since(start);
  const double cpu = line.thread_cpu_ms() - cpu0;

  const std::string diff = difference.empty() ? "" : " (Wine difference: " + difference + ")";
  ck.eq("result" + diff, r, want.result);
  ck.eq("write log", write_str(vx), cmd.frame);
  if (!row.gone) {
    const auto seen = line.frames(1, 1000);
    if (ck.that(seen.has_value(), "a frame on the line")) ck.eq("frame", seen->front(), cmd.frame);
  }
  const std::string accepted = want.read_log.value_or("");
  ck.eq("read log" + diff, read_str(vx), accepted.substr(0, accepted.find('\0')));
  unsigned char status = kPrimeStatus;
  if (want.read_log && want.read_log->size() >= 8) status = (*want.read_log)[7];
  if (want.read_log && want.read_log->size() == 7) status = 0;  // the terminator after it
  ck.eq("flags", flags(vx), flags_of(status));
  std::string weight = prime_weight;
  if (std::string(cmd.code) == "KW" && r == vx::kOk)
    weight = accepted.substr(0, accepted.find('\0'));
  ck.eq("weight string", weight_str(vx), weight);
  Records after = before;
  if (want.upload && std::string(cmd.code) == "HT")
    std::copy(kUploaded.bt, kUploaded.bt + 8, after.bt);
  if (want.upload && std::string(cmd.code) == "ST")
    std::copy(kUploaded.sys, kUploaded.sys + 24, after.sys);
  ck.eq("records", records(vx), after);

  // Within write bound + wait + read bound; a failed write ends the call at once, and the
  // wait always comes before the read.
  const int bound =
      row.gone ? 100 : (20 * cmd.frame_len + 20) + cmd.wait_ms + (20 * cmd.read_size + 20);
  ck.le("ms taken", static_cast<double>(took), bound + 250);
  if (!row.gone) ck.that(took >= cmd.wait_ms, "the call waited " + shown(cmd.wait_ms) + " ms");
  if (want.polls) {
    // What Wine gives: CPU burnt through the rest of the read's time-out (300 ms and more)
    // when the line closes under a read already waiting. When the hang-up lands before the
    // read begins (a descheduled caller), the port fails the read at once and burns nothing,
    // so the figure is shown, not held to a floor; the result and the time bound above hold
    // either way.
    std::printf("  note %s: CPU ms burnt in the call %s%s\n", row.name, shown(cpu).c_str(),
                diff.c_str());
  } else {
    ck.le("CPU ms burnt in the call", cpu, 100.0);
  }

  if (row.late) {
    // The late reply waits in the driver and leads the next command's reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(cmd.wait_ms + 20 * cmd.read_size + 500) -
                                std::chrono::milliseconds(took));
    ck.eq("next command's result", vx.PrintBatching(), vx::kOk);
    ck.eq("next command's read log", read_str(vx), cmd.good + key("KB"));
  }
  if (row.hang_up || row.gone) {
    // Nothing on the other end: every further command fails at once without spinning.
    if (row.hang_up && !ck.that(line.hung_up(), "the simulator hung up")) return;
    const double cpu1 = line.thread_cpu_ms();
    const auto again = Clock::now();
    for (const Command& next : kCommands)
      ck.eq(std::string("then ") + next.code, next.run(vx), vx::kWriteFailed);
    ck.le("ms for every command after", static_cast<double>(ms_since(again)), 200);
    ck.le("CPU ms for every command after", line.thread_cpu_ms() - cpu1, 100.0);
    // The port says the line is gone, so a caller can open it again.
    ck.that(vx.LastLoss().cause == vx::serial::LossCause::kGone, "the port reports the loss");
  }
  if (!row.hang_up && !row.gone) {
    ck.that(!vx.LastLoss().lost(), "no loss reported on a line still there");
  }
}

inline std::string row_name(const Command& cmd, const FaultRow& row) {
  return std::string(cmd.code) + "_" + row.name;
}

}  // namespace faults
