#include <cstring>

#include "platform/platform.h"

namespace vx {

AutoStr autostr_from_bytes(const char* bytes, std::uint32_t max_bytes) {
  // Logs and replies never exceed 511 bytes, so a stack buffer serves every caller.
  constexpr std::uint32_t kCap = 512;
  AutoChar wide[kCap];
  std::uint32_t n = 0;
  while (n < max_bytes && n < kCap && bytes[n] != '\0') ++n;
  const std::uint32_t units = ansi_to_utf16(bytes, n, wide, kCap);
  return autostr_alloc(wide, units);
}

}  // namespace vx
