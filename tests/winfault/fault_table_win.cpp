// The fault table (tests/stress/fault_rows.h) through the Win32 port: every command against
// every line fault, the simulator on a pty that Wine maps to a COM port, each row's fault
// chosen through the simulator's plan files; then the framing rows (framing_rows.h), every
// command in both modes. Rows are dealt out to shards, each shard on its own port and
// simulator.
// usage: fault_table_win <COM port number> <simulator's plan folder> <shard> <shards> [ROW]
// ROW runs only the rows whose name contains it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fault_run.h"
#include "framing_run.h"
#include "plan_client.h"
#include "tests/wine/check.h"

namespace {

using namespace faults;

class PlanLine : public Line {
 public:
  PlanLine(int com, std::string dir) : com_(com), plan_(std::move(dir)) {}

  bool fresh(unsigned char status) override {
    char text[32];
    std::snprintf(text, sizeof text, "fresh\nstatus 0x%02x\n", status);
    return plan_.send(text).has_value();
  }
  vx::Result open(CVX& vx) override { return vx.Open(com_, 9600); }
  bool arm(const std::string& code, const LineFault& fault) override {
    return plan_.send("clear-frames\nfault " + code + " " + fault.spec() + "\n").has_value();
  }
  bool leave_xon_xoff_on() override { return plan_.send("xon-xoff on\n").has_value(); }
  bool unplug() override { return plan_.send("gone\n").has_value(); }
  std::optional<std::vector<std::string>> frames(std::size_t n, int timeout_ms) override {
    const auto s =
        plan_.wait([n](const winfault::SimState& st) { return st.frames.size() >= n; }, timeout_ms);
    if (!s) return std::nullopt;
    return s->frames;
  }
  // The state file follows the line within a few ms: give it a moment.
  bool hung_up() override {
    return plan_.wait([](const winfault::SimState& st) { return st.hung_up; }, 1000).has_value();
  }
  double thread_cpu_ms() const override { return winfault::thread_cpu_ms(); }

 private:
  int com_;
  winfault::PlanClient plan_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::printf("usage: fault_table_win <COM port number> <plan folder> <shard> <shards> [ROW]\n");
    return 2;
  }
  const int shard = std::atoi(argv[3]);
  const int shards = std::atoi(argv[4]);
  if (shards < 1 || shard < 0 || shard >= shards) return 2;
  const bool wine = winfault::under_wine();
  PlanLine line(std::atoi(argv[1]), argv[2]);
  int rows = 0, differences = 0, failed_rows = 0;
  for (int i = 0; i < kCommandCount * kFaultCount; ++i) {
    // Dealt along the diagonals, so that each shard gets every fault and every command.
    const int c = i / kFaultCount, f = i % kFaultCount;
    if ((c + f) % shards != shard) continue;
    const Command& cmd = kCommands[c];
    const FaultRow& row = kFaults[f];
    const std::string name = row_name(cmd, row);
    if (argc == 6 && name.find(argv[5]) == std::string::npos) continue;
    bool row_failed = false;
    Checks ck(
        [&](bool ok, const std::string& what) {
          row_failed |= !ok;
          vxtest::report(ok, __LINE__, what);
        },
        name);
    std::string note;
    expected(cmd, row, wine, &note);
    {
      CVX vx;
      run_row(line, vx, ck, cmd, row, wine);
    }
    ++rows;
    differences += note.empty() ? 0 : 1;
    failed_rows += row_failed ? 1 : 0;
    std::printf("%s %s%s\n", row_failed ? "FAIL" : "ok  ", name.c_str(),
                note.empty() ? "" : (" (Wine difference: " + note + ")").c_str());
    std::fflush(stdout);
  }
  // The framing rows, each on the gap and framed, dealt out the same way.
  for (int i = 0; i < kCommandCount * kFramingRowCount * 2; ++i) {
    const int c = i / (kFramingRowCount * 2), f = (i / 2) % kFramingRowCount;
    const bool framed = i % 2 == 1;
    if ((c + f + (framed ? 1 : 0)) % shards != shard) continue;
    const Command& cmd = kCommands[c];
    const FramingRow& row = kFramingRows[f];
    const std::string name = std::string(cmd.code) + "_" + row.name + (framed ? "_framed" : "_gap");
    if (argc == 6 && name.find(argv[5]) == std::string::npos) continue;
    bool row_failed = false;
    Checks ck(
        [&](bool ok, const std::string& what) {
          row_failed |= !ok;
          vxtest::report(ok, __LINE__, what);
        },
        name);
    {
      CVX vx;
      run_framing_row(line, vx, ck, cmd, row, framed);
    }
    ++rows;
    failed_rows += row_failed ? 1 : 0;
    std::printf("%s %s\n", row_failed ? "FAIL" : "ok  ", name.c_str());
    std::fflush(stdout);
  }
  std::printf("shard %d/%d: %d rows, %d failed, %d as a named Wine difference\n", shard, shards,
              rows, failed_rows, differences);
  return vxtest::finish("fault_table_win");
}
