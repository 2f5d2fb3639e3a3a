// Text helpers of vxctl's output: automation strings to UTF-8, control bytes made visible,
// CSV fields.
#pragma once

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

// One CSV field, quoted where it must be.
std::string csv_field(std::string_view text);

// x kept to `decimals` places, for a figure in JSON: a time in ms to the microsecond.
double rounded(double x, int decimals);

}  // namespace vxctl
