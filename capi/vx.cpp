// libvx: the C boundary over the typed indicator layer. Each function is one call of it; what
// is done here is only the boundary's own: the C structs to and from its records, UTF-8 into
// the caller's buffer, and no exception past the boundary.
#include "vx/vx.h"

#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "connection/result_codes.h"
#include "indicator/indicator.h"
#include "platform/utf8.h"
#include "protocol/commands.h"

namespace ind = vx::indicator;

// The handle C callers hold only by pointer, so its members can change without changing the ABI.
// It has no lock of its own, which is why one handle admits one call at a time.
struct vx_indicator {
  ind::Indicator indicator;
  std::deque<ind::LineNote> notes;  // taken from the layer, handed out one at a time
};

namespace {

// Most functions below return the layer's code as it is, with no translation, so the two sets of
// numbers have to stay equal. The build stops here if either side is renumbered.
static_assert(VX_OK == vx::kOk && VX_E_PORT == vx::kPortFailed && VX_E_ADDRESS == vx::kBadAddress &&
              VX_E_WRITE == vx::kWriteFailed && VX_E_REPLY == vx::kBadReply &&
              VX_E_READ_ONLY == vx::kReadOnly && VX_E_SETTING == vx::kNoSuchSetting);
static_assert(VX_E_ARGUMENT == ind::kBadArgument && VX_E_MISMATCH == ind::kMismatch);
// A setting number indexes both vx_system::value and the layer's array directly, so both need the
// same number of slots.
static_assert(VX_SETTING_SLOTS == vx::protocol::kSettingSlots);
// One UTF-16 unit becomes at most three UTF-8 bytes (a surrogate pair takes four for two units).
// The strict comparison leaves room for the zero byte: with 1600 bytes, kBufSize may be 533 at
// most, since 3 * 533 is 1599.
static_assert(VX_TEXT_MAX > 3 * vx::protocol::kBufSize);

// Nothing is thrown across the C boundary: a string that could not grow is out of memory.
template <typename F>
int guarded(F&& f) noexcept {
  // Code that may allocate belongs inside f, the building of strings and records included. An
  // exception that left this noexcept function would end the process.
  try {
    const int r = f();
    return r == vx::kOutOfMemory ? VX_E_MEMORY : r;  // the platform's code is not this ABI's
  } catch (...) {
    // Any exception ends up here, not only bad_alloc, so a new kind of throw in the layer would
    // also be reported to the caller as out of memory.
    return VX_E_MEMORY;
  }
}

// text into the caller's buffer, cut at a whole character when it does not fit.
int put_text(const std::string& text, char* out, std::size_t size) {
  // A null buffer means the caller does not want the text, which is a success. This is tested
  // before the size, so a null pointer with size 0 is VX_OK and not VX_E_SPACE.
  if (out == nullptr) return VX_OK;
  // Without this, size - 1 below would wrap round to a huge count. There is no room even for the
  // zero byte, so nothing is written.
  if (size == 0) return VX_E_SPACE;
  // The comparison is strict because size counts the zero byte: a text of 5 bytes needs a buffer
  // of 6.
  if (text.size() < size) {
    std::memcpy(out, text.c_str(), text.size() + 1);
    return VX_OK;
  }
  // text[n] is the first byte left out. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // would split a character, so n moves back to that character's lead byte. For example, the bytes
  // 61 C3 A9 with size 3 start at n = 2, find A9, step to C3 at n = 1 and stop, so only 61 is
  // copied.
  std::size_t n = size - 1;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return VX_E_SPACE;
}

// Takes ownership of s and frees it on every path, so the caller must not use or free it
// afterwards.
int put_autostr(vx::AutoStr s, char* text, std::size_t size) {
  int r = VX_OK;
  if (text != nullptr) {
    const std::uint32_t n = vx::autostr_len(s);
    // Size 0 is tested first, so the conversion is not run on a buffer without room. A result
    // equal to size counts as cut, because the zero byte needs a place too.
    if (size == 0 || vx::utf16_to_utf8(s, n, text, size) >= size) r = VX_E_SPACE;
  }
  // Reached with a null text as well, so nothing above may return early or the string would leak.
  vx::autostr_free(s);
  return r;
}

void to_weight(const ind::Reading& reading, vx_weight* w) {
  w->has_value = reading.parsed ? 1 : 0;
  // A negative zero compares equal to 0.0 and so takes the second branch, which keeps callers from
  // printing "-0".
  w->value = reading.parsed && reading.value.value != 0.0 ? reading.value.value : 0.0;  // no -0
  // Guards the memcpy below, which copies the layer's whole unit array, its zero byte included,
  // into the C struct's.
  static_assert(sizeof reading.value.unit <= sizeof w->unit);
  // Also without a number: an overload's text may still name its unit, as every face shows.
  std::memcpy(w->unit, reading.value.unit, sizeof reading.value.unit);
  // The pointers follow the order of reading.flags, index by index. A change of order on one side
  // only would still compile and would swap flags without any error.
  std::int32_t* const flags[ind::kFlagCount] = {&w->flags.zero,  &w->flags.tare, &w->flags.gross,
                                                &w->flags.hold,  &w->flags.low,  &w->flags.high,
                                                &w->flags.stable};
  for (int i = 0; i < ind::kFlagCount; ++i) *flags[i] = reading.flags[i] ? 1 : 0;
}

// The struct's fields in the indicator layer's wire order.
constexpr int kWireOf[ind::kBatchingFields] = {0, 4, 2, 3, 5, 6, 7, 1};
// kWireOf is indexed by vx_batching_field, so the enum's numbering is part of that table. Example:
// VX_BT_FINAL (1) maps to wire slot 4 and VX_BT_ZEROBAND (7) to wire slot 1.
static_assert(VX_BT_CODE == 0 && VX_BT_FINAL == 1 && VX_BT_ZEROBAND == 7);

ind::Batching from_struct(const vx_batching& b) {
  // Listed in vx_batching_field order, so that entry i goes with kWireOf[i]. All are widened to 64
  // bits, the width of `under`, and nothing is range-checked here.
  const std::int64_t in_order[ind::kBatchingFields] = {b.code, b.final, b.optional, b.preliminary,
                                                       b.fall, b.over,  b.under,    b.zeroband};
  ind::Batching out;
  // kWireOf names each wire slot exactly once, so this loop fills the whole record and no slot
  // keeps its initial value.
  for (int i = 0; i < ind::kBatchingFields; ++i) out.value[kWireOf[i]] = in_order[i];
  return out;
}

void to_struct(const ind::Batching& b, vx_batching* out) {
  // Looks up by field name through the same table as from_struct, so the two conversions stay
  // inverse to each other when the table changes.
  const auto at = [&](vx_batching_field f) { return b.value[kWireOf[f]]; };
  out->code = static_cast<std::int32_t>(at(VX_BT_CODE));
  out->final = static_cast<std::int32_t>(at(VX_BT_FINAL));
  out->optional = static_cast<std::int32_t>(at(VX_BT_OPTIONAL));
  out->preliminary = static_cast<std::int32_t>(at(VX_BT_PRELIMINARY));
  out->fall = static_cast<std::int32_t>(at(VX_BT_FALL));
  out->over = static_cast<std::int32_t>(at(VX_BT_OVER));
  out->under = at(VX_BT_UNDER);
  out->zeroband = static_cast<std::int32_t>(at(VX_BT_ZEROBAND));
}

void to_struct(const ind::System& s, vx_system* out) {
  *out = vx_system{};
  // Only real setting numbers are copied. The gaps, such as 11 to 17, keep the 0 from the clearing
  // above.
  for (const std::int32_t n : vx::protocol::kSettingNumbers) out->value[n] = s.value[n];
}

// Shared end of both open functions. They set *out to null beforehand, so here it is written only
// once the port is open, and a failure leaves it null.
int open_target(const vx::serial::Target& target, std::int32_t rate, std::int32_t address,
                vx_indicator** out, char* cause, std::size_t cause_size) {
  // Empties the caller's buffer first, so that it holds a valid string on each later return,
  // success included.
  put_text("", cause, cause_size);
  if (out == nullptr) return VX_E_ARGUMENT;
  // A throwing new: the handle's own constructor allocates too, and guarded() turns either
  // failure into VX_E_MEMORY.
  std::unique_ptr<vx_indicator> h(new vx_indicator);
  const int r = h->indicator.open(target, rate, address);
  if (r != VX_OK) {
    // r may still be the platform's own out-of-memory code here, since guarded() translates it
    // only after this function returns. The words therefore come from the ABI's code in that case.
    // The handle has to be alive for describe(), and is freed on return.
    put_text(r == vx::kOutOfMemory ? vx_strerror(VX_E_MEMORY) : h->indicator.describe(), cause,
             cause_size);
    return r;
  }
  *out = h.release();
  return VX_OK;
}

}  // namespace

extern "C" {

// The results are string literals: they stay valid for the life of the library, need no freeing
// and can be fetched from several threads at once.
const char* vx_strerror(int code) {
  switch (code) {
    case VX_OK:
      return "success";
    case VX_E_PORT:
      return "the port could not be opened or set up";
    case VX_E_ADDRESS:
      return "address out of range (1 to 99)";
    case VX_E_WRITE:
      return "the frame could not be written whole (is the port open?)";
    case VX_E_REPLY:
      return "no reply, or a reply of the wrong length";
    case VX_E_READ_ONLY:
      return "the property cannot be written";
    case VX_E_SETTING:
      return "no system setting has this number";
    case VX_E_ARGUMENT:
      return "a null handle or pointer, or an argument out of range";
    case VX_E_SPACE:
      return "the text did not fit the buffer";
    case VX_E_MEMORY:
      return "out of memory";
    case VX_E_MISMATCH:
      return "the record read back differs from what was sent";
    default:
      return "unknown result code";
  }
}

const char* vx_version(void) {
  return VX_VERSION_TEXT;
}

int vx_open(const char* device, std::int32_t rate, std::int32_t address, vx_indicator** out,
            char* cause, std::size_t cause_size) {
  if (device == nullptr) return VX_E_ARGUMENT;
  if (out != nullptr) *out = nullptr;  // also when the name's words find no memory
  // The name is resolved inside the lambda, so a failed allocation there is caught as well.
  return guarded([&] {
    return open_target(vx::serial::resolve_name(device), rate, address, out, cause, cause_size);
  });
}

int vx_open_port(std::int32_t port, std::int32_t rate, std::int32_t address, vx_indicator** out,
                 char* cause, std::size_t cause_size) {
  if (out != nullptr) *out = nullptr;
  return guarded([&] {
    return open_target(vx::serial::resolve_port(port), rate, address, out, cause, cause_size);
  });
}

void vx_close(vx_indicator* ind) {
  delete ind;  // the indicator's destructor releases the port
}

int vx_set_address(vx_indicator* ind, std::int32_t address) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] { return ind->indicator.set_address(address); });
}

int vx_get_address(vx_indicator* ind, std::int32_t* address) {
  if (ind == nullptr || address == nullptr) return VX_E_ARGUMENT;
  *address = ind->indicator.address();
  return VX_OK;
}

int vx_read_weight(vx_indicator* ind, char* text, std::size_t text_size, vx_weight* weight) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    const int r = ind->indicator.read_weight(nullptr);
    // The exchange has already stored its reading in the layer, and it is handed out from there.
    // VX_E_SPACE therefore means that the exchange worked and only the text was cut;
    // vx_last_weight can fetch it again with a larger buffer and without another exchange.
    return r != VX_OK ? r : vx_last_weight(ind, text, text_size, weight);
  });
}

int vx_last_weight(vx_indicator* ind, char* text, std::size_t text_size, vx_weight* weight) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    ind::Reading none;
    none.text = "No data.";
    const std::optional<ind::Reading>& last = ind->indicator.last_reading();
    const ind::Reading& reading = last ? *last : none;
    // Filled before the text, so the weight is complete even when the text is cut and the call
    // returns VX_E_SPACE.
    if (weight != nullptr) to_weight(reading, weight);
    return put_text(reading.text, text, text_size);
  });
}

int vx_press(vx_indicator* ind, vx_key key) {
  // As unsigned, a negative key becomes a very large number, so the single comparison below
  // rejects both ends of the range before k is used as an index. The entries of ind::kKeys have to
  // stay in vx_key's order.
  const auto k = static_cast<unsigned>(key);
  if (ind == nullptr || k >= static_cast<unsigned>(ind::kKeyCount)) return VX_E_ARGUMENT;
  return guarded([&] { return ind->indicator.press(ind::kKeys[k].key); });
}

int vx_select_batching(vx_indicator* ind, std::int32_t code) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] { return ind->indicator.select(code); });
}

int vx_get_batching(vx_indicator* ind, vx_batching* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  to_struct(ind->indicator.batching(), record);
  return VX_OK;
}

int vx_put_batching(vx_indicator* ind, const vx_batching* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  return guarded([&] { return ind->indicator.put_batching(from_struct(*record)); });
}

int vx_upload_batching(vx_indicator* ind, vx_batching* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    const int r = ind->indicator.read_batching(nullptr);
    // The record is copied out only after a successful read, so on a failure *record keeps what
    // the caller had in it.
    return r != VX_OK || record == nullptr ? r : vx_get_batching(ind, record);
  });
}

int vx_download_batching(vx_indicator* ind, const vx_batching* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    const ind::Batching b = record != nullptr ? from_struct(*record) : ind->indicator.batching();
    return ind->indicator.write_batching_whole(b, false);
  });
}

int vx_change_batching(vx_indicator* ind, const vx_change* changes, std::size_t count, int verify,
                       vx_batching* sent) {
  if (ind == nullptr || (changes == nullptr && count > 0)) return VX_E_ARGUMENT;
  return guarded([&] {
    std::vector<ind::Change> by_wire;
    // Changes are passed on in the caller's order, with only the field number translated. The
    // range checks on fields and values are left to the layer.
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t f = changes[i].field;
      // An index outside the record goes through as one, for the layer to refuse.
      by_wire.emplace_back(f >= 0 && f < ind::kBatchingFields ? kWireOf[f] : -1, changes[i].value);
    }
    ind::Batching record;
    const int r = ind->indicator.write_batching(by_wire, verify != 0, &record);
    // On a mismatch the record was sent as well, so the caller receives it in both cases. On other
    // failures *sent is left untouched.
    if (sent != nullptr && (r == VX_OK || r == VX_E_MISMATCH)) to_struct(record, sent);
    return r;
  });
}

int vx_setting_numbers(std::int32_t* numbers, std::size_t cap) {
  const std::size_t count = sizeof vx::protocol::kSettingNumbers / sizeof(std::int32_t);
  // The null test is part of the loop condition, so a null array with any cap just returns the
  // count. The return value does not depend on cap, which lets a caller ask for the size first.
  for (std::size_t i = 0; numbers != nullptr && i < count && i < cap; ++i) {
    numbers[i] = vx::protocol::kSettingNumbers[i];
  }
  return static_cast<int>(count);
}

int vx_get_setting(vx_indicator* ind, std::int32_t number, std::int32_t* value) {
  if (ind == nullptr || value == nullptr) return VX_E_ARGUMENT;
  // Has to come before the read below, because the number is used directly as an index into an
  // array of 53 slots.
  if (!vx::protocol::is_setting_number(number)) return VX_E_SETTING;
  *value = ind->indicator.system().value[number];
  return VX_OK;
}

int vx_put_setting(vx_indicator* ind, std::int32_t number, std::int32_t value) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] { return ind->indicator.put_setting(number, value); });
}

int vx_get_system(vx_indicator* ind, vx_system* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  to_struct(ind->indicator.system(), record);
  return VX_OK;
}

int vx_put_system(vx_indicator* ind, const vx_system* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    ind::System s;
    for (const std::int32_t n : vx::protocol::kSettingNumbers) s.value[n] = record->value[n];
    return ind->indicator.put_system(s);
  });
}

int vx_upload_system(vx_indicator* ind, vx_system* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    const int r = ind->indicator.read_system(nullptr);
    return r != VX_OK || record == nullptr ? r : vx_get_system(ind, record);
  });
}

int vx_download_system(vx_indicator* ind, const vx_system* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    // Starts from the handle's copy, so a null record sends that copy unchanged, and slots that
    // are not settings keep the copy's values instead of the caller's.
    ind::System s = ind->indicator.system();
    if (record != nullptr) {
      for (const std::int32_t n : vx::protocol::kSettingNumbers) s.value[n] = record->value[n];
    }
    return ind->indicator.write_system_whole(s, false);
  });
}

int vx_change_system(vx_indicator* ind, const vx_change* changes, std::size_t count, int verify,
                     vx_system* sent) {
  if (ind == nullptr || (changes == nullptr && count > 0)) return VX_E_ARGUMENT;
  return guarded([&] {
    std::vector<ind::Change> list;
    for (std::size_t i = 0; i < count; ++i) list.emplace_back(changes[i].field, changes[i].value);
    ind::System record;
    // Here the field is already the layer's setting number, so unlike the batching fields it needs
    // no translation.
    const int r = ind->indicator.write_system(list, verify != 0, &record);
    if (sent != nullptr && (r == VX_OK || r == VX_E_MISMATCH)) to_struct(record, sent);
    return r;
  });
}

int vx_last_frame(vx_indicator* ind, char* text, std::size_t text_size) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  vx::AutoStr s = nullptr;
  if (ind->indicator.cvx().get_WriteStr(&s) != VX_OK) return VX_E_MEMORY;
  return put_autostr(s, text, text_size);
}

int vx_last_reply(vx_indicator* ind, char* text, std::size_t text_size) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  vx::AutoStr s = nullptr;
  if (ind->indicator.cvx().get_ReadStr(&s) != VX_OK) return VX_E_MEMORY;
  return put_autostr(s, text, text_size);
}

int vx_last_failure(vx_indicator* ind, char* text, std::size_t text_size) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  return guarded([&] { return put_text(ind->indicator.describe(), text, text_size); });
}

int vx_set_recovery(vx_indicator* ind, int enabled) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  // Starts from the layer's defaults and sets only the switch, so each call replaces the handle's
  // whole recovery configuration.
  ind::Recovery recovery;
  recovery.enabled = enabled != 0;
  ind->indicator.set_recovery(recovery);
  return VX_OK;
}

int vx_set_framing(vx_indicator* ind, int framed) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  ind->indicator.set_framing(framed != 0);
  return VX_OK;
}

int vx_take_note(vx_indicator* ind, vx_note* note, char* text, std::size_t text_size) {
  if (ind == nullptr || note == nullptr) return VX_E_ARGUMENT;
  return guarded([&] {
    // The layer may hand over several notes at once, but this call returns one. New ones are
    // queued behind those still waiting, and the next calls hand them out in turn.
    for (ind::LineNote& n : ind->indicator.take_notes()) ind->notes.push_back(std::move(n));
    *note = vx_note{VX_NOTE_NONE, 0};
    if (ind->notes.empty()) return put_text("", text, text_size);
    // Moved out before pop_front, which destroys the queue's element; a reference to it would
    // dangle. The note is gone from the queue even if its words are then cut with VX_E_SPACE, so
    // VX_TEXT_MAX bytes are the size to pass.
    const ind::LineNote n = std::move(ind->notes.front());
    ind->notes.pop_front();
    note->kind = n.kind == ind::LineNote::Kind::kLost ? VX_NOTE_LOST : VX_NOTE_RECOVERED;
    note->seconds = n.seconds;
    return put_text(n.words, text, text_size);
  });
}

}  // extern "C"
