/*
 * Turns text into forms fit for a terminal, JSON or CSV. The visible functions build on one
 * another, visible() naming the control characters and passing other bytes through, so raw line
 * bytes must go through visible_bytes. These functions keep no state; take_autostr alone takes
 * over its argument.
 */
#include "tools/vxctl/text.h"

#include <cmath>
#include <cstdio>

#include "platform/utf8.h"

namespace vxctl {

namespace {

const char* const kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                       "BS",  "TAB", "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                       "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                       "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

}  // namespace

std::string to_utf8(const vx::AutoChar* s, std::uint32_t length) {
  // The first call, without a buffer, only measures. The second may use size() + 1 bytes, which
  // counts the terminator std::string already holds.
  std::string out(vx::utf16_to_utf8(s, length, nullptr, 0), '\0');
  if (!out.empty()) vx::utf16_to_utf8(s, length, out.data(), out.size() + 1);
  return out;
}

std::string take_autostr(vx::AutoStr s) {
  std::string text = to_utf8(s, vx::autostr_len(s));
  vx::autostr_free(s);
  return text;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
      out += '<';
      out += kControlNames[u];
      out += '>';
    } else if (u == 0x7F) {
      out += "<DEL>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string visible_trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return visible(text);
}

std::string wire_text(const vx::AutoChar* s, std::uint32_t length) {
  std::string out(length, '\0');
  // Sized for one byte per UTF-16 unit, then cut to what was written.
  out.resize(vx::utf16_to_wire(s, length, out.data(), out.size()));
  return out;
}

std::string visible_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<x%02X>", u);
      out += hex;
    } else {
      out += visible(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      // Two bytes cover the range up to 0xFF: 0xE9 becomes 0xC3 0xA9.
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string csv_field(std::string_view text) {
  // Empty text and spaces at either end are quoted too, so a reader can't drop them. Inner quotes
  // are doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string_view::npos && !text.empty() &&
      text.front() != ' ' && text.back() != ' ') {
    return std::string(text);
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

double rounded(double x, int decimals) {
  double scale = 1;
  for (int d = 0; d < decimals; ++d) scale *= 10;
  // With 3 decimals, 1.23456 scales to 1234.56, rounds to 1235 and returns 1.235.
  return std::round(x * scale) / scale;
}

}  // namespace vxctl
