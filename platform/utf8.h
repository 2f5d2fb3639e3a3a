// Automation strings (UTF-16) as UTF-8, for the boundaries that hand text to Linux programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace vx {

// The UTF-8 of the n units at s into out (cap bytes), whole characters only, zero-terminated
// when cap > 0; a lone surrogate becomes U+FFFD. Returns the length of the whole text in
// bytes (without the zero byte): a result >= cap means out holds only its first part. out may
// be null when cap is 0, to measure.
std::size_t utf16_to_utf8(const AutoChar* s, std::uint32_t n, char* out, std::size_t cap);

}  // namespace vx
