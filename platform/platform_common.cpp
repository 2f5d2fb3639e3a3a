/*
 * Turns wire bytes into automation strings, using the conversion and allocator of the platform's
 * backend. Both functions widen into a stack buffer first, so the length is known before a string
 * is made or reused.
 */
#include <cstring>

#include "platform/platform.h"

namespace vx {

namespace {

// Logs and replies never exceed 511 bytes, so a stack buffer serves every caller.
constexpr std::uint32_t kCap = 512;

std::uint32_t widen(const char* bytes, std::uint32_t max_bytes, AutoChar (&wide)[kCap]) {
  std::uint32_t n = 0;
  while (n < max_bytes && n < kCap && bytes[n] != '\0') ++n;
  return ansi_to_utf16(bytes, n, wide, kCap);
}

}  // namespace

AutoStr autostr_from_bytes(const char* bytes, std::uint32_t max_bytes) {
  AutoChar wide[kCap];
  const std::uint32_t units = widen(bytes, max_bytes, wide);
  return autostr_alloc(wide, units);
}

bool autostr_assign_bytes(AutoStr* s, const char* bytes, std::uint32_t max_bytes) {
  AutoChar wide[kCap];
  const std::uint32_t units = widen(bytes, max_bytes, wide);
  // Null is tested apart because its length is 0 and would match an empty text.
  if (*s != nullptr && autostr_len(*s) == units) {
    std::memcpy(*s, wide, units * sizeof(AutoChar));
    return true;
  }
  autostr_free(*s);
  *s = autostr_alloc(wide, units);
  return *s != nullptr;
}

}  // namespace vx
