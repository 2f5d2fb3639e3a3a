// Text helpers of vxctl's output: automation strings to UTF-8, control bytes made visible, and
// a small JSON writer (the tool needs objects, arrays, strings and integers, nothing more).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vxctl {

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string to_utf8(const vx::AutoChar* s, std::uint32_t length);

// Takes an automation string and frees it.
std::string take_autostr(vx::AutoStr s);

// Control characters as <NAME>: CR LF as <CR><LF>, tab as <TAB>, DEL as <DEL>, the others by
// their ASCII names (<NUL>, <STX>, <ESC>, ...). Everything else is kept.
std::string visible(std::string_view text);

// The text without the line end the indicator puts at its end, the rest made visible.
std::string visible_trimmed(std::string_view text);

// An automation string as the wire bytes it came from, for the parse of a reply: characters
// below 0x80 as they are, any other as '?', one byte per character.
std::string wire_text(const vx::AutoChar* s, std::uint32_t length);

// Bytes as they crossed the line: control bytes as visible() shows them, bytes above 0x7F as
// <xHH>.
std::string visible_bytes(std::string_view bytes);

// Bytes as text for JSON: each byte the character of the same code (Latin-1).
std::string latin1_to_utf8(std::string_view bytes);

// "2026-12-24T11:50:51.123Z"
std::string iso8601_utc(std::chrono::system_clock::time_point t);

// One CSV field, quoted where it must be.
std::string csv_field(std::string_view text);

// A JSON string literal, quotes included.
std::string json_quote(std::string_view utf8);

// Builds one JSON value in a string: objects and arrays nest, commas are placed for you.
class Json {
 public:
  Json& begin_object();
  Json& end_object();
  Json& begin_array();
  Json& end_array();
  Json& key(std::string_view name);  // inside an object, before its value
  Json& value(std::string_view text);
  Json& value(const char* text) { return value(std::string_view(text)); }
  Json& value(long long number);
  Json& value(int number) { return value(static_cast<long long>(number)); }
  Json& value(long number) { return value(static_cast<long long>(number)); }
  Json& value(bool b);
  Json& null();
  Json& number(double number, int decimals);
  template <typename V>
  Json& field(std::string_view name, V v) {
    key(name);
    return value(v);
  }
  Json& raw(std::string_view json);  // an already formatted value
  const std::string& str() const { return m_out; }

 private:
  void before_value();
  std::string m_out;
  bool m_need_comma = false;
};

}  // namespace vxctl
