// The indicator as every face needs it (vxctl, libvx and its C++ and Python faces, vxd): a
// typed layer over CVX that holds the rules no face may skip. A value is checked against its
// field before anything is sent; a record changed by name is read from the indicator first
// unless this handle has read it; a reading keeps the flags of its own reply; every failure
// is described once, in the words the user reads.
#pragma once

#include <cstdint>
#include <functional>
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
  std::string text;     // the weight text as the indicator sent it, UTF-8
  bool parsed = false;  // the weight field holds a number and a unit
  // Without a number, only value.unit may be set: the unit an overload text ends in.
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
inline constexpr int kKeyCount = 6;
extern const KeyRow kKeys[kKeyCount];                // in the order of Key
const KeyRow* key_by_word(const std::string& word);  // null for an unknown word
const KeyRow& key_row(Key key);

// The batching record in wire order; names as kBatchingNames.
inline constexpr int kBatchingFields = protocol::kBatchingValues;
extern const char* const kBatchingNames[kBatchingFields];  // "code", "zeroband", ... "under"
int batching_index(const std::string& name);               // -1 for no such field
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

enum class Record : std::uint8_t { kNone, kBatching, kSystem };

// The rule of a record's field (a batching index, a setting number); kCount for no such field.
protocol::Field record_field(Record record, std::int32_t field);
// How a refusal names that field: "final", "4".
std::string field_name(Record record, std::int32_t field);
// The setting numbers in words, from protocol::kSettingNumbers: "1..10, 18..24, 40..43 and
// 50..52".
std::string setting_numbers_words();

// What the last failure was, for the describer: kept at the point of failure.
struct Failure {
  Result result = 0;
  std::string operation;             // "UpdateWeightStr", "DownloadBatchingSettings", "Open", ...
  std::string place;                 // how the face names the port, when not as the target gives it
  std::int32_t rate = 0;             // kPortFailed: the rate asked for
  protocol::FieldCheck field;        // kBadArgument: which field refused which value
  std::string field_name;            // kBadArgument: "final", "4", as the face names the field
  Record record = Record::kNone;     // kMismatch: which record
  std::vector<Mismatch> mismatches;  // kMismatch
  serial::OpenReport open;           // kPortFailed: why the port refused
  serial::LossReport loss;           // how the line was lost, where it was
  long polls = 0;                    // kNotStable: how many readings were taken
  double seconds = 0;                // kNotStable: in how long
  bool stopped = false;              // kNotStable: asked to stop before the time was up
  std::string last_text;             // kNotStable: the last reading's text
  bool away = false;                 // kPortFailed: the line was lost and is not back yet
  long retry_ms = 0;                 // away: how long until it is opened again
  serial::LossReport attempt_loss;   // away: how the last attempt to open it again was lost
};

// The first of changes that record refuses, as the failure a write of them keeps: kBadArgument
// with the field and value (or kNoSuchSetting for a number that is no setting), told as the
// record's download, field_name naming the change; a result of kOk when every change fits. Pure:
// nothing is sent, so a face can check a request whole before it reaches the line.
Failure check_changes(Record record, const std::vector<Change>& changes);
// The same for a batching code to select, told as BatchingSetCurrent.
Failure check_select(std::int64_t code);

// Recovery of a lost line (a device server that restarted, an adapter unplugged, a pty whose
// other end went away): off unless asked for. When on, an exchange that finds the line lost
// (the port's loss record says so) closes the port; the next exchange once the backoff has
// passed opens it again with the target, rate and address of the last open, and then runs.
// An exchange before that fails at once with kPortFailed, sending nothing, so a caller that
// polls never spins on a dead line. The backoff starts at first_backoff_ms, doubles after
// every failed attempt up to max_backoff_ms, and starts again once an exchange has worked.
struct Recovery {
  bool enabled = false;
  int first_backoff_ms = 100;
  int max_backoff_ms = 5000;
};

// What the recovery did, told once each: the line was lost, the line is connected again.
struct LineNote {
  enum class Kind : std::uint8_t { kLost, kRecovered };
  Kind kind = Kind::kLost;
  serial::LossReport loss;  // how the line was lost
  double seconds = 0;       // kRecovered: how long it was away
  // "the line to the indicator at address 1 on tcp://ds:4001 was lost (the device server
  // closed the connection); opening it again in 0.1 s", "... was lost (...); connected again
  // after 2.3 s"
  std::string words;
};

// What a stable read saw.
struct StableRead {
  Reading reading;  // the last reading taken
  long polls = 0;
  double seconds = 0;
  bool stopped = false;  // the pause asked to stop
};

class Indicator {
 public:
  Indicator();
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // Routes the traffic through port (not owned) in place of the one the name makes, for a
  // tap or a test; call before open. Null goes back to the port the name makes.
  void attach_port(serial::Port* port);
  // How failures name the port, in place of the target's own words ("the built-in simulator
  // (/dev/pts/4)"); empty goes back to those.
  void set_place(const std::string& words);
  // Called after every exchange with its operation and result, for a face that traces them.
  void on_exchange(std::function<void(const char* operation, Result)> observer);

  // Opens target at rate with address; checks rate and address first (kBadArgument,
  // kBadAddress) and opens nothing then. The records count as not read.
  Result open(const serial::Target& target, std::int32_t rate, std::int32_t address);
  void close();
  const serial::Target& target() const;
  std::int32_t address() const;
  // The address of the frames from now on: 1..99, the two digits of the frame's address field.
  // 100..999, which the interface's ID takes, give kBadArgument; other values kBadAddress.
  // Another address is another indicator: its records count as not read.
  Result set_address(std::int64_t address);

  Result read_weight(Reading* out);
  // The last reading, with its own flags; nullopt before the first.
  const std::optional<Reading>& last_reading() const;
  // Polls every interval_ms until a reading is stable or timeout_ms passes (kNotStable, the
  // last reading in *out). pause(ms) waits between polls and returns false to stop early;
  // without one the thread sleeps.
  Result read_stable(long timeout_ms, long interval_ms, StableRead* out,
                     const std::function<bool(long ms)>& pause = {});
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

  // The handle's copies, without an exchange. A put is checked field by field and changes
  // nothing when one is refused; the copy then no longer counts as read from the indicator.
  Batching batching() const;
  Result put_batching(const Batching& record);
  System system() const;
  Result put_setting(std::int32_t number, std::int64_t value);
  Result put_system(const System& record);

  // Recovery of a lost line, as Recovery says; off by default. The notes say each loss and
  // each recovery once: take_notes() hands over those since the last call, oldest first (the
  // latest 32 are kept). line_away() is true from a loss until the line works again, and
  // retry_in_ms() says how long until the next attempt (0 when one is due or none is needed).
  void set_recovery(const Recovery& recovery);
  const Recovery& recovery() const;
  std::vector<LineNote> take_notes();
  bool line_away() const;
  long retry_in_ms() const;

  // Framed reads, on unless turned off: a read ends as soon as its bytes are the reply the
  // command accepts, and input left over from an earlier reply is thrown away (and counted)
  // before each frame. Off, every read ends on the 20 ms gap after its last byte, as the COM
  // server's do.
  void set_framing(bool framed);
  bool framing() const;
  // Bytes thrown away before frames on this handle so far.
  long long discarded_bytes() const;

  // The last failure, and the one line that says it: the open cause, the exchange, the device
  // and the address, as vxctl has always worded them.
  const Failure& last_failure() const;
  std::string describe() const;

  CVX& cvx();

 private:
  struct State;
  std::unique_ptr<State> m;
};

// One record as every step takes it: the operations a failure names, the members of CVX that
// move it and hold its copy, its fields (batching indices 0..7, or the setting numbers), and the
// members of Indicator that read it and write it by name. kBatchingRecord and kSystemRecord.
template <typename Rec>
struct RecordKind {
  Record kind;
  const char* upload;    // "UploadBatchingSettings"
  const char* download;  // "DownloadBatchingSettings"
  Result (CVX::*upload_op)();
  Result (CVX::*download_op)();
  const std::int32_t* fields;
  int field_count;
  Rec (*copy_of)(CVX& cvx);  // the handle's copy, read without an exchange
  void (*copy_into)(CVX& cvx, const Rec& record);
  Result (Indicator::*read)(Rec* out);
  Result (Indicator::*write)(const std::vector<Change>& changes, bool verify, Rec* sent);
};
extern const RecordKind<Batching> kBatchingRecord;
extern const RecordKind<System> kSystemRecord;

// The words of a failure, for a face that holds no Indicator (a refused argument on the
// command line, an open that never began). countdown false leaves out when a lost line is
// tried again, for a face that shows that apart and compares causes (Failure::retry_ms).
std::string describe(const Failure& failure, const serial::Target& target, std::int32_t address,
                     bool countdown = true);

// The words of a recovery note; retry_ms: for a loss, how long until the line is opened again.
std::string note_words(const LineNote& note, const std::string& place, std::int32_t address,
                       long retry_ms);

// How failures name a target: "COM3 (/dev/ttyS2)", "/dev/ttyUSB0", "tcp://host:4001".
std::string place_words(const serial::Target& target);

// The refusal of a value for field, named as the face names it: "batching value final=123456
// does not fit its field: -9999..99999". value: the text as given.
std::string refusal(protocol::Field field, const std::string& name, const std::string& value);

// Who holds a device, in words ("pid 12 (minicom)"), for the failure of a held port; a face
// that can see the system's processes sets it, else the words say it cannot be seen.
using HolderFinder = std::string (*)(const std::string& device);
void set_holder_finder(HolderFinder finder);

}  // namespace vx::indicator
