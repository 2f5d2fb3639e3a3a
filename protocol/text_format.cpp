// Frame texts and the upload parses. The parses are our own rather than sscanf so that both
// platforms' C libraries give the same results for signs, widths and white space.
#include <cstdio>
#include <cstring>

#include "protocol/commands.h"

namespace vx::protocol {

void begin_frame(char* buf, std::int32_t id, const Command& cmd) {
  // A three-digit address puts its third digit at position 3, which the code overwrites.
  std::snprintf(buf, kBufSize, "D%02d", static_cast<int>(id));
  buf[3] = cmd.code[0];
  buf[4] = cmd.code[1];
  buf[kPayloadAt] = '\0';
}

void end_frame(char* buf, const Command& cmd) {
  buf[cmd.frame_len - 2] = '\r';
  buf[cmd.frame_len - 1] = '\n';
}

int format_code_field(char* buf, std::int32_t code) {
  return std::snprintf(buf, kBufSize - kPayloadAt, "%05d", static_cast<int>(code));
}

int format_batching(char* buf, const std::int32_t (&w)[kBatchingValues]) {
  return std::snprintf(buf, kBufSize - kPayloadAt, "%05d,%05d,%05d,%05d,%05d,%05d,%05d,%05d",
                       static_cast<int>(w[0]), static_cast<int>(w[1]), static_cast<int>(w[2]),
                       static_cast<int>(w[3]), static_cast<int>(w[4]), static_cast<int>(w[5]),
                       static_cast<int>(w[6]), static_cast<int>(w[7]));
}

int format_system(char* buf, const std::int32_t (&settings)[kSettingSlots]) {
  int len = 0;
  for (int i = 0; i < kSystemSettings; ++i) {
    const char* fmt = kSettingWidths[i] == 1 ? "%01d" : "%02d";
    len += std::snprintf(buf + len, static_cast<std::size_t>(kBufSize - kPayloadAt - len), fmt,
                         static_cast<int>(settings[kSettingNumbers[i]]));
  }
  return len;
}

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// One "%<width>d" conversion: skips white space (not counted), then an optional sign and
// digits, at most width characters in all. False when no digit was read.
bool scan_int(const char*& p, int width, std::int32_t& out) {
  while (is_space(*p)) ++p;
  const char* q = p;
  bool negative = false;
  if (*q == '+' || *q == '-') {
    negative = *q == '-';
    ++q;
  }
  std::int32_t value = 0;
  int digits = 0;
  while (q - p < width && *q >= '0' && *q <= '9') {
    value = value * 10 + (*q - '0');
    ++q;
    ++digits;
  }
  if (digits == 0) return false;
  out = negative ? -value : value;
  p = q;
  return true;
}

}  // namespace

int parse_batching(const char* text, std::int32_t* const (&wire)[kBatchingValues]) {
  const char* p = text;
  for (int i = 0; i < kBatchingValues; ++i) {
    if (i > 0) {
      if (*p != ',') return i;
      ++p;
    }
    if (!scan_int(p, 5, *wire[i])) return i;
  }
  return kBatchingValues;
}

int parse_system(const char* text, std::int32_t (&settings)[kSettingSlots]) {
  const char* p = text;
  for (int i = 0; i < kSystemSettings; ++i) {
    if (!scan_int(p, kSettingWidths[i], settings[kSettingNumbers[i]])) return i;
  }
  return kSystemSettings;
}

}  // namespace vx::protocol
