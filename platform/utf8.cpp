/*
 * Converts UTF-16 units to UTF-8 or to single wire bytes. For UTF-8, each step decodes one code
 * point, encodes it into a small array and copies it only if it fits whole, while the full length
 * goes on being counted.
 */
#include "platform/utf8.h"

namespace vx {

namespace {

// The code point that starts at s[*i], stepping *i past a surrogate pair.
std::uint32_t next_code_point(const AutoChar* s, std::uint32_t n, std::uint32_t* i) {
  const std::uint32_t u = static_cast<std::uint16_t>(s[*i]);
  if (u >= 0xD800 && u <= 0xDBFF && *i + 1 < n) {
    const std::uint32_t low = static_cast<std::uint16_t>(s[*i + 1]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++*i;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u;
}

// Returns the byte count, 1 to 4; U+20AC becomes E2 82 AC.
int encode(std::uint32_t cp, char (&bytes)[4]) {
  if (cp < 0x80) {
    bytes[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
  bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

}  // namespace

std::size_t utf16_to_utf8(const AutoChar* s, std::uint32_t n, char* out, std::size_t cap) {
  std::size_t total = 0;
  std::size_t written = 0;  // stays at the last whole character once one does not fit
  bool cut = false;
  for (std::uint32_t i = 0; i < n; ++i) {
    char bytes[4];
    const int len = encode(next_code_point(s, n, &i), bytes);
    // The strict comparison keeps a byte for the closing zero: cap 4 holds three bytes of text.
    // After one character misses, cut stops shorter ones behind it from slipping in and leaving a
    // gap.
    if (!cut && cap > 0 && written + len < cap) {
      for (int k = 0; k < len; ++k) out[written++] = bytes[k];
    } else {
      cut = true;
    }
    total += static_cast<std::size_t>(len);
  }
  if (cap > 0) out[written] = '\0';
  return total;
}

std::size_t utf16_to_wire(const AutoChar* s, std::uint32_t n, char* out, std::size_t cap) {
  const std::size_t len = n < cap ? n : cap;
  for (std::size_t i = 0; i < len; ++i) {
    const auto u = static_cast<std::uint16_t>(s[i]);
    // Works unit by unit, so a surrogate pair gives two '?'.
    out[i] = u < 0x80 ? static_cast<char>(u) : '?';
  }
  return len;
}

}  // namespace vx
