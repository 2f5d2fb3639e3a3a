#include "line_rate.h"

// termios2 carries the exact rate; this header and <termios.h> cannot meet in one file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace vxsim {

int client_rate(int master_fd) {
  termios2 tio{};
  if (ioctl(master_fd, TCGETS2, &tio) != 0) return 0;
  return static_cast<int>(tio.c_ospeed);
}

namespace {

// The line level during bit k of the transmission: idle (1) before and after, then for each
// byte a start bit (0), eight data bits from the lowest, a stop bit (1).
int level(std::string_view bytes, std::int64_t k) {
  if (k < 0 || k >= static_cast<std::int64_t>(bytes.size()) * 10) return 1;
  const auto byte = static_cast<unsigned char>(bytes[static_cast<std::size_t>(k / 10)]);
  const int bit = static_cast<int>(k % 10);
  if (bit == 0) return 0;
  if (bit == 9) return 1;
  return (byte >> (bit - 1)) & 1;
}

}  // namespace

std::string resample(std::string_view bytes, int from_baud, int to_baud) {
  if (from_baud <= 0 || to_baud <= 0 || from_baud == to_baud) return std::string(bytes);
  // Time in units of 1 / (2 * from * to) seconds, so that both bit times and the middle of a
  // received bit are whole numbers.
  const std::int64_t sent_bit = 2LL * to_baud;
  const std::int64_t recv_bit = 2LL * from_baud;
  const std::int64_t sent_bits = static_cast<std::int64_t>(bytes.size()) * 10;
  const auto level_at = [&](std::int64_t t) { return level(bytes, t / sent_bit); };
  std::string out;
  std::int64_t t = 0;
  for (;;) {
    // The next falling edge at a sent bit's boundary at or after t.
    std::int64_t k = (t + sent_bit - 1) / sent_bit;
    while (k < sent_bits && !(level(bytes, k) == 0 && level(bytes, k - 1) == 1)) ++k;
    if (k >= sent_bits) break;
    const std::int64_t edge = k * sent_bit;
    const auto sample = [&](int j) { return level_at(edge + j * recv_bit + recv_bit / 2); };
    if (sample(0) != 0) {  // a glitch, not a start bit
      t = edge + 1;
      continue;
    }
    unsigned value = 0;
    for (int j = 1; j <= 8; ++j) value |= static_cast<unsigned>(sample(j)) << (j - 1);
    out += sample(9) == 1 ? static_cast<char>(value) : '\0';
    t = edge + 9 * recv_bit + recv_bit / 2;
  }
  return out;
}

}  // namespace vxsim
