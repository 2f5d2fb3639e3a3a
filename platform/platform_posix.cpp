// POSIX backend of the platform seams.
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace vx {

namespace {

// The 0x80..0x9F row of Windows-1252; the five undefined bytes map to the same code point.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

AutoStr autostr_alloc(const AutoChar* text, std::uint32_t length) {
  // Room for the byte count, the characters and a closing zero: three characters take 4 + 4 * 2 =
  // 12 bytes. The caller gets a pointer 4 bytes into the block, so plain free on it is wrong.
  const std::size_t bytes = sizeof(std::uint32_t) + (std::size_t{length} + 1) * sizeof(AutoChar);
  auto* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  const std::uint32_t byte_len = length * static_cast<std::uint32_t>(sizeof(AutoChar));
  std::memcpy(block, &byte_len, sizeof byte_len);
  auto* s = reinterpret_cast<AutoChar*>(block + sizeof(std::uint32_t));
  // With a null text the characters stay uninitialised for the caller to fill.
  if (text != nullptr && length > 0) std::memcpy(s, text, length * sizeof(AutoChar));
  s[length] = 0;
  return s;
}

void autostr_free(AutoStr s) {
  if (s != nullptr) std::free(reinterpret_cast<unsigned char*>(s) - sizeof(std::uint32_t));
}

std::uint32_t autostr_len(const AutoChar* s) {
  if (s == nullptr) return 0;
  std::uint32_t byte_len;
  // The length comes from the stored count, so a zero character inside the text does not end it.
  std::memcpy(&byte_len, reinterpret_cast<const unsigned char*>(s) - sizeof(std::uint32_t),
              sizeof byte_len);
  return byte_len / static_cast<std::uint32_t>(sizeof(AutoChar));
}

std::uint32_t ansi_to_utf16(const char* bytes, std::uint32_t n, AutoChar* out, std::uint32_t cap) {
  std::uint32_t i = 0;
  for (; i < n && i < cap; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // From 0xA0 up, Windows-1252 and Unicode agree, so only the row below needs the table: 0x80
    // becomes 0x20AC.
    out[i] = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
  }
  return i;
}

void sleep_ms(Long ms) {
  if (ms <= 0) return;
  // 1500 ms splits into 1 s and 500000000 ns; tv_nsec must stay below one second.
  timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep leaves the remaining time in ts, so the next call sleeps only the
  // rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long long monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace vx
