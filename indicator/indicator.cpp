// The typed layer over CVX: the checks before a frame, read-before-write, the reading with its
// own flags, and the failure kept where it happened.
#include "indicator/indicator.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "connection/result_codes.h"
#include "platform/utf8.h"

namespace vx::indicator {

const char* const kFlagNames[kFlagCount] = {"zero", "tare", "gross", "hold",
                                            "low",  "high", "stable"};

const KeyRow kKeys[kKeyCount] = {
    {Key::kNull, "null", "KeyNull", &CVX::KeyNull},
    {Key::kTare, "tare", "KeyTare", &CVX::KeyTare},
    {Key::kPrintBatching, "print-batching", "PrintBatching", &CVX::PrintBatching},
    {Key::kPrintResult, "print-result", "PrintResult", &CVX::PrintResult},
    {Key::kStart, "start", "BatchingStart", &CVX::BatchingStart},
    {Key::kEnd, "end", "BatchingEnd", &CVX::BatchingEnd},
};

const char* const kBatchingNames[kBatchingFields] = {"code",  "zeroband", "optional", "preliminary",
                                                     "final", "fall",     "over",     "under"};

const KeyRow* key_by_word(const std::string& word) {
  for (const KeyRow& k : kKeys) {
    if (word == k.word) return &k;
  }
  return nullptr;
}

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
constexpr int kUnderAt = kBatchingFields - 1;

Result (CVX::*const kFlagGets[kFlagCount])(Long*) = {
    &CVX::get_IsZero, &CVX::get_IsTare, &CVX::get_IsGross,  &CVX::get_IsHold,
    &CVX::get_IsLow,  &CVX::get_IsHigh, &CVX::get_IsStable,
};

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

void put_batching_into(CVX& cvx, const Batching& b) {
  for (int i = 0; i < kUnderAt; ++i) {
    const auto put = kBatchingPut[i];
    (cvx.*put)(static_cast<Long>(b.value[i]));
  }
  cvx.put_bt_under(b.value[kUnderAt]);
}

System system_of(CVX& cvx) {
  System s;
  for (const std::int32_t n : protocol::kSettingNumbers) {
    Long v = 0;
    cvx.get_SystemSettings(n, &v);
    s.value[n] = static_cast<std::int32_t>(v);
  }
  return s;
}

std::string utf8_of(const AutoChar* s) {
  const std::uint32_t n = autostr_len(s);
  std::string out(utf16_to_utf8(s, n, nullptr, 0) + 1, '\0');
  out.resize(utf16_to_utf8(s, n, out.data(), out.size()));
  return out;
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

long ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left > 0 ? static_cast<long>(left) : 0;
}

constexpr std::size_t kNotesKept = 32;

}  // namespace

struct Indicator::State {
  CVX cvx;
  std::unique_ptr<serial::Port> own;  // the port the target's name made
  serial::Port* attached = nullptr;
  serial::Target target;
  std::string place;
  std::function<void(const char*, Result)> observer;
  std::optional<Reading> last;
  bool batching_known = false;  // the handle's copy is what the indicator holds
  bool system_known = false;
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
    const bool reopened = away;
    if (away) {
      if (const Result r = reopen(operation); r != kOk) return r;
    }
    const Result r = call();
    if (observer) observer(operation, r);
    done(r != kOk && failed_as != nullptr ? failed_as : operation, r);
    if (recovery.enabled) {
      const serial::LossReport lost = r != kOk ? cvx.LastLoss() : serial::LossReport{};
      if (lost.lost()) {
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
      if (cvx.OpenDevice(target.device.c_str(), rate) == kOk) return kOk;
      open = cvx.LastOpen();
      open_loss = cvx.LastLoss();
      cvx.Close();  // a connection whose negotiation failed is still held
      backoff_ms = std::min<long>(backoff_ms * 2, recovery.max_backoff_ms);
      next_try = Clock::now() + std::chrono::milliseconds(backoff_ms);
    }
    done(operation, kPortFailed);
    failure.away = true;
    failure.rate = rate;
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
    failure.field = protocol::check_field(field, value);
    failure.field_name = name;
    return kBadArgument;
  }
  // The first change refused by its field, or kOk.
  Result check_batching(const Batching& b, const char* operation) {
    for (int i = 0; i < kBatchingFields; ++i) {
      if (!protocol::check_field(Field::kBatching, b.value[i]).ok) {
        return refuse(operation, Field::kBatching, b.value[i], kBatchingNames[i]);
      }
    }
    return kOk;
  }
  Result check_setting(std::int32_t number, std::int64_t value, const char* operation) {
    const Field f = protocol::setting_field(number);
    if (f == Field::kCount) return done(operation, kNoSuchSetting);
    if (!protocol::check_field(f, value).ok) {
      return refuse(operation, f, value, std::to_string(number));
    }
    return kOk;
  }

  Result send_batching(const Batching& record, bool verify);
  Result send_system(const System& record, bool verify);
};

Indicator::Indicator() : m(std::make_unique<State>()) {
  set_framing(true);
}
Indicator::~Indicator() = default;

void Indicator::attach_port(serial::Port* port) {
  m->attached = port;
}

void Indicator::set_place(const std::string& words) {
  m->place = words;
}

void Indicator::on_exchange(std::function<void(const char*, Result)> observer) {
  m->observer = std::move(observer);
}

Result Indicator::open(const serial::Target& target, std::int32_t rate, std::int32_t address) {
  m->target = target;
  m->rate = rate;
  m->away = false;
  m->batching_known = m->system_known = false;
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
  m->cvx.attach_port(port);
  const Result r = m->cvx.OpenDevice(target.device.c_str(), rate);
  m->done("Open", r);
  if (r != kOk) {
    m->failure.rate = rate;
    m->failure.open = m->cvx.LastOpen();
    m->failure.loss = m->cvx.LastLoss();
  }
  return r;
}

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
  if (!protocol::check_field(Field::kAddress, address).ok) {
    m->done("ID", kBadAddress);
    m->failure.field = protocol::check_field(Field::kAddress, address);
    m->failure.field_name = "address";
    return kBadAddress;
  }
  return m->done("ID", m->cvx.put_ID(static_cast<Long>(address)));
}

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
  reading.parsed = autostr_len(s) == sizeof wire &&
                   protocol::parse_weight(std::string_view(wire, len), &reading.value);
  autostr_free(s);
  for (int i = 0; i < kFlagCount; ++i) {
    Long v = 0;
    const auto get = kFlagGets[i];
    (m->cvx.*get)(&v);
    reading.flags[i] = v != 0;
  }
  m->last = reading;
  if (out != nullptr) *out = std::move(reading);
  return kOk;
}

const std::optional<Reading>& Indicator::last_reading() const {
  return m->last;
}

Result Indicator::read_stable(long timeout_ms, long interval_ms, StableRead* out,
                              const std::function<bool(long)>& pause) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms);
  StableRead seen;
  const auto finish = [&](Result r) {
    seen.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (r == kNotStable) {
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
    if (next >= deadline) break;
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
  if (out != nullptr) *out = std::move(seen.reading);
  return r;
}

Result Indicator::press(Key key) {
  const KeyRow& k = key_row(key);
  return m->exchange(k.operation, k.press);
}

Result Indicator::select(std::int64_t code) {
  if (!protocol::check_field(Field::kSelectCode, code).ok) {
    return m->refuse("BatchingSetCurrent", Field::kSelectCode, code, "code");
  }
  return m->exchange("BatchingSetCurrent",
                     [this, code] { return m->cvx.BatchingSetCurrent(static_cast<Long>(code)); });
}

Result Indicator::read_batching(Batching* out) {
  const Result r = m->exchange("UploadBatchingSettings", &CVX::UploadBatchingSettings);
  m->batching_known = r == kOk;
  if (r == kOk && out != nullptr) *out = batching_of(m->cvx);
  return r;
}

Result Indicator::State::send_batching(const Batching& record, bool verify) {
  put_batching_into(cvx, record);
  const Batching sent = batching_of(cvx);
  batching_known = false;
  if (const Result r = exchange("DownloadBatchingSettings", &CVX::DownloadBatchingSettings);
      r != kOk) {
    return r;
  }
  batching_known = true;
  if (!verify) return kOk;
  batching_known = false;
  if (const Result r = exchange("UploadBatchingSettings", &CVX::UploadBatchingSettings,
                                "UploadBatchingSettings (reading back to verify)");
      r != kOk) {
    return r;
  }
  batching_known = true;
  const Batching back = batching_of(cvx);
  std::vector<Mismatch> mismatches;
  for (int i = 0; i < kBatchingFields; ++i) {
    if (back.value[i] != sent.value[i]) mismatches.push_back({i, sent.value[i], back.value[i]});
  }
  if (mismatches.empty()) return done("DownloadBatchingSettings", kOk);
  done("DownloadBatchingSettings", kMismatch);
  failure.record = Record::kBatching;
  failure.mismatches = std::move(mismatches);
  return kMismatch;
}

Result Indicator::write_batching(const std::vector<Change>& changes, bool verify, Batching* sent) {
  for (const auto& [field, value] : changes) {
    if (field < 0 || field >= kBatchingFields) {
      return m->refuse("DownloadBatchingSettings", Field::kBatching, value, "?");
    }
    if (!protocol::check_field(Field::kBatching, value).ok) {
      return m->refuse("DownloadBatchingSettings", Field::kBatching, value, kBatchingNames[field]);
    }
  }
  // A change that names every field needs nothing from the indicator.
  bool named[kBatchingFields] = {};
  for (const auto& change : changes) named[change.first] = true;
  bool whole = true;
  for (const bool n : named) whole = whole && n;
  if (!m->batching_known && !whole) {
    if (const Result r = read_batching(nullptr); r != kOk) return r;
  }
  Batching record = batching_of(m->cvx);
  for (const auto& [field, value] : changes) record.value[field] = value;
  if (sent != nullptr) *sent = record;
  return m->send_batching(record, verify);
}

Result Indicator::write_batching_whole(const Batching& record, bool verify) {
  if (const Result r = m->check_batching(record, "DownloadBatchingSettings"); r != kOk) return r;
  return m->send_batching(record, verify);
}

Result Indicator::read_system(System* out) {
  const Result r = m->exchange("UploadSystemSettings", &CVX::UploadSystemSettings);
  m->system_known = r == kOk;
  if (r == kOk && out != nullptr) *out = system_of(m->cvx);
  return r;
}

Result Indicator::State::send_system(const System& record, bool verify) {
  for (const std::int32_t n : protocol::kSettingNumbers) cvx.put_SystemSettings(n, record.value[n]);
  const System sent = system_of(cvx);
  system_known = false;
  if (const Result r = exchange("DownloadSystemSettings", &CVX::DownloadSystemSettings); r != kOk) {
    return r;
  }
  system_known = true;
  if (!verify) return kOk;
  system_known = false;
  if (const Result r = exchange("UploadSystemSettings", &CVX::UploadSystemSettings,
                                "UploadSystemSettings (reading back to verify)");
      r != kOk) {
    return r;
  }
  system_known = true;
  const System back = system_of(cvx);
  std::vector<Mismatch> mismatches;
  for (const std::int32_t n : protocol::kSettingNumbers) {
    if (back.value[n] != sent.value[n]) mismatches.push_back({n, sent.value[n], back.value[n]});
  }
  if (mismatches.empty()) return done("DownloadSystemSettings", kOk);
  done("DownloadSystemSettings", kMismatch);
  failure.record = Record::kSystem;
  failure.mismatches = std::move(mismatches);
  return kMismatch;
}

Result Indicator::write_system(const std::vector<Change>& changes, bool verify, System* sent) {
  for (const auto& [number, value] : changes) {
    if (const Result r = m->check_setting(number, value, "DownloadSystemSettings"); r != kOk) {
      return r;
    }
  }
  bool named[protocol::kSettingSlots] = {};
  for (const auto& change : changes) named[change.first] = true;
  bool whole = true;
  for (const std::int32_t n : protocol::kSettingNumbers) whole = whole && named[n];
  if (!m->system_known && !whole) {
    if (const Result r = read_system(nullptr); r != kOk) return r;
  }
  System record = system_of(m->cvx);
  for (const auto& [number, value] : changes)
    record.value[number] = static_cast<std::int32_t>(value);
  if (sent != nullptr) *sent = record;
  return m->send_system(record, verify);
}

Result Indicator::write_system_whole(const System& record, bool verify) {
  for (const std::int32_t n : protocol::kSettingNumbers) {
    if (const Result r = m->check_setting(n, record.value[n], "DownloadSystemSettings"); r != kOk) {
      return r;
    }
  }
  return m->send_system(record, verify);
}

Batching Indicator::batching() const {
  return batching_of(m->cvx);
}

Result Indicator::put_batching(const Batching& record) {
  if (const Result r = m->check_batching(record, "put_batching"); r != kOk) return r;
  put_batching_into(m->cvx, record);
  m->batching_known = false;
  return m->done("put_batching", kOk);
}

System Indicator::system() const {
  return system_of(m->cvx);
}

Result Indicator::put_setting(std::int32_t number, std::int64_t value) {
  const std::string op = "SystemSettings(" + std::to_string(number) + ")";
  if (const Result r = m->check_setting(number, value, op.c_str()); r != kOk) return r;
  m->cvx.put_SystemSettings(number, static_cast<Long>(value));
  m->system_known = false;
  return m->done(op.c_str(), kOk);
}

Result Indicator::put_system(const System& record) {
  for (const std::int32_t n : protocol::kSettingNumbers) {
    if (const Result r = m->check_setting(n, record.value[n], "put_system"); r != kOk) return r;
  }
  for (const std::int32_t n : protocol::kSettingNumbers) {
    m->cvx.put_SystemSettings(n, record.value[n]);
  }
  m->system_known = false;
  return m->done("put_system", kOk);
}

void Indicator::set_recovery(const Recovery& recovery) {
  m->recovery = recovery;
  m->recovery.first_backoff_ms = std::max(1, recovery.first_backoff_ms);
  m->recovery.max_backoff_ms = std::max(m->recovery.first_backoff_ms, recovery.max_backoff_ms);
  if (!recovery.enabled) m->away = false;
}

std::vector<LineNote> Indicator::take_notes() {
  std::vector<LineNote> out(std::make_move_iterator(m->notes.begin()),
                            std::make_move_iterator(m->notes.end()));
  m->notes.clear();
  return out;
}

bool Indicator::line_away() const {
  return m->away;
}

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

CVX& Indicator::cvx() {
  return m->cvx;
}

}  // namespace vx::indicator
