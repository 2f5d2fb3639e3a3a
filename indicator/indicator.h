// The indicator as every face needs it (vxctl, libvx and its C++ and Python faces, vxd): a
// typed layer over CVX that holds the rules no face may skip. A value is checked against its
// field before anything is sent; a record changed by name is read from the indicator first
// unless this handle has read it; a reading keeps the flags of its own reply; every failure
// is described once, in the words the user reads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/cvx.h"
#include "protocol/fields.h"
#include "protocol/weight_text.h"
#include "serial/open.h"
#include "serial/port.h"

namespace vx::indicator {

// Results of this layer beyond the interface's own -1..-6; libvx publishes the same numbers.
inline constexpr Result kBadArgument = -100;  // a value outside its field: nothing was sent
inline constexpr Result kMismatch = -103;     // verify: the record read back differs
inline constexpr Result kNotStable = -104;    // no stable reading within the time given

inline constexpr int kFlagCount = 7;
enum class Flag : std::uint8_t { kZero, kTare, kGross, kHold, kLow, kHigh, kStable };
extern const char* const kFlagNames[kFlagCount];  // "zero" ... "stable"

// One weight reply, whole: its text and parse, and the flags of that very reply.
struct Reading {
  std::string text;   // the weight text as the indicator sent it, UTF-8
  bool parsed = false;  // the weight field holds a number and a unit
  protocol::WeightValue value;
  bool flags[kFlagCount] = {};
  bool flag(Flag f) const { return flags[static_cast<int>(f)]; }
};

enum class Key : std::uint8_t { kNull, kTare, kPrintBatching, kPrintResult, kStart, kEnd };
struct KeyRow {
  Key key;
  const char* word;       // "null", "tare", "print-batching", "print-result", "start", "end"
  const char* operation;  // the interface's member: "KeyTare"
  Result (CVX::*press)();
};
extern const KeyRow kKeys[6];
const KeyRow* key_by_word(const std::string& word);  // null for an unknown word

// The batching record in wire order; names as kBatchingNames.
inline constexpr int kBatchingFields = protocol::kBatchingValues;
extern const char* const kBatchingNames[kBatchingFields];  // "code", "zeroband", ... "under"
struct Batching {
  std::int64_t value[kBatchingFields] = {};
};
// The system settings by number; only the numbers of protocol::kSettingNumbers are settings.
struct System {
  std::int32_t value[protocol::kSettingSlots] = {};
};

// A change by name: the batching field index or the setting number, and the new value.
using Change = std::pair<int, std::int64_t>;

// A field that read back otherwise than it was sent.
struct Mismatch {
  int field;  // batching index or setting number
  std::int64_t sent;
  std::int64_t received;
};

// What the last failure was, for the describer: kept at the point of failure.
struct Failure {
  Result result = 0;
  std::string operation;       // "UpdateWeightStr", "DownloadBatchingSettings", "Open", ...
  protocol::FieldCheck field;  // kBadArgument: which field refused which value
  std::string field_name;      // kBadArgument: "final", "setting 4", "--rate" as the face names it
  std::vector<Mismatch> mismatches;  // kMismatch
  serial::OpenReport open;           // kPortFailed: why the port refused
};

// Recovery of a lost line (a device server that restarted, an adapter unplugged): off unless
// asked for. When on, an exchange that finds the line lost closes the port, and the next
// exchange after the backoff opens it again.
struct Recovery {
  bool enabled = false;
  int first_backoff_ms = 100;
  int max_backoff_ms = 5000;
};

class Indicator {
 public:
  Indicator();
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Routes the traffic through port (not owned) in place of the one the name makes, for a
  // tap or a test; call before open.
  void attach_port(serial::Port* port);

  // Opens target at rate with address; checks rate and address first (kBadArgument,
  // kBadAddress) and opens nothing then.
  Result open(const serial::Target& target, std::int32_t rate, std::int32_t address);
  void close();
  const serial::Target& target() const;
  std::int32_t address() const;
  Result set_address(std::int64_t address);

  Result read_weight(Reading* out);
  // The last reading, with its own flags; nullopt before the first.
  const std::optional<Reading>& last_reading() const;
  // Polls every interval_ms until a reading is stable or timeout_ms passes (kNotStable, the
  // last reading in *out).
  Result read_stable(long timeout_ms, long interval_ms, Reading* out);

  Result press(Key key);
  Result select(std::int64_t code);

  Result read_batching(Batching* out);
  // Reads first unless this handle has read the record, applies changes, sends, and with
  // verify reads back and compares (kMismatch). *sent receives the record sent.
  Result write_batching(const std::vector<Change>& changes, bool verify, Batching* sent);
  Result read_system(System* out);
  Result write_system(const std::vector<Change>& changes, bool verify, System* sent);
  // Whole records as given, no read first (the C face's put+download).
  Result write_batching_whole(const Batching& record, bool verify);
  Result write_system_whole(const System& record, bool verify);

  void set_recovery(const Recovery& recovery);

  // The last failure, and the one line that says it: the open cause, the exchange, the device
  // and the address, as vxctl has always worded them.
  const Failure& last_failure() const;
  std::string describe() const;

  CVX& cvx();

 private:
  struct State;
  std::unique_ptr<State> m;
};

// The words of a failure, for a face that holds no Indicator (a refused argument on the
// command line, an open that never began).
std::string describe(const Failure& failure, const serial::Target& target, std::int32_t address);

}  // namespace vx::indicator
