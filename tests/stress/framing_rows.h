// The framed read's rows: bytes on the line that a read ending at the whole reply could take
// otherwise than the gap rule does. Each row gives both verdicts on the same bytes; where they
// differ the row says why the framed one is sound. Every backend runs them in both modes
// (framing_run.h), as it runs the fault table.
#pragma once

#include <string>

#include "fault_rows.h"

namespace faults {

struct FramingRow {
  const char* name;
  std::function<LineFault(const Command&)> fault;
  std::function<Outcome(const Command&)> gap;
  std::function<Outcome(const Command&)> framed;
  // The bytes thrown away before the next frame when framed; the next command (KB) must then
  // read its own reply whole in both modes.
  std::function<std::size_t(const Command&)> framed_discards = [](const Command&) { return 0; };
  bool late = false;  // the fault's bytes come after the read's time-out
  const char* why = "";
};

// Sent once the read has begun, so that the read, not the wait before it, meets the timing.
inline LineFault into_the_read(std::string bytes, const Command& c) {
  LineFault f = raw(std::move(bytes));
  f.delay_ms = c.wait_ms + 30;
  return f;
}

inline std::string with_at(std::string s, std::size_t at, const char* bytes) {
  for (std::size_t i = 0; bytes[i] != '\0'; ++i) s[at + i] = bytes[i];
  return s;
}

// A reply the command's rule accepts or refuses by its length alone, as sent.
inline Outcome judged(const Command& c, const std::string& reply) {
  if (c.kind == kExact) {
    if (reply.size() == c.good.size()) return Outcome{vx::kOk, reply};
    return Outcome{vx::kBadReply, {}};
  }
  if (c.kind == kKey) return Outcome{vx::kOk, reply};
  return Outcome{reply.size() == c.good.size() ? vx::kOk : vx::kBadReply, reply,
                 reply.size() == c.good.size()};
}

inline constexpr int kUnderGapMs = 8;  // a pause well inside the 20 ms gap

inline const FramingRow kFramingRows[] = {
    {"cr_and_lf_split",
     [](const Command& c) {
       LineFault f = into_the_read(c.good, c);
       f.split_at = c.good.size() - 1;
       f.pause_ms = kUnderGapMs;
       return f;
     },
     good_reply, good_reply},
    {"lf_alone_before_the_end", [](const Command& c) { return raw(with_at(c.good, 2, "\n")); },
     [](const Command& c) { return judged(c, with_at(c.good, 2, "\n")); },
     [](const Command& c) { return judged(c, with_at(c.good, 2, "\n")); }},
    {"a_byte_over_in_one_burst", [](const Command& c) { return raw(c.good + "X"); },
     [](const Command& c) { return judged(c, c.good + "X"); },
     [](const Command& c) { return judged(c, c.good + "X"); }},
    {"noise_before_the_reply",
     [](const Command& c) { return into_the_read("\x07\x1b" + c.good, c); },
     [](const Command& c) { return judged(c, "\x07\x1b" + c.good); },
     [](const Command& c) { return judged(c, "\x07\x1b" + c.good); }},
    {"chunks_15_ms_apart",
     [](const Command& c) {
       LineFault f = into_the_read(c.good, c);
       f.burst_ms = 15;
       f.burst_bytes = (c.good.size() + 2) / 3;
       f.seed = 7;
       return f;
     },
     good_reply, good_reply},
    {"record_crlf_early",
     [](const Command& c) {
       LineFault f = into_the_read(with_at(c.good, 2, "\r\n"), c);
       f.split_at = 4;
       f.pause_ms = kUnderGapMs;
       return f;
     },
     [](const Command& c) { return judged(c, with_at(c.good, 2, "\r\n")); },
     [](const Command& c) {
       if (c.kind == kKey) return Outcome{vx::kOk, std::string("D0\r\n")};
       return judged(c, with_at(c.good, 2, "\r\n"));
     },
     [](const Command& c) { return c.kind == kKey ? c.good.size() - 4 : 0; }, false,
     "a query's reply ends at its first CR LF: what follows is none of it, and is thrown away "
     "before the next frame; a record's or an exact reply's CR LF counts only at its length"},
    // 10 ms: halfway into the 20 ms gap, so that a loaded machine neither merges the byte into
    // the reply's burst nor pushes it past the gap.
    {"a_byte_10_ms_after_the_reply",
     [](const Command& c) {
       LineFault f = into_the_read(c.good + "X", c);
       f.split_at = c.good.size();
       f.pause_ms = 10;
       return f;
     },
     [](const Command& c) { return judged(c, c.good + "X"); }, good_reply,
     [](const Command&) { return std::size_t{1}; }, false,
     "the reply was whole and the line quiet when the read ended; the gap rule blames a good "
     "reply for a byte that came after it"},
    {"the_reply_after_the_time_out",
     [](const Command& c) {
       LineFault f = raw(c.good);
       f.delay_ms = c.wait_ms + 20 * c.read_size + 20 + 150;
       return f;
     },
     refused, refused, [](const Command& c) { return c.good.size(); }, true,
     "the late reply answers a frame already given up; the gap rule takes it for the start of "
     "the next reply"},
};
inline constexpr int kFramingRowCount = sizeof kFramingRows / sizeof kFramingRows[0];

}  // namespace faults
