// The small seams between the core and the operating system: automation strings, the
// conversion of wire bytes to UTF-16, the millisecond sleep and the monotonic clock. One
// implementation file per platform (platform_win32.cpp, platform_posix.cpp).
#pragma once

#include <cstdint>

namespace vx {

#ifdef _WIN32
using Long = long;           // LONG
using LongLong = long long;  // LONGLONG
using Result = long;         // carried where COM puts its HRESULT
using AutoChar = wchar_t;
#else
using Long = std::int32_t;
using LongLong = std::int64_t;
using Result = std::int32_t;
using AutoChar = char16_t;
#endif

// An automation string: length-prefixed UTF-16, zero-terminated, owned by whoever it was
// handed to. On Windows this is the platform's BSTR; elsewhere our own allocator with the
// same layout (a 32-bit byte count in front of the first character).
using AutoStr = AutoChar*;

AutoStr autostr_alloc(const AutoChar* text, std::uint32_t length);  // null when out of memory
void autostr_free(AutoStr s);                                       // null is fine
std::uint32_t autostr_len(const AutoChar* s);                       // 0 for null

// Wire bytes up to the first zero byte (at most max_bytes) as a new automation string,
// through the calling thread's ANSI code page on Windows and Windows-1252 elsewhere.
AutoStr autostr_from_bytes(const char* bytes, std::uint32_t max_bytes);

// The same text into *s, which the caller owns: a string of the same length is overwritten in
// place, so that polling the weight allocates nothing; otherwise *s is freed and replaced.
// False when out of memory: *s is null then.
bool autostr_assign_bytes(AutoStr* s, const char* bytes, std::uint32_t max_bytes);

// Converts n 8-bit characters to UTF-16 into out (cap units); returns the units written.
std::uint32_t ansi_to_utf16(const char* bytes, std::uint32_t n, AutoChar* out, std::uint32_t cap);

void sleep_ms(Long ms);

// Monotonic time in nanoseconds, for the deadlines of the port time-outs.
long long monotonic_ns();

}  // namespace vx
