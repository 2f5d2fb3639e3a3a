// The fault table's rows as data: every command, every fault the line can show, and the outcome
// each pair must give. Each backend's test program runs all of them (fault_run.h): the POSIX
// port natively, the Win32 port under Wine. A row where Wine's serial layer answers otherwise
// names that difference and states what Wine gives, so it fails when either side changes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "connection/cvx.h"
#include "connection/result_codes.h"

namespace faults {

enum Kind { kExact, kKey, kText };  // exact length; query of 2 or more; query then text length

struct Command {
  const char* code;
  Kind kind;
  int frame_len, wait_ms, read_size;
  std::function<vx::Result(CVX&)> run;
  std::string frame;  // at address 1, with the records the fixture sets
  std::string good;   // a reply the command accepts
};

inline const char kBatchingFrame[] = "D01HA00003,00010,00000,00450,00500,00020,00005,-0005\r\n";
inline const char kSystemFrame[] = "D01SF000050000000990000000001000007\r\n";
inline const char kBatchingReply[] = "D01HT00001,00002,00003,00004,00005,00006,00007,00008\r\n";
inline const char kSystemReply[] = "D01ST123456789012345678901234567890\r\n";

inline std::string key(const char* code) {
  return std::string("D01") + code + "\r\n";
}

inline const Command kCommands[] = {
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
inline constexpr int kCommandCount = sizeof kCommands / sizeof kCommands[0];

// What the simulator does with the reply to the command, in the words its plan reads (see
// tools/sim/plan.h): the reply replaced, cut, dropped, delayed, split, sent in bursts, and the
// line closed after it.
struct LineFault {
  bool reply = true;
  std::optional<std::string> bytes;
  std::optional<std::size_t> length;
  int delay_ms = 0;
  std::size_t split_at = 0;
  int pause_ms = 0;
  bool hang_up = false;
  int burst_ms = 0;
  std::size_t burst_bytes = 0;
  int jitter_ms = 0;
  unsigned seed = 0;

  std::string spec() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string s = "reply=" + std::to_string(reply ? 1 : 0);
    if (bytes) {
      s += " bytes=";
      for (unsigned char c : *bytes) s += {kDigits[c >> 4], kDigits[c & 15]};
    }
    if (length) s += " length=" + std::to_string(*length);
    s += " delay=" + std::to_string(delay_ms) + " split=" + std::to_string(split_at) +
         " pause=" + std::to_string(pause_ms) + " hang_up=" + std::to_string(hang_up ? 1 : 0) +
         " burst=" + std::to_string(burst_ms) + " burst_bytes=" + std::to_string(burst_bytes) +
         " jitter=" + std::to_string(jitter_ms) + " seed=" + std::to_string(seed);
    return s;
  }
};

struct Outcome {
  vx::Result result;
  std::optional<std::string> read_log;  // the reply bytes the exchange accepted; none: empty
  bool upload = false;                  // HT or ST took the reply's values
  bool polls = false;                   // the read burns CPU until its time-out
};

// A row where Wine's serial layer gives another outcome than the POSIX port: the name says
// whose behaviour it is.
struct WineDifference {
  const char* name;
  std::function<std::optional<Outcome>(const Command&)> expect;  // nullopt: no difference
};

struct FaultRow {
  const char* name;
  std::function<LineFault(const Command&)> fault;  // set on the simulator for the command's code
  std::function<Outcome(const Command&)> expect;
  bool late = false;     // the reply comes after the read ended, and leads the next reply
  bool hang_up = false;  // the line is gone after the call: the next commands fail at once
  bool gone = false;     // the line is gone before the call
  std::optional<WineDifference> wine = std::nullopt;
  bool xon_xoff_left_on = false;  // the port's last user left software flow control on
};

// The accepted length the faults count from: the exact length, the query exchange's minimum
// of 2 for a key, the text length for HT and ST.
inline std::size_t accepted_len(const Command& c) {
  return c.kind == kKey ? 2 : c.good.size();
}

// Printable, of the good reply's length, with no digit, sign or white space: an upload parses
// nothing from it.
inline std::string garbage(std::size_t n) {
  const std::string pool = "!#$%&()*/<=>?@ABCXYZ[]^_`abcxyz{|}~";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += pool[(i * 7) % pool.size()];
  return s;
}

inline LineFault raw(std::string bytes) {
  LineFault f;
  f.bytes = std::move(bytes);
  return f;
}

inline std::string cut(const std::string& s, std::size_t n) {
  return s.substr(0, n);
}

inline constexpr int kPauseMs = 200;  // far over the 20 ms gap, so that load cannot join halves

// A USB-serial adapter's latency timer: what the line brought in 16 ms (15 bytes at 9600
// baud) handed over at each tick, the ticks 1-2 ms off.
inline constexpr int kAdapterTickMs = 16;
inline constexpr std::size_t kAdapterBurst = 15;
inline constexpr int kAdapterJitterMs = 2;

// The good reply with XON and XOFF in it: in place of two middle bytes for an exact length,
// after the line end for the others (an upload then refuses the longer text).
inline std::string with_flow_bytes(const Command& c) {
  std::string r = c.good;
  if (c.kind != kExact) return r + "\x11\x13";
  r[r.size() / 2] = '\x11';
  r[r.size() / 2 + 1] = '\x13';
  return r;
}

inline Outcome good_reply(const Command& c) {
  return Outcome{vx::kOk, c.good, c.kind == kText};
}

inline Outcome refused(const Command&) {
  return Outcome{vx::kBadReply, {}};
}

// Wine's: its serial read takes the 0-byte reads of a tty whose other end has closed for a
// quiet line and polls again at once until the read's time-out, burning CPU all the while.
// Windows's driver ends a read with an error when its device goes. A read that starts on a
// closed line is failed by the port before it begins; one under way when the line closes is
// not.
inline constexpr char kWineReadPolls[] = "wine_read_polls_hung_up_tty";

// How long after the frame a hang-up meant to land inside the read comes: well inside the
// shortest read's time-out (HE: 420 ms), and after a caller descheduled for a while has begun.
inline constexpr int kIntoTheRead = 150;

inline Outcome read_polls(const Command&) {
  return Outcome{vx::kBadReply, {}, false, true};
}

inline const FaultRow kFaults[] = {
    {"none", [](const Command& c) { return raw(c.good); }, good_reply},
    {"no_reply",
     [](const Command&) {
       LineFault f;
       f.reply = false;
       return f;
     },
     refused},
    {"one_byte", [](const Command& c) { return raw(cut(c.good, 1)); }, refused},
    {"one_short", [](const Command& c) { return raw(cut(c.good, accepted_len(c) - 1)); },
     [](const Command& c) {
       if (c.kind == kText) return Outcome{vx::kBadReply, cut(c.good, accepted_len(c) - 1)};
       return Outcome{vx::kBadReply, {}};
     }},
    {"one_over",
     [](const Command& c) { return raw(c.kind == kKey ? cut(c.good, 3) : c.good + "X"); },
     [](const Command& c) {
       if (c.kind == kKey) return Outcome{vx::kOk, cut(c.good, 3)};
       if (c.kind == kText) return Outcome{vx::kBadReply, c.good + "X"};
       return Outcome{vx::kBadReply, {}};
     }},
    {"pause_mid_reply",
     [](const Command& c) {
       // Sent once the read has begun: a pause during the wait before the read splits nothing.
       LineFault f = raw(c.good);
       f.delay_ms = c.wait_ms + 30;
       f.split_at = c.good.size() / 2;
       f.pause_ms = kPauseMs;
       return f;
     },
     [](const Command& c) {
       // The read ends at the pause with the first half, which a query exchange accepts.
       if (c.kind == kExact) return Outcome{vx::kBadReply, {}};
       return Outcome{c.kind == kKey ? vx::kOk : vx::kBadReply, cut(c.good, c.good.size() / 2)};
     }},
    {"garbage", [](const Command& c) { return raw(garbage(c.good.size())); },
     [](const Command& c) {
       return Outcome{vx::kOk, garbage(c.good.size())};
     }},
    {"late_bytes",
     [](const Command& c) {
       LineFault f = raw(c.good);
       f.delay_ms = c.wait_ms + 20 * c.read_size + 20 + 150;
       return f;
     },
     refused, true},
    {"zero_inside",
     [](const Command& c) {
       std::string r = c.good;
       r[r.size() / 2] = '\0';
       return raw(r);
     },
     [](const Command& c) {
       // Accepted by its byte count; the text, and so an upload's length test, ends at the zero.
       std::string r = c.good;
       r[r.size() / 2] = '\0';
       return Outcome{c.kind == kText ? vx::kBadReply : vx::kOk, r};
     }},
    {"hang_up_mid_reply",
     [](const Command& c) {
       // A query exchange is sent one byte: refused whether the hang-up or the gap ends the
       // read, so the outcome does not hang on which comes first. Sent halfway through the
       // wait, so that the caller reads it before the simulator gives up waiting for that.
       LineFault f = raw(c.good);
       f.delay_ms = c.wait_ms / 2;
       f.length = c.kind == kExact ? c.good.size() / 2 : 1;
       f.hang_up = true;
       return f;
     },
     refused, false, true},
    {"device_gone", [](const Command&) { return LineFault{}; },
     [](const Command&) {
       return Outcome{vx::kWriteFailed, {}};
     },
     false, false, true},
    {"usb_adapter_bursts",
     [](const Command& c) {
       // Bursts under the 20 ms gap: the reply is read whole.
       LineFault f = raw(c.good);
       f.burst_ms = kAdapterTickMs;
       f.burst_bytes = kAdapterBurst;
       f.jitter_ms = kAdapterJitterMs;
       f.seed = static_cast<unsigned>(c.code[0] * 31 + c.code[1]);
       return f;
     },
     good_reply},
    {"vanish_after_reply",
     [](const Command& c) {
       // The whole reply, then the other end closes: an adapter pulled in mid-session. Sent
       // halfway through the wait, as the hang-up row's byte is.
       LineFault f = raw(c.good);
       f.delay_ms = c.wait_ms / 2;
       f.hang_up = true;
       return f;
     },
     good_reply, false, true},
    {"gone_in_wait",
     [](const Command& c) {
       // Nothing sent, the line closed while the caller waits before its read; a command
       // with no wait has it closed into the read instead, late enough that a caller slowed
       // by a loaded machine has begun its read.
       LineFault f = raw("");
       f.delay_ms = c.wait_ms > 0 ? c.wait_ms / 2 : kIntoTheRead;
       f.hang_up = true;
       return f;
     },
     refused, false, true, false,
     WineDifference{kWineReadPolls,
                    [](const Command& c) {
                      return c.wait_ms > 0 ? std::nullopt : std::optional<Outcome>(read_polls(c));
                    }}},
    {"gone_while_reading",
     [](const Command& c) {
       // Nothing sent, the line closed once the read is under way.
       LineFault f = raw("");
       f.delay_ms = c.wait_ms + kIntoTheRead;
       f.hang_up = true;
       return f;
     },
     refused, false, true, false,
     WineDifference{kWineReadPolls,
                    [](const Command& c) { return std::optional<Outcome>(read_polls(c)); }}},
    {"xon_xoff_left_on", [](const Command& c) { return raw(with_flow_bytes(c)); },
     [](const Command& c) {
       // Read as sent: 8 data bits, nothing taken for flow control.
       if (c.kind == kText) return Outcome{vx::kBadReply, with_flow_bytes(c)};
       return Outcome{vx::kOk, with_flow_bytes(c)};
     },
     false, false, false, std::nullopt, true},
};
inline constexpr int kFaultCount = sizeof kFaults / sizeof kFaults[0];

}  // namespace faults
