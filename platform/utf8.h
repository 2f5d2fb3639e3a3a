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

// An automation string as the wire bytes it came from, for the parse of a reply: the first
// cap of the n units at s into out, one byte each, below 0x80 as they are and any other as
// '?', which no number or unit of a reply holds. Returns the count written; no zero byte.
std::size_t utf16_to_wire(const AutoChar* s, std::uint32_t n, char* out, std::size_t cap);

}  // namespace vx
