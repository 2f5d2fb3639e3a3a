// vx.hpp: the weighing indicator from C++17, header-only over the C functions of vx.h.
//
// vx::Indicator owns one handle: moved, never copied; its destructor releases the port. The
// members that talk to the indicator throw std::system_error with a code of vx::category()
// (compare it with vx::errc) and, in what(), the words of the failure as vxctl prints them:
// the cause, the device and the address; those named try_ return std::nullopt and set an
// error_code instead. A moved-from Indicator refuses every call (errc::bad_argument). The threading
// rule of vx.h holds: one Indicator admits one call at a time, separate ones are independent.
#pragma once

#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "vx.hpp needs C++17 or later (build with -std=c++17); from C or older C++ include <vx/vx.h>"
#endif

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vx/vx.h"

namespace vx {

enum class errc {
  port_failed = VX_E_PORT,
  bad_address = VX_E_ADDRESS,
  write_failed = VX_E_WRITE,
  bad_reply = VX_E_REPLY,
  read_only = VX_E_READ_ONLY,
  no_such_setting = VX_E_SETTING,
  bad_argument = VX_E_ARGUMENT,
  no_space = VX_E_SPACE,
  no_memory = VX_E_MEMORY,
  mismatch = VX_E_MISMATCH,
};

inline const std::error_category& category() noexcept {
  class Category final : public std::error_category {
   public:
    const char* name() const noexcept override { return "vx"; }
    std::string message(int code) const override { return vx_strerror(code); }
  };
  static const Category instance;
  return instance;
}

inline std::error_code make_error_code(errc e) noexcept {
  return {static_cast<int>(e), category()};
}

}  // namespace vx

namespace std {
template <>
struct is_error_code_enum<vx::errc> : true_type {};
}  // namespace std

namespace vx {

enum class Key {
  null = VX_KEY_NULL,
  tare = VX_KEY_TARE,
  print_batching = VX_KEY_PRINT_BATCHING,
  print_result = VX_KEY_PRINT_RESULT,
  batching_start = VX_KEY_BATCHING_START,
  batching_end = VX_KEY_BATCHING_END,
};

using Flags = vx_flags;
using Batching = vx_batching;

struct Reading {
  std::string text;             // the whole reply, as the indicator sent it
  std::optional<double> value;  // none when the text holds no number
  std::string unit;
  Flags flags{};
  bool stable() const { return flags.stable != 0; }
};

// What the recovery of a lost line did (vx_take_note), each event once.
struct Note {
  enum class Kind { lost = VX_NOTE_LOST, recovered = VX_NOTE_RECOVERED };
  Kind kind;
  double seconds;     // recovered: how long the line was away
  std::string words;  // "the line to ... was lost (...); connected again after 2.3 s"
};

class Indicator {
 public:
  // A device path or URL ("/dev/ttyUSB0", "rfc2217://host:port", "tcp://host:port"). Throws
  // std::system_error whose what() carries the cause.
  static Indicator open(const std::string& device, std::int32_t rate, std::int32_t address = 1) {
    return checked([&](vx_indicator** h, char* cause, std::size_t n) {
      return vx_open(device.c_str(), rate, address, h, cause, n);
    });
  }
  static Indicator open_port(std::int32_t port, std::int32_t rate, std::int32_t address = 1) {
    return checked([&](vx_indicator** h, char* cause, std::size_t n) {
      return vx_open_port(port, rate, address, h, cause, n);
    });
  }
  // As open, without throwing: the code in ec and, when `cause` is given, the cause in it.
  static std::optional<Indicator> try_open(const std::string& device, std::int32_t rate,
                                           std::int32_t address, std::error_code& ec,
                                           std::string* cause = nullptr) {
    char why[256] = "";
    vx_indicator* h = nullptr;
    ec = code(vx_open(device.c_str(), rate, address, &h, why, sizeof why));
    if (cause != nullptr) *cause = why;
    if (ec) return std::nullopt;
    return Indicator(h);
  }

  Indicator(Indicator&& other) noexcept : m_h(std::exchange(other.m_h, nullptr)) {}
  Indicator& operator=(Indicator&& other) noexcept {
    if (this != &other) {
      vx_close(m_h);
      m_h = std::exchange(other.m_h, nullptr);
    }
    return *this;
  }
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;
  ~Indicator() { vx_close(m_h); }

  // One weight exchange.
  Reading read_weight() {
    std::error_code ec;
    std::optional<Reading> r = try_read_weight(ec);
    if (!r) check(ec.value(), "read_weight");
    return std::move(*r);
  }
  std::optional<Reading> try_read_weight(std::error_code& ec) {
    return reading(vx_read_weight, ec);
  }
  // The last reading, without an exchange.
  Reading last_weight() {
    std::error_code ec;
    return reading(vx_last_weight, ec).value_or(Reading{});
  }

  void press(Key key) { check(vx_press(m_h, static_cast<vx_key>(key)), "press"); }
  void select_batching(std::int32_t code) {
    check(vx_select_batching(m_h, code), "select_batching");
  }

  std::int32_t address() {
    std::int32_t a = 0;
    vx_get_address(m_h, &a);
    return a;
  }
  void set_address(std::int32_t address) { check(vx_set_address(m_h, address), "set_address"); }

  // The batching record: upload fetches it, download sends it; both keep it in the object.
  Batching upload_batching() {
    Batching b{};
    check(vx_upload_batching(m_h, &b), "upload_batching");
    return b;
  }
  void download_batching(const Batching& b) {
    check(vx_download_batching(m_h, &b), "download_batching");
  }

  // Changes the fields named (VX_BT_FINAL, ...) on the indicator and keeps the others as the
  // indicator holds them: read first unless this object has read or sent the record at this
  // address (set_address to another one reads again). With
  // verify, errc::mismatch when it reads back otherwise. The record sent.
  Batching change_batching(const std::map<vx_batching_field, std::int64_t>& changes,
                           bool verify = false) {
    std::vector<vx_change> list;
    for (const auto& [field, value] : changes) list.push_back({field, value});
    Batching sent{};
    check(vx_change_batching(m_h, list.data(), list.size(), verify ? 1 : 0, &sent),
          "change_batching");
    return sent;
  }

  // The system settings by setting number.
  std::map<int, std::int32_t> upload_system() {
    vx_system s{};
    check(vx_upload_system(m_h, &s), "upload_system");
    return by_number(s);
  }
  // The numbers given are changed on the indicator, the others kept as the indicator holds
  // them (read first unless this object has read or sent the record at this address); with verify
  // as change_batching.
  void download_system(const std::map<int, std::int32_t>& changes, bool verify = false) {
    std::vector<vx_change> list;
    for (const auto& [number, value] : changes) list.push_back({number, value});
    check(vx_change_system(m_h, list.data(), list.size(), verify ? 1 : 0, nullptr),
          "download_system");
  }

  std::string last_frame() { return text_of(vx_last_frame, "last_frame"); }
  std::string last_reply() { return text_of(vx_last_reply, "last_reply"); }
  // The words of the last failure, "" after a success.
  std::string last_failure() { return text_of(vx_last_failure, "last_failure"); }

  // Recovery of a lost line, as vx_set_recovery says: off until turned on. With it on, a
  // member that finds the line away throws errc::port_failed at once, sending nothing, until
  // the line is opened again by a later call.
  void set_recovery(bool enabled) { check(vx_set_recovery(m_h, enabled ? 1 : 0), "set_recovery"); }
  // How a read ends, as vx_set_framing says: framed (the default) as soon as the reply is
  // whole; false reads as the COM server does, to the 20 ms gap after the last byte.
  void set_framing(bool framed) { check(vx_set_framing(m_h, framed ? 1 : 0), "set_framing"); }
  // The recovery's notes not taken yet, oldest first.
  std::vector<Note> take_notes() {
    std::vector<Note> notes;
    for (;;) {
      char text[VX_TEXT_MAX] = "";
      vx_note n{};
      check(vx_take_note(m_h, &n, text, sizeof text), "take_notes");
      if (n.kind == VX_NOTE_NONE) return notes;
      notes.push_back({static_cast<Note::Kind>(n.kind), n.seconds, text});
    }
  }

  vx_indicator* handle() const noexcept { return m_h; }

 private:
  explicit Indicator(vx_indicator* h) noexcept : m_h(h) {}

  static std::error_code code(int r) { return r == VX_OK ? std::error_code{} : errc(r); }

  static void check_open(int r, const std::string& what) {
    if (r != VX_OK) throw std::system_error(code(r), what);
  }

  // A failure of a call on the handle: the call's name and the handle's words for it.
  void check(int r, const char* call) const {
    if (r == VX_OK) return;
    char words[VX_TEXT_MAX] = "";
    if (m_h == nullptr || vx_last_failure(m_h, words, sizeof words) != VX_OK || words[0] == 0) {
      throw std::system_error(code(r), call);
    }
    throw std::system_error(code(r), std::string(call) + ": " + words);
  }

  template <typename OpenFn>
  static Indicator checked(OpenFn open) {
    char cause[256] = "";
    vx_indicator* h = nullptr;
    const int r = open(&h, cause, sizeof cause);
    check_open(r, cause);
    return Indicator(h);
  }

  std::optional<Reading> reading(int (*fn)(vx_indicator*, char*, std::size_t, vx_weight*),
                                 std::error_code& ec) {
    char text[VX_TEXT_MAX];
    vx_weight w{};
    ec = code(fn(m_h, text, sizeof text, &w));
    if (ec) return std::nullopt;
    Reading r{text, std::nullopt, w.unit, w.flags};
    if (w.has_value) r.value = w.value;
    return r;
  }

  std::string text_of(int (*fn)(vx_indicator*, char*, std::size_t), const char* call) {
    char text[VX_TEXT_MAX] = "";
    check(fn(m_h, text, sizeof text), call);
    return text;
  }

  static std::map<int, std::int32_t> by_number(const vx_system& s) {
    std::int32_t numbers[VX_SETTING_SLOTS];
    const int n = vx_setting_numbers(numbers, VX_SETTING_SLOTS);
    std::map<int, std::int32_t> out;
    for (int i = 0; i < n; ++i) out[numbers[i]] = s.value[numbers[i]];
    return out;
  }

  vx_indicator* m_h = nullptr;
};

}  // namespace vx
