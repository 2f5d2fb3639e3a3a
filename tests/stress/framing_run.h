// One framing row on one backend, in one mode: the fault armed, the command run, its result,
// logs, weight string and records against the mode's verdict, then the next command (KB)
// against what the mode leaves on the line for it.
#pragma once

#include "fault_run.h"
#include "framing_rows.h"

namespace faults {

inline void run_framing_row(Line& line, CVX& vx, Checks& ck, const Command& cmd,
                            const FramingRow& row, bool framed) {
  vx.SetFramedReads(framed);
  std::string prime_weight;
  if (!prepare(line, vx, ck, &prime_weight)) return;
  const Outcome want = framed ? row.framed(cmd) : row.gap(cmd);
  const Records before = records(vx);
  if (!ck.that(line.arm(cmd.code, row.fault(cmd)), "the fault set on the simulator")) return;

  const auto start = Clock::now();
  const vx::Result r = cmd.run(vx);
  const long long took = ms_since(start);
  const std::string why = *row.why != '\0' ? std::string(" (") + row.why + ")" : "";
  ck.eq(std::string("result") + (framed ? " framed" : " on the gap") + why, r, want.result);
  const std::string accepted = want.read_log.value_or("");
  ck.eq("read log", read_str(vx), accepted.substr(0, accepted.find('\0')));
  std::string weight = prime_weight;
  if (std::string(cmd.code) == "KW" && r == vx::kOk) weight = accepted;
  ck.eq("weight string", weight_str(vx), weight);
  Records after = before;
  if (want.upload && std::string(cmd.code) == "HT")
    std::copy(kUploaded.bt, kUploaded.bt + 8, after.bt);
  if (want.upload && std::string(cmd.code) == "ST")
    std::copy(kUploaded.sys, kUploaded.sys + 24, after.sys);
  ck.eq("records", records(vx), after);
  const int bound = (20 * cmd.frame_len + 20) + cmd.wait_ms + (20 * cmd.read_size + 20);
  ck.le("ms taken", static_cast<double>(took), bound + 250);

  // Whatever came after the read ended is on the line before the next frame.
  const int settle = row.late ? cmd.wait_ms + 20 * cmd.read_size + 500 : 100;
  std::this_thread::sleep_for(std::chrono::milliseconds(settle) -
                              std::chrono::milliseconds(row.late ? took : 0));
  const long long discarded0 = vx.DiscardedBytes();
  ck.eq("next command's result", vx.PrintBatching(), vx::kOk);
  const std::string next = key("KB");
  ck.eq("next command's read log", read_str(vx), !framed && row.late ? cmd.good + next : next);
  ck.eq("bytes discarded before the next frame", vx.DiscardedBytes() - discarded0,
        static_cast<long long>(framed ? row.framed_discards(cmd) : 0));
}

}  // namespace faults
