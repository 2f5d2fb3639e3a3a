// The typed layer over CVX: the checks before a frame, read-before-write, the reading with its
// own flags, and the failure kept where it happened.
#include "indicator/indicator.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>
#include <type_traits>

#include "connection/result_codes.h"
#include "platform/utf8.h"

namespace vx::indicator {

// In the same order as kFlagGets, which fills a reading's flags by index; the two tables must
// change together.
const char* const kFlagNames[kFlagCount] = {"zero", "tare", "gross", "hold",
                                            "low",  "high", "stable"};

// key_row indexes this table by the value of Key, so the rows must stand in the order of the enum.
// The operation text is what the observer and a failure are given when the key is pressed.
const KeyRow kKeys[kKeyCount] = {
    {Key::kNull, "null", "KeyNull", &CVX::KeyNull},
    {Key::kTare, "tare", "KeyTare", &CVX::KeyTare},
    {Key::kPrintBatching, "print-batching", "PrintBatching", &CVX::PrintBatching},
    {Key::kPrintResult, "print-result", "PrintResult", &CVX::PrintResult},
    {Key::kStart, "start", "BatchingStart", &CVX::BatchingStart},
    {Key::kEnd, "end", "BatchingEnd", &CVX::BatchingEnd},
};

// The position is the field's number in a Change, a Mismatch and Batching::value, so a new order
// here would rename fields without any error.
const char* const kBatchingNames[kBatchingFields] = {"code",  "zeroband", "optional", "preliminary",
                                                     "final", "fall",     "over",     "under"};

// The match is exact, upper and lower case included. The row returned belongs to the static table,
// so the pointer stays valid and is not to be freed; an unknown word gives null.
const KeyRow* key_by_word(const std::string& word) {
  for (const KeyRow& k : kKeys) {
    if (word == k.word) return &k;
  }
  return nullptr;
}

// A value at or past kKeyCount gets row 0, the null key, instead of a read past the table.
const KeyRow& key_row(Key key) {
  return kKeys[static_cast<int>(key) < kKeyCount ? static_cast<int>(key) : 0];
}

int batching_index(const std::string& name) {
  for (int i = 0; i < kBatchingFields; ++i) {
    if (name == kBatchingNames[i]) return i;
  }
  return -1;
}

namespace {

using protocol::Cmd;
using protocol::Field;

// The batching values in wire order; bt_under through its 64-bit property.
Result (CVX::*const kBatchingGet[kBatchingFields - 1])(Long*) = {
    &CVX::get_bt_code,  &CVX::get_bt_zeroband, &CVX::get_bt_optional, &CVX::get_bt_preliminary,
    &CVX::get_bt_final, &CVX::get_bt_fall,     &CVX::get_bt_over};
Result (CVX::*const kBatchingPut[kBatchingFields - 1])(Long) = {
    &CVX::put_bt_code,  &CVX::put_bt_zeroband, &CVX::put_bt_optional, &CVX::put_bt_preliminary,
    &CVX::put_bt_final, &CVX::put_bt_fall,     &CVX::put_bt_over};
// bt_under is index 7, past the seven entries of both tables above, so the loops stop before it
// and it is copied on its own.
constexpr int kUnderAt = kBatchingFields - 1;

Result (CVX::*const kFlagGets[kFlagCount])(Long*) = {
    &CVX::get_IsZero, &CVX::get_IsTare, &CVX::get_IsGross,  &CVX::get_IsHold,
    &CVX::get_IsLow,  &CVX::get_IsHigh, &CVX::get_IsStable,
};

// Copies what the handle holds, without an exchange. The getters' results are not looked at; each
// value starts at 0, so a getter that wrote nothing would leave 0 in its field.
Batching batching_of(CVX& cvx) {
  Batching b;
  for (int i = 0; i < kUnderAt; ++i) {
    Long v = 0;
    const auto get = kBatchingGet[i];  // named first: UBSan misreads an indexed member call
    (cvx.*get)(&v);
    b.value[i] = v;
  }
  LongLong under = 0;
  cvx.get_bt_under(&under);
  b.value[kUnderAt] = under;
  return b;
}

// The first seven values are narrowed to Long here, so they must have passed check_changes or come
// from the handle; write, write_whole and put see to that.
void put_batching_into(CVX& cvx, const Batching& b) {
  for (int i = 0; i < kUnderAt; ++i) {
    const auto put = kBatchingPut[i];
    (cvx.*put)(static_cast<Long>(b.value[i]));
  }
  cvx.put_bt_under(b.value[kUnderAt]);
}

// The setting number is itself the index into System::value, and the numbers can have gaps. A slot
// whose number is not in kSettingNumbers is left as System's own initialisation made it.
System system_of(CVX& cvx) {
  System s;
  for (const std::int32_t n : protocol::kSettingNumbers) {
    Long v = 0;
    cvx.get_SystemSettings(n, &v);
    s.value[n] = static_cast<std::int32_t>(v);
  }
  return s;
}

void put_system_into(CVX& cvx, const System& s) {
  for (const std::int32_t n : protocol::kSettingNumbers) cvx.put_SystemSettings(n, s.value[n]);
}

// Field number and index are the same for batching. The list exists so that the record templates
// can walk k.fields for both kinds of record.
constexpr std::int32_t kBatchingIndices[kBatchingFields] = {0, 1, 2, 3, 4, 5, 6, 7};

// The first call, with no buffer, gives the length; the second fills a string one byte longer, and
// the resize cuts it to what was written.
std::string utf8_of(const AutoChar* s) {
  const std::uint32_t n = autostr_len(s);
  std::string out(utf16_to_utf8(s, n, nullptr, 0) + 1, '\0');
  out.resize(utf16_to_utf8(s, n, out.data(), out.size()));
  return out;
}

}  // namespace

// All that State's read, send, write and put need to know of a record, so one set of templates
// serves both kinds. The entries go by position, and the upload and download operations have the
// same type: swapped, they would still compile and a read would send settings to the indicator.
const RecordKind<Batching> kBatchingRecord = {Record::kBatching,
                                              "UploadBatchingSettings",
                                              "DownloadBatchingSettings",
                                              &CVX::UploadBatchingSettings,
                                              &CVX::DownloadBatchingSettings,
                                              kBatchingIndices,
                                              kBatchingFields,
                                              batching_of,
                                              put_batching_into,
                                              &Indicator::read_batching,
                                              &Indicator::write_batching};
const RecordKind<System> kSystemRecord = {Record::kSystem,
                                          "UploadSystemSettings",
                                          "DownloadSystemSettings",
                                          &CVX::UploadSystemSettings,
                                          &CVX::DownloadSystemSettings,
                                          protocol::kSettingNumbers,
                                          protocol::kSystemSettings,
                                          system_of,
                                          put_system_into,
                                          &Indicator::read_system,
                                          &Indicator::write_system};

// Field::kCount means that the record has no such field: batching index 7 gives kBatching, 8 and
// -1 give kCount. Callers must test for it before they index by the field.
protocol::Field record_field(Record record, std::int32_t field) {
  if (record == Record::kBatching) {
    return field >= 0 && field < kBatchingFields ? Field::kBatching : Field::kCount;
  }
  return record == Record::kSystem ? protocol::setting_field(field) : Field::kCount;
}

std::string field_name(Record record, std::int32_t field) {
  if (record == Record::kBatching) {
    return field >= 0 && field < kBatchingFields ? kBatchingNames[field] : "?";
  }
  return std::to_string(field);
}

// Relies on kSettingNumbers being in ascending order. Numbers 1, 2, 3, 5, 7, 8 would make the runs
// "1..3", "5" and "7..8", joined as "1..3, 5 and 7..8".
std::string setting_numbers_words() {
  // The runs of consecutive numbers, "a..b", the last after "and".
  std::vector<std::string> runs;
  for (int i = 0; i < protocol::kSystemSettings;) {
    int j = i;
    while (j + 1 < protocol::kSystemSettings &&
           protocol::kSettingNumbers[j + 1] == protocol::kSettingNumbers[j] + 1) {
      ++j;
    }
    runs.push_back(std::to_string(protocol::kSettingNumbers[i]) +
                   (j > i ? ".." + std::to_string(protocol::kSettingNumbers[j]) : ""));
    i = j + 1;
  }
  std::string s;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    s += (i == 0 ? "" : i + 1 == runs.size() ? " and " : ", ") + runs[i];
  }
  return s;
}

// Stops at the first change that fails, in the order given, and touches neither the handle nor the
// line. An empty list passes. A caller that gets kOk may use the fields as array indices and
// narrow the values.
Failure check_changes(Record record, const std::vector<Change>& changes) {
  Failure f;
  for (const auto& [field, value] : changes) {
    const Field rule = record_field(record, field);
    if (rule == Field::kCount && record == Record::kSystem) {
      f.result = kNoSuchSetting;
      f.operation = "DownloadSystemSettings";
      f.field_name = field_name(record, field);
      return f;
    }
    // A batching index out of range is a bad argument of its own kind: no field to name.
    const protocol::FieldCheck check =
        protocol::check_field(rule == Field::kCount ? Field::kBatching : rule, value);
    if (rule == Field::kCount || !check.ok) {
      f.result = kBadArgument;
      f.operation =
          record == Record::kBatching ? "DownloadBatchingSettings" : "DownloadSystemSettings";
      f.field = check;
      // A batching index out of range can come with a value that fits, so the check alone may say
      // ok; it is cleared to agree with the failure.
      f.field.ok = false;
      f.field_name = field_name(record, field);
      return f;
    }
  }
  return f;
}

Failure check_select(std::int64_t code) {
  Failure f;
  f.field = protocol::check_field(Field::kSelectCode, code);
  if (!f.field.ok) {
    f.result = kBadArgument;
    f.operation = "BatchingSetCurrent";
    f.field_name = "code";
  }
  return f;
}

namespace {

using Clock = std::chrono::steady_clock;

// Rounded up, so a caller who waits this long does not come back too early: 0.3 ms left gives 1,
// not 0. A time already past gives 0.
long ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

// Bounds the queue for a caller who never takes the notes; the oldest is dropped for the 33rd.
constexpr std::size_t kNotesKept = 32;

}  // namespace

// What the operations of one Indicator share. Exchanges pass through exchange, which brings in
// recovery, the observer and the failure record; refusals found beforehand go through refuse or
// keep. The record templates add the known flags, which decide whether a write must read first.
// Nothing here takes a lock.
struct Indicator::State {
  CVX cvx;
  std::unique_ptr<serial::Port> own;  // the port the target's name made
  serial::Port* attached = nullptr;
  serial::Target target;
  std::string place;
  std::function<void(const char*, Result)> observer;
  std::optional<Reading> last;
  // By Record: the handle's copy is what the indicator at this address holds.
  bool known[3] = {};
  Recovery recovery;
  Failure failure;
  std::int32_t rate = 0;  // of the last open, for the recovery's
  // A lost line, while recovery brings it back.
  bool away = false;
  serial::LossReport loss;  // how it went
  Clock::time_point lost_at;
  Clock::time_point next_try;
  long backoff_ms = 0;
  std::deque<LineNote> notes;

  // Keeps the outcome of operation: a failure for the describer, success clears it.
  Result done(const char* operation, Result r) {
    // Cleared first so that no detail of an earlier failure remains. For the same reason callers
    // add their own details after done, not before.
    failure = Failure{};
    if (r != kOk) {
      failure.result = r;
      failure.operation = operation;
      failure.place = place;
      if (r == kWriteFailed || r == kBadReply) failure.loss = cvx.LastLoss();
    }
    return r;
  }
  // Every exchange goes through here: a lost line is opened again first when recovery is on
  // and its time has come, and an exchange that loses the line takes it away. failed_as: the
  // operation a failure is told as, where it is not operation itself.
  template <class Call>
  Result exchange(const char* operation, Call call, const char* failed_as = nullptr) {
    // Remembered before reopen because away stays true after a successful open: only an exchange
    // that keeps the line proves that it is back.
    const bool reopened = away;
    if (away) {
      // Nothing was sent, so the observer is not called for a line still away.
      if (const Result r = reopen(operation); r != kOk) return r;
    }
    const Result r = call();
    // The observer runs before done, so last_failure still tells the operation before this one
    // while it is being called.
    if (observer) observer(operation, r);
    done(r != kOk && failed_as != nullptr ? failed_as : operation, r);
    // With recovery off a loss is only recorded in the failure, and the line stays lost until the
    // caller opens it again.
    if (recovery.enabled) {
      // Not every failure is a loss. A bad reply on a line that is still there leaves it open, and
      // just after a reopening it even counts as recovered.
      const serial::LossReport lost = r != kOk ? cvx.LastLoss() : serial::LossReport{};
      if (lost.lost()) {
        // lose sets next_try, so it must run before the retry time is worked out below.
        lose(lost, reopened);
        failure.away = true;
        failure.retry_ms = ms_until(next_try);
      } else if (reopened) {
        recovered();
      }
    }
    return r;
  }
  Result exchange(const char* operation, Result (CVX::*op)(), const char* failed_as = nullptr) {
    return exchange(
        operation, [this, op] { return (cvx.*op)(); }, failed_as);
  }

  void note(LineNote n) {
    if (notes.size() == kNotesKept) notes.pop_front();
    notes.push_back(std::move(n));
  }
  // The line is gone: closed now, opened again after the backoff. again: it was lost on the
  // first exchange after being opened again, so it never came back.
  void lose(const serial::LossReport& how, bool again) {
    cvx.Close();
    const Clock::time_point now = Clock::now();
    // Only the first loss sets the cause, the time and the note. A loss right after a reopening
    // keeps them and doubles the wait: with 500 first and 3000 at most, the waits are 500, 1000,
    // 2000, 3000, 3000.
    if (!again) {
      away = true;
      loss = how;
      lost_at = now;
      backoff_ms = recovery.first_backoff_ms;
      LineNote n;
      n.kind = LineNote::Kind::kLost;
      n.loss = how;
      n.words = note_words(n, place_words_now(), address_now(), backoff_ms);
      note(std::move(n));
    } else {
      backoff_ms = std::min<long>(backoff_ms * 2, recovery.max_backoff_ms);
    }
    next_try = now + std::chrono::milliseconds(backoff_ms);
  }
  void recovered() {
    away = false;
    LineNote n;
    n.kind = LineNote::Kind::kRecovered;
    n.loss = loss;
    // Counted from the first loss, so it covers all failed attempts and the exchange that proved
    // the line.
    n.seconds = std::chrono::duration<double>(Clock::now() - lost_at).count();
    n.words = note_words(n, place_words_now(), address_now(), 0);
    note(std::move(n));
    backoff_ms = 0;
  }
  // kOk once the lost line is open again; else kPortFailed, told as a line away, with nothing
  // sent: before the backoff has passed, or when the attempt failed.
  Result reopen(const char* operation) {
    serial::OpenReport open;
    serial::LossReport open_loss;
    if (Clock::now() >= next_try) {
      // away is left true here; exchange settles it by what its own call does on the opened line.
      if (cvx.OpenDevice(target.device.c_str(), rate) == kOk) return kOk;
      open = cvx.LastOpen();
      open_loss = cvx.LastLoss();
      cvx.Close();  // a connection whose negotiation failed is still held
      backoff_ms = std::min<long>(backoff_ms * 2, recovery.max_backoff_ms);
      // Counted from the end of the attempt, so a slow open does not eat up the wait that follows
      // it.
      next_try = Clock::now() + std::chrono::milliseconds(backoff_ms);
    }
    done(operation, kPortFailed);
    failure.away = true;
    failure.rate = rate;
    // The loss that took the line away goes here and that of this attempt into attempt_loss;
    // describe tells the two one after the other.
    failure.loss = loss;
    failure.open = open;
    failure.attempt_loss = open_loss;
    failure.retry_ms = ms_until(next_try);
    return kPortFailed;
  }
  std::string place_words_now() const { return place.empty() ? place_words(target) : place; }
  std::int32_t address_now() {
    Long id = 0;
    cvx.get_ID(&id);
    return id;
  }

  Result refuse(const char* operation, Field field, std::int64_t value, const std::string& name) {
    done(operation, kBadArgument);
    // The check is run again to fill in the details that refusal's words are made from.
    failure.field = protocol::check_field(field, value);
    failure.field_name = name;
    return kBadArgument;
  }
  // A failure found before any exchange, kept as it is.
  Result keep(Failure f, const std::string& operation = {}) {
    // check_changes names the download operation, though a put sends nothing; put and put_setting
    // pass their own name to replace it.
    failure = std::move(f);
    failure.place = place;
    if (!operation.empty()) failure.operation = operation;
    return failure.result;
  }
  void forget_records() { known[0] = known[1] = known[2] = false; }

  // Every field of record as a change, for the checks of a whole record.
  template <typename Rec>
  static std::vector<Change> all_fields(const RecordKind<Rec>& k, const Rec& record) {
    std::vector<Change> all;
    for (int i = 0; i < k.field_count; ++i)
      all.emplace_back(k.fields[i], record.value[k.fields[i]]);
    return all;
  }

  template <typename Rec>
  Result read(const RecordKind<Rec>& k, Rec* out) {
    const Result r = exchange(k.upload, k.upload_op);
    // A failed read also withdraws an earlier good one, since the handle's copy may no longer be
    // what the indicator holds. The next write of part of the record then reads again.
    known[static_cast<int>(k.kind)] = r == kOk;
    if (r == kOk && out != nullptr) *out = k.copy_of(cvx);
    return r;
  }

  // Sends record whole; with verify reads it back and compares field by field (kMismatch).
  template <typename Rec>
  Result send(const RecordKind<Rec>& k, const Rec& record, bool verify) {
    bool& is_known = known[static_cast<int>(k.kind)];
    k.copy_into(cvx, record);
    // Taken back from the handle, so the comparison is with the values as the handle holds them,
    // and taken now, since reading back replaces that copy.
    const Rec sent = k.copy_of(cvx);
    // Down before the exchange: after a failed download it is unknown whether the indicator took
    // the record. The flag is a reference, so an early return leaves it down.
    is_known = false;
    if (const Result r = exchange(k.download, k.download_op); r != kOk) return r;
    // Without verify, a download that succeeded is enough for the handle's copy to count as the
    // indicator's.
    is_known = true;
    if (!verify) return kOk;
    is_known = false;
    const std::string back_as = std::string(k.upload) + " (reading back to verify)";
    if (const Result r = exchange(k.upload, k.upload_op, back_as.c_str()); r != kOk) return r;
    // Stays up even on a mismatch, because the handle now holds what the indicator itself
    // reported.
    is_known = true;
    const Rec back = k.copy_of(cvx);
    std::vector<Mismatch> mismatches;
    for (int i = 0; i < k.field_count; ++i) {
      const std::int32_t f = k.fields[i];
      if (back.value[f] != sent.value[f]) mismatches.push_back({f, sent.value[f], back.value[f]});
    }
    // The last outcome kept was that of the upload; this one is recorded under the name of the
    // download that the caller asked for.
    if (mismatches.empty()) return done(k.download, kOk);
    done(k.download, kMismatch);
    failure.record = k.kind;
    failure.mismatches = std::move(mismatches);
    return kMismatch;
  }

  // Reads first unless this handle has read the record at this address or the changes name
  // every field, then sends the record with the changes applied.
  template <typename Rec>
  Result write(const RecordKind<Rec>& k, const std::vector<Change>& changes, bool verify,
               Rec* sent) {
    // Must come first: the field numbers index named and record.value below, and are in range only
    // once checked.
    if (Failure f = check_changes(k.kind, changes); f.result != kOk) return keep(std::move(f));
    bool named[protocol::kSettingSlots] = {};
    for (const auto& change : changes) named[change.first] = true;
    bool whole = true;
    for (int i = 0; i < k.field_count; ++i) whole = whole && named[k.fields[i]];
    // A record is sent whole, so fields not named need their present values. Changing two of the
    // eight batching fields on a fresh handle costs a read and a write; a second such write at the
    // same address needs no read, nor does one that names all eight.
    if (!known[static_cast<int>(k.kind)] && !whole) {
      if (const Result r = read(k, static_cast<Rec*>(nullptr)); r != kOk) return r;
    }
    Rec record = k.copy_of(cvx);
    using Value = std::remove_reference_t<decltype(record.value[0])>;
    // Applied in order, so when a field is named twice the later value is sent.
    for (const auto& [field, value] : changes) record.value[field] = static_cast<Value>(value);
    // Filled before sending, so the caller has the record even when the send fails; a failed check
    // or read leaves it untouched.
    if (sent != nullptr) *sent = record;
    return send(k, record, verify);
  }

  template <typename Rec>
  Result write_whole(const RecordKind<Rec>& k, const Rec& record, bool verify) {
    // No read comes first, as no field is left to fill in; each one is checked, since the caller
    // gave them all.
    if (Failure f = check_changes(k.kind, all_fields(k, record)); f.result != kOk) {
      return keep(std::move(f));
    }
    return send(k, record, verify);
  }

  // The handle's copy replaced without an exchange; it no longer counts as read.
  template <typename Rec>
  Result put(const RecordKind<Rec>& k, const Rec& record, const std::string& operation) {
    if (Failure f = check_changes(k.kind, all_fields(k, record)); f.result != kOk) {
      return keep(std::move(f), operation);
    }
    k.copy_into(cvx, record);
    // So the next write of part of the record reads from the indicator first, and that read
    // replaces the values put here.
    known[static_cast<int>(k.kind)] = false;
    return done(operation.c_str(), kOk);
  }
};

Indicator::Indicator() : m(std::make_unique<State>()) {
  set_framing(true);
}
Indicator::~Indicator() = default;

// The port stays the caller's and must outlive its use here. It takes effect at the next open, in
// place of one made from the target.
void Indicator::attach_port(serial::Port* port) {
  m->attached = port;
}

// Copied into a failure when it is recorded, so a later change does not reword one already kept.
// Empty words let the place be told from the target.
void Indicator::set_place(const std::string& words) {
  m->place = words;
}

void Indicator::on_exchange(std::function<void(const char*, Result)> observer) {
  m->observer = std::move(observer);
}

// Target and rate are kept before any check, so that a refusal can be described and recovery can
// open the same line later. A failed open does not start recovery: away stays false, and the
// caller has to open again.
Result Indicator::open(const serial::Target& target, std::int32_t rate, std::int32_t address) {
  m->target = target;
  m->rate = rate;
  m->away = false;
  m->forget_records();  // another target, or the same one opened again: nothing read yet
  if (!protocol::check_field(Field::kRate, rate).ok) {
    return m->refuse("Open", Field::kRate, rate, "rate");
  }
  if (const Result r = set_address(address); r != kOk) return r;
  if (target.kind == serial::NameKind::kBadName) {
    m->done("Open", kPortFailed);
    m->failure.rate = rate;
    return kPortFailed;
  }
  serial::Port* port = m->attached;
  if (port == nullptr) {
    m->own = serial::make_port(target);
    if (!m->own) return m->done("Open", kOutOfMemory);
    port = m->own.get();
  }
  // The handle opens through the port it was given, so this must come before OpenDevice.
  m->cvx.attach_port(port);
  const Result r = m->cvx.OpenDevice(target.device.c_str(), rate);
  m->done("Open", r);
  // done adds no loss for kPortFailed and knows nothing of the open report, so both are taken from
  // the handle here.
  if (r != kOk) {
    m->failure.rate = rate;
    m->failure.open = m->cvx.LastOpen();
    m->failure.loss = m->cvx.LastLoss();
  }
  return r;
}

// Clearing away keeps recovery from opening the line again at the next exchange. Notes not yet
// taken stay.
void Indicator::close() {
  m->away = false;
  m->cvx.Close();
}

const serial::Target& Indicator::target() const {
  return m->target;
}

std::int32_t Indicator::address() const {
  Long id = 0;
  m->cvx.get_ID(&id);
  return id;
}

Result Indicator::set_address(std::int64_t address) {
  const protocol::FieldCheck check = protocol::check_field(Field::kAddress, address);
  if (!check.ok) {
    // The interface's ID takes up to 999; what it takes and the frame cannot carry is refused
    // here as a bad argument.
    const Result r = address >= 1 && address <= CVX::kMaxId ? kBadArgument : kBadAddress;
    m->done("ID", r);
    m->failure.field = check;
    m->failure.field_name = "address";
    return r;
  }
  // Compared before put_ID changes what address() returns. Without forgetting, a write of some
  // fields would send the rest of one indicator's record to another; setting the same address
  // again keeps what was read.
  if (address != this->address()) m->forget_records();
  return m->done("ID", m->cvx.put_ID(static_cast<Long>(address)));
}

// On failure out and the last reading stay as they were.
Result Indicator::read_weight(Reading* out) {
  if (const Result r = m->exchange("UpdateWeightStr", &CVX::UpdateWeightStr); r != kOk) return r;
  // The flags come from the read log, which the next exchange replaces: they are taken now,
  // with the text of the same reply.
  Reading reading;
  AutoStr s = nullptr;
  if (m->cvx.get_WeightStr(&s) != kOk) return m->done("UpdateWeightStr", kOutOfMemory);
  reading.text = utf8_of(s);
  char wire[protocol::kWeightReplyLen];
  const std::size_t len = utf16_to_wire(s, autostr_len(s), wire, sizeof wire);
  // The text must have the full length of a weight reply before it is parsed; a shorter or longer
  // one leaves the reading without a number.
  reading.parsed = autostr_len(s) == sizeof wire &&
                   protocol::parse_weight(std::string_view(wire, len), &reading.value);
  // A full reply without a number, as under overload, can still name its unit, so that is looked
  // for on its own.
  if (!reading.parsed && autostr_len(s) == sizeof wire) {
    protocol::overload_unit(std::string_view(wire, len), reading.value.unit);
  }
  autostr_free(s);
  for (int i = 0; i < kFlagCount; ++i) {
    Long v = 0;
    const auto get = kFlagGets[i];
    (m->cvx.*get)(&v);
    reading.flags[i] = v != 0;
  }
  // Copied before the move below, which may leave reading empty.
  m->last = reading;
  if (out != nullptr) *out = std::move(reading);
  return kOk;
}

// Holds the last successful read, also after a failed one or a new open, until another succeeds.
const std::optional<Reading>& Indicator::last_reading() const {
  return m->last;
}

// Polls until a reading is stable, time runs out or pause returns false. A failed poll ends it at
// once with that poll's own failure. out is filled in each of these cases with the polls and
// seconds so far.
Result Indicator::read_stable(long timeout_ms, long interval_ms, StableRead* out,
                              const std::function<bool(long)>& pause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
  StableRead seen;
  const auto finish = [&](Result r) {
    seen.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r == kNotStable) {
      // done clears the failure, so the details must follow it.
      m->done("UpdateWeightStr", kNotStable);
      m->failure.polls = seen.polls;
      m->failure.seconds = seen.seconds;
      m->failure.stopped = seen.stopped;
      m->failure.last_text = seen.reading.text;
    }
    if (out != nullptr) *out = seen;
    return r;
  };
  while (true) {
    const Clock::time_point poll_start = Clock::now();
    if (const Result r = read_weight(&seen.reading); r != kOk) return finish(r);
    ++seen.polls;
    if (seen.reading.flag(Flag::kStable)) return finish(kOk);
    const Clock::time_point next = poll_start + std::chrono::milliseconds(interval_ms);
    // Ends early instead of waiting for a poll that would start at or after the deadline. With a
    // timeout of 1000 and an interval of 300, quick polls start at 0, 300, 600 and 900, and the
    // read ends after the fourth. A timeout of 0 still polls once.
    if (next >= deadline) break;
    // The interval runs from the start of the poll, so the exchange counts towards it. After an
    // exchange longer than the interval this is zero or less: pause is still asked, so it can stop
    // the read, but the sleep is skipped.
    const long wait = static_cast<long>(
        std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
    if (pause) {
      if (!pause(wait)) {
        seen.stopped = true;
        break;
      }
    } else if (wait > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
  }
  return finish(kNotStable);
}

Result Indicator::read_stable(long timeout_ms, long interval_ms, Reading* out) {
  StableRead seen;
  const Result r = read_stable(timeout_ms, interval_ms, &seen);
  // Handed over whatever the result, so after kNotStable the caller has the last unstable reading.
  if (out != nullptr) *out = std::move(seen.reading);
  return r;
}

Result Indicator::press(Key key) {
  const KeyRow& k = key_row(key);
  return m->exchange(k.operation, k.press);
}

Result Indicator::select(std::int64_t code) {
  // The 64-bit code is checked before the cast to Long below, so a value too large is refused and
  // not cut to another code.
  if (Failure f = check_select(code); f.result != kOk) return m->keep(std::move(f));
  return m->exchange("BatchingSetCurrent",
                     [this, code] { return m->cvx.BatchingSetCurrent(static_cast<Long>(code)); });
}

Result Indicator::read_batching(Batching* out) {
  return m->read(kBatchingRecord, out);
}

Result Indicator::write_batching(const std::vector<Change>& changes, bool verify, Batching* sent) {
  return m->write(kBatchingRecord, changes, verify, sent);
}

Result Indicator::write_batching_whole(const Batching& record, bool verify) {
  return m->write_whole(kBatchingRecord, record, verify);
}

Result Indicator::read_system(System* out) {
  return m->read(kSystemRecord, out);
}

Result Indicator::write_system(const std::vector<Change>& changes, bool verify, System* sent) {
  return m->write(kSystemRecord, changes, verify, sent);
}

Result Indicator::write_system_whole(const System& record, bool verify) {
  return m->write_whole(kSystemRecord, record, verify);
}

// The handle's copy, not a question to the indicator: it may be old, or values put there and never
// sent.
Batching Indicator::batching() const {
  return batching_of(m->cvx);
}

Result Indicator::put_batching(const Batching& record) {
  return m->put(kBatchingRecord, record, "put_batching");
}

System Indicator::system() const {
  return system_of(m->cvx);
}

Result Indicator::put_setting(std::int32_t number, std::int64_t value) {
  const std::string op = "SystemSettings(" + std::to_string(number) + ")";
  if (Failure f = check_changes(Record::kSystem, {{number, value}}); f.result != kOk) {
    return m->keep(std::move(f), op);
  }
  m->cvx.put_SystemSettings(number, static_cast<Long>(value));
  m->known[static_cast<int>(Record::kSystem)] = false;
  return m->done(op.c_str(), kOk);
}

Result Indicator::put_system(const System& record) {
  return m->put(kSystemRecord, record, "put_system");
}

void Indicator::set_recovery(const Recovery& recovery) {
  m->recovery = recovery;
  // At least 1 ms, because doubling a zero would stay zero and leave no pause between attempts.
  // The maximum is then raised to the first wait where it is below it: 0 and -5 become 1 and 1.
  m->recovery.first_backoff_ms = std::max(1, recovery.first_backoff_ms);
  m->recovery.max_backoff_ms = std::max(m->recovery.first_backoff_ms, recovery.max_backoff_ms);
  // Turned off while the line is away, recovery makes no further attempt; the line stays closed
  // until open is called.
  if (!recovery.enabled) m->away = false;
}

// Oldest first. The notes are moved out and the queue emptied, so a note is handed over once.
std::vector<LineNote> Indicator::take_notes() {
  std::vector<LineNote> out(std::make_move_iterator(m->notes.begin()),
                            std::make_move_iterator(m->notes.end()));
  m->notes.clear();
  return out;
}

bool Indicator::line_away() const {
  return m->away;
}

// 0 both when the line is not away and when an attempt is due; line_away tells the two apart.
long Indicator::retry_in_ms() const {
  return m->away ? ms_until(m->next_try) : 0;
}

const Recovery& Indicator::recovery() const {
  return m->recovery;
}

const Failure& Indicator::last_failure() const {
  return m->failure;
}

std::string Indicator::describe() const {
  return vx::indicator::describe(m->failure, m->target, address());
}

// Calls made directly on the handle bypass exchange: no recovery, no observer, no failure kept,
// and the known flags do not follow what they change.
CVX& Indicator::cvx() {
  return m->cvx;
}

}  // namespace vx::indicator
