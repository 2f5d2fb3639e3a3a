// libvx: the C boundary over CVX. Each function is one CVX call, or a few for a whole record;
// what is done here is only the boundary's own: UTF-16 to UTF-8 into the caller's buffer, the
// weight reading's number (protocol/weight_text) and the cause of a failed open in words.
#include "vx/vx.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "connection/cvx.h"
#include "connection/result_codes.h"
#include "platform/utf8.h"
#include "protocol/commands.h"
#include "protocol/weight_text.h"
#include "serial/open.h"
#include "serial/port.h"

struct vx_indicator {
  std::unique_ptr<vx::serial::Port> port;  // made for the name; CVX's traffic goes through it
  CVX cvx;
};

namespace {

static_assert(VX_OK == vx::kOk && VX_E_PORT == vx::kPortFailed && VX_E_ADDRESS == vx::kBadAddress &&
              VX_E_WRITE == vx::kWriteFailed && VX_E_REPLY == vx::kBadReply &&
              VX_E_READ_ONLY == vx::kReadOnly && VX_E_SETTING == vx::kNoSuchSetting);
static_assert(VX_SETTING_SLOTS == vx::protocol::kSettingSlots);
static_assert(VX_TEXT_MAX > 3 * vx::protocol::kBufSize);

void say(char* cause, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

void say(char* cause, std::size_t size, const char* format, ...) {
  if (cause == nullptr || size == 0) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(cause, size, format, args);
  va_end(args);
}

// Why the port refused `device`, from what it kept of its last open.
void say_open_failed(char* cause, std::size_t size, const char* device, std::int32_t rate,
                     const vx::serial::OpenReport& open) {
  using vx::serial::OpenCause;
  char os[128] = "";
  // GNU strerror_r: the text, which may or may not be in os.
  const char* reason = open.os_code != 0 ? strerror_r(open.os_code, os, sizeof os) : "";
  switch (open.cause) {
    case OpenCause::kNoDevice:
      return say(cause, size, "%s: no such device (%s)", device, reason);
    case OpenCause::kHeld:
      return say(cause, size, "%s: held by another program or handle", device);
    case OpenCause::kDenied:
      return say(cause, size, "%s: permission denied (%s); is the user in the group that owns it?",
                 device, reason);
    case OpenCause::kNotSerial:
      return say(cause, size, "%s: not a serial device (%s)", device, reason);
    case OpenCause::kConfig:
      return say(cause, size, "%s: opened, but its line could not be set to %d baud 8N1 (%s)",
                 device, static_cast<int>(rate), reason);
    case OpenCause::kOther:
      return say(cause, size, "%s: %s", device, reason);
    case OpenCause::kNone:
      break;
  }
  say(cause, size, "%s: %s", device, vx_strerror(VX_E_PORT));
}

// The text of s into the caller's buffer, and s freed. A null text is not wanted.
int put_text(vx::AutoStr s, char* text, std::size_t size) {
  int r = VX_OK;
  if (text != nullptr) {
    const std::uint32_t n = vx::autostr_len(s);
    if (size == 0 || vx::utf16_to_utf8(s, n, text, size) >= size) r = VX_E_SPACE;
  }
  vx::autostr_free(s);
  return r;
}

void read_flags(CVX& cvx, vx_flags* f) {
  cvx.get_IsZero(&f->zero);
  cvx.get_IsTare(&f->tare);
  cvx.get_IsGross(&f->gross);
  cvx.get_IsHold(&f->hold);
  cvx.get_IsLow(&f->low);
  cvx.get_IsHigh(&f->high);
  cvx.get_IsStable(&f->stable);
}

// The weight text back as the reply's bytes for protocol/'s parse.
void parse_weight(const vx::AutoChar* s, std::uint32_t n, vx_weight* w) {
  char reply[vx::protocol::kWeightReplyLen];
  const std::size_t len = vx::utf16_to_wire(s, n, reply, sizeof reply);
  vx::protocol::WeightValue v;
  const bool ok = n == sizeof reply && vx::protocol::parse_weight({reply, len}, &v);
  w->has_value = ok ? 1 : 0;
  w->value = ok && v.value != 0.0 ? v.value : 0.0;  // no -0 for "-0000000"
  static_assert(sizeof v.unit <= sizeof w->unit);
  std::memcpy(w->unit, ok ? v.unit : "", ok ? sizeof v.unit : 1);
}

// Opens what target names; device is its name in the words of a failure.
int open_target(const vx::serial::Target& target, const char* device, std::int32_t rate,
                std::int32_t address, vx_indicator** out, char* cause, std::size_t cause_size) {
  say(cause, cause_size, "%s", "");
  if (out == nullptr) return VX_E_ARGUMENT;
  *out = nullptr;
  std::unique_ptr<vx_indicator> ind(new (std::nothrow) vx_indicator);
  if (ind != nullptr && target.kind != vx::serial::NameKind::kBadName) {
    ind->port = vx::serial::make_port(target);
    if (ind->port == nullptr) ind.reset();
  }
  if (ind == nullptr) {
    say(cause, cause_size, "%s", vx_strerror(VX_E_MEMORY));
    return VX_E_MEMORY;
  }
  int r = ind->cvx.put_ID(address);
  if (r != VX_OK) {
    say(cause, cause_size, "address %d: %s", static_cast<int>(address), vx_strerror(r));
    return r;
  }
  if (target.kind == vx::serial::NameKind::kBadName) {
    say(cause, cause_size, "%s: %s", device, target.problem.c_str());
    return VX_E_PORT;
  }
  ind->cvx.attach_port(ind->port.get());
  r = ind->cvx.OpenDevice(target.device.c_str(), rate);
  if (r != VX_OK) {
    say_open_failed(cause, cause_size, device, rate, ind->cvx.LastOpen());
    return r;
  }
  *out = ind.release();
  return VX_OK;
}

}  // namespace

extern "C" {

const char* vx_strerror(int code) {
  switch (code) {
    case VX_OK:
      return "success";
    case VX_E_PORT:
      return "the port could not be opened or set up";
    case VX_E_ADDRESS:
      return "address out of range (1 to 999)";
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
  try {
    return open_target(vx::serial::resolve_name(device), device, rate, address, out, cause,
                       cause_size);
  } catch (const std::bad_alloc&) {
    say(cause, cause_size, "%s", vx_strerror(VX_E_MEMORY));
    return VX_E_MEMORY;
  }
}

int vx_open_port(std::int32_t port, std::int32_t rate, std::int32_t address, vx_indicator** out,
                 char* cause, std::size_t cause_size) {
  if (out != nullptr) *out = nullptr;
  try {
    const vx::serial::Target target = vx::serial::resolve_port(port);
    // The device name is only for the cause.
    char device[vx::protocol::kBufSize + 16];
    std::snprintf(device, sizeof device, "port %d (%s)", static_cast<int>(port),
                  target.device.empty() ? "no device" : target.device.c_str());
    return open_target(target, device, rate, address, out, cause, cause_size);
  } catch (const std::bad_alloc&) {
    say(cause, cause_size, "%s", vx_strerror(VX_E_MEMORY));
    return VX_E_MEMORY;
  }
}

void vx_close(vx_indicator* ind) {
  delete ind;  // CVX's destructor releases the port
}

int vx_set_address(vx_indicator* ind, std::int32_t address) {
  return ind == nullptr ? VX_E_ARGUMENT : ind->cvx.put_ID(address);
}

int vx_get_address(vx_indicator* ind, std::int32_t* address) {
  return ind == nullptr || address == nullptr ? VX_E_ARGUMENT : ind->cvx.get_ID(address);
}

int vx_read_weight(vx_indicator* ind, char* text, std::size_t text_size, vx_weight* weight) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  const int r = ind->cvx.UpdateWeightStr();
  return r != VX_OK ? r : vx_last_weight(ind, text, text_size, weight);
}

int vx_last_weight(vx_indicator* ind, char* text, std::size_t text_size, vx_weight* weight) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  vx::AutoStr s = nullptr;
  ind->cvx.get_WeightStr(&s);
  if (weight != nullptr) {
    parse_weight(s, vx::autostr_len(s), weight);
    read_flags(ind->cvx, &weight->flags);
  }
  return put_text(s, text, text_size);
}

int vx_press(vx_indicator* ind, vx_key key) {
  using Key = CVX::Result (CVX::*)();
  static constexpr Key kKeys[] = {&CVX::KeyNull,     &CVX::KeyTare,       &CVX::PrintBatching,
                                  &CVX::PrintResult, &CVX::BatchingStart, &CVX::BatchingEnd};
  const auto k = static_cast<std::size_t>(key);
  if (ind == nullptr || k >= sizeof kKeys / sizeof kKeys[0]) return VX_E_ARGUMENT;
  return (ind->cvx.*kKeys[k])();
}

int vx_select_batching(vx_indicator* ind, std::int32_t code) {
  return ind == nullptr ? VX_E_ARGUMENT : ind->cvx.BatchingSetCurrent(code);
}

int vx_get_batching(vx_indicator* ind, vx_batching* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  CVX& c = ind->cvx;
  c.get_bt_code(&record->code);
  c.get_bt_final(&record->final);
  c.get_bt_optional(&record->optional);
  c.get_bt_preliminary(&record->preliminary);
  c.get_bt_fall(&record->fall);
  c.get_bt_over(&record->over);
  c.get_bt_under(&record->under);
  c.get_bt_zeroband(&record->zeroband);
  return VX_OK;
}

int vx_put_batching(vx_indicator* ind, const vx_batching* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  CVX& c = ind->cvx;
  c.put_bt_code(record->code);
  c.put_bt_final(record->final);
  c.put_bt_optional(record->optional);
  c.put_bt_preliminary(record->preliminary);
  c.put_bt_fall(record->fall);
  c.put_bt_over(record->over);
  c.put_bt_under(record->under);
  c.put_bt_zeroband(record->zeroband);
  return VX_OK;
}

int vx_upload_batching(vx_indicator* ind, vx_batching* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  const int r = ind->cvx.UploadBatchingSettings();
  return r != VX_OK || record == nullptr ? r : vx_get_batching(ind, record);
}

int vx_download_batching(vx_indicator* ind, const vx_batching* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  if (record != nullptr) vx_put_batching(ind, record);
  return ind->cvx.DownloadBatchingSettings();
}

int vx_setting_numbers(std::int32_t* numbers, std::size_t cap) {
  const std::size_t count = sizeof vx::protocol::kSettingNumbers / sizeof(std::int32_t);
  for (std::size_t i = 0; numbers != nullptr && i < count && i < cap; ++i) {
    numbers[i] = vx::protocol::kSettingNumbers[i];
  }
  return static_cast<int>(count);
}

int vx_get_setting(vx_indicator* ind, std::int32_t number, std::int32_t* value) {
  if (ind == nullptr || value == nullptr) return VX_E_ARGUMENT;
  return ind->cvx.get_SystemSettings(number, value);
}

int vx_put_setting(vx_indicator* ind, std::int32_t number, std::int32_t value) {
  return ind == nullptr ? VX_E_ARGUMENT : ind->cvx.put_SystemSettings(number, value);
}

int vx_get_system(vx_indicator* ind, vx_system* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  *record = vx_system{};
  for (const std::int32_t n : vx::protocol::kSettingNumbers) {
    ind->cvx.get_SystemSettings(n, &record->value[n]);
  }
  return VX_OK;
}

int vx_put_system(vx_indicator* ind, const vx_system* record) {
  if (ind == nullptr || record == nullptr) return VX_E_ARGUMENT;
  for (const std::int32_t n : vx::protocol::kSettingNumbers) {
    ind->cvx.put_SystemSettings(n, record->value[n]);
  }
  return VX_OK;
}

int vx_upload_system(vx_indicator* ind, vx_system* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  const int r = ind->cvx.UploadSystemSettings();
  return r != VX_OK || record == nullptr ? r : vx_get_system(ind, record);
}

int vx_download_system(vx_indicator* ind, const vx_system* record) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  if (record != nullptr) vx_put_system(ind, record);
  return ind->cvx.DownloadSystemSettings();
}

int vx_last_frame(vx_indicator* ind, char* text, std::size_t text_size) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  vx::AutoStr s = nullptr;
  ind->cvx.get_WriteStr(&s);
  return put_text(s, text, text_size);
}

int vx_last_reply(vx_indicator* ind, char* text, std::size_t text_size) {
  if (ind == nullptr) return VX_E_ARGUMENT;
  vx::AutoStr s = nullptr;
  ind->cvx.get_ReadStr(&s);
  return put_text(s, text, text_size);
}

}  // extern "C"
