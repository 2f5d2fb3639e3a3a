// What the wire must look like, written out again from the protocol's rules and sharing no
// code with the implementation: the command table, the zero-padded number fields, the frame,
// and the two upload parses done by the C library's sscanf with the protocol's formats.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ref {

struct Cmd {
  const char* code;
  int frame_len;
  int wait_ms;
  int read_size;
  bool exact;  // exactly accept bytes, else accept bytes or more
  int accept;
  int text_len;  // HT and ST: the reply text must have this length
};

// In the order KW KB KC KS KP KZ KT HE HA HT SF ST.
inline constexpr Cmd kCmds[12] = {
    {"KW", 7, 0, 30, true, 22, 0},    {"KB", 7, 100, 100, false, 2, 0},
    {"KC", 7, 100, 100, false, 2, 0}, {"KS", 7, 3000, 100, false, 2, 0},
    {"KP", 7, 100, 100, false, 2, 0}, {"KZ", 7, 100, 100, false, 2, 0},
    {"KT", 7, 100, 100, false, 2, 0}, {"HE", 12, 0, 20, true, 12, 0},
    {"HA", 54, 150, 60, true, 54, 0}, {"HT", 7, 150, 100, false, 2, 54},
    {"SF", 37, 150, 40, true, 37, 0}, {"ST", 7, 150, 100, false, 2, 37},
};
enum { KW, KB, KC, KS, KP, KZ, KT, HE, HA, HT, SF, ST };

inline constexpr int kSettingNumbers[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 18, 19,
                                            20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
inline constexpr int kSettingWidths[24] = {1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 2,
                                           1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};

inline bool is_setting(std::int64_t n) {
  for (int s : kSettingNumbers)
    if (s == n) return true;
  return false;
}

// "%0<width>d": the digits padded with zeros to width, the zeros after a minus sign.
inline std::string padded(std::int64_t v, int width) {
  const bool negative = v < 0;
  std::string digits = std::to_string(negative ? -v : v);
  const int used = static_cast<int>(digits.size()) + (negative ? 1 : 0);
  std::string zeros(used < width ? static_cast<std::size_t>(width - used) : 0, '0');
  return (negative ? "-" : "") + zeros + digits;
}

// The frame as sent: "D", the address field (the two characters after D of "D%02d"), the
// code, the payload cut so that CR LF end the frame at its fixed length.
inline std::string frame(const Cmd& c, std::int64_t id, const std::string& payload) {
  std::string f = "D" + padded(id, 2).substr(0, 2) + c.code + payload;
  f.resize(static_cast<std::size_t>(c.frame_len - 2), '?');  // a payload never falls short
  return f + "\r\n";
}

// Wire order: code, zeroband, optional, preliminary, final, fall, over, under.
inline std::string batching_payload(const std::int32_t (&wire)[8]) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += (i ? "," : "") + padded(wire[i], 5);
  return s;
}

inline std::string system_payload(const std::int32_t (&slots)[53]) {
  std::string s;
  for (int i = 0; i < 24; ++i) s += padded(slots[kSettingNumbers[i]], kSettingWidths[i]);
  return s;
}

// The C library's formatted input with the protocol's formats; returns the values assigned.
inline int scan_batching(const char* text, std::int32_t (&wire)[8]) {
  int v[8];
  for (int i = 0; i < 8; ++i) v[i] = wire[i];
  const int n = std::sscanf(text, "%05d,%05d,%05d,%05d,%05d,%05d,%05d,%05d", &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]);
  for (int i = 0; i < 8; ++i) wire[i] = v[i];
  return n < 0 ? 0 : n;
}

inline int scan_system(const char* text, std::int32_t (&slots)[53]) {
  int v[24];
  for (int i = 0; i < 24; ++i) v[i] = slots[kSettingNumbers[i]];
  const int n = std::sscanf(text,
                            "%01d%01d%01d%02d%02d%01d%01d%01d%01d%01d%02d%02d%01d%02d%02d%01d%01d%"
                            "01d%01d%01d%01d%01d%01d%01d",
                            &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9],
                            &v[10], &v[11], &v[12], &v[13], &v[14], &v[15], &v[16], &v[17], &v[18],
                            &v[19], &v[20], &v[21], &v[22], &v[23]);
  for (int i = 0; i < 24; ++i) slots[kSettingNumbers[i]] = v[i];
  return n < 0 ? 0 : n;
}

// Stops the fuzzer with the rule that broke and where.
[[noreturn]] inline void fail(const char* rule, const std::string& detail) {
  std::fprintf(stderr, "rule broken: %s: %s\n", rule, detail.c_str());
  std::abort();
}

#define REF_CHECK(cond, detail)              \
  do {                                       \
    if (!(cond)) ref::fail(#cond, (detail)); \
  } while (0)

}  // namespace ref
