// The wire's vocabulary, free of any port and of the connection object: the command table
// (every command code with its frame length, wait, read size and the rule that accepts its
// reply; all twelve commands run one exchange driven by a row of it), the weight reply's
// status byte, the two records' layouts, and the frame and payload texts with their parses.
#pragma once

#include <cstdint>

namespace vx::protocol {

enum class Accept : std::uint8_t {
  kExact,    // exactly accept_len bytes
  kAtLeast,  // accept_len bytes or more (the query exchange: 2)
};

struct Command {
  char code[2];
  std::int32_t frame_len;  // L, CR and LF at L-2 and L-1
  std::int32_t wait_ms;    // sleep between write and read; 0 for none
  std::int32_t read_size;  // R
  Accept accept;
  std::int32_t accept_len;
  std::int32_t text_len;  // HT and ST: the reply's text must have this length; 0 otherwise
};

enum class Cmd : std::uint8_t { KW, KB, KC, KS, KP, KZ, KT, HE, HA, HT, SF, ST, kCount };

inline constexpr Command kCommands[] = {
    {{'K', 'W'}, 7, 0, 30, Accept::kExact, 22, 0},
    {{'K', 'B'}, 7, 100, 100, Accept::kAtLeast, 2, 0},
    {{'K', 'C'}, 7, 100, 100, Accept::kAtLeast, 2, 0},
    {{'K', 'S'}, 7, 3000, 100, Accept::kAtLeast, 2, 0},
    {{'K', 'P'}, 7, 100, 100, Accept::kAtLeast, 2, 0},
    {{'K', 'Z'}, 7, 100, 100, Accept::kAtLeast, 2, 0},
    {{'K', 'T'}, 7, 100, 100, Accept::kAtLeast, 2, 0},
    {{'H', 'E'}, 12, 0, 20, Accept::kExact, 12, 0},
    {{'H', 'A'}, 54, 150, 60, Accept::kExact, 54, 0},
    {{'H', 'T'}, 7, 150, 100, Accept::kAtLeast, 2, 54},
    {{'S', 'F'}, 37, 150, 40, Accept::kExact, 37, 0},
    {{'S', 'T'}, 7, 150, 100, Accept::kAtLeast, 2, 37},
};
static_assert(sizeof kCommands / sizeof kCommands[0] == static_cast<int>(Cmd::kCount));

constexpr const Command& command(Cmd c) {
  return kCommands[static_cast<int>(c)];
}

// The status byte: index 7 of a reply, and the bit of each of the seven flags. A flag is set
// when its bit is clear.
inline constexpr int kStatusAt = 7;
enum StatusBit : unsigned {
  kZeroBit = 0x01,
  kTareBit = 0x02,
  kGrossBit = 0x04,
  kHoldBit = 0x08,
  kLowBit = 0x10,
  kHighBit = 0x20,
  kStableBit = 0x40,
};
constexpr bool status_flag(unsigned char status, StatusBit bit) {
  return (status & bit) == 0;
}

// The eight batching values in the order the frames carry them, and the 24 setting numbers
// with their field widths in the order of the system settings frame.
inline constexpr int kBatchingValues = 8;
inline constexpr int kSystemSettings = 24;
inline constexpr std::int32_t kSettingNumbers[kSystemSettings] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
inline constexpr int kSettingWidths[kSystemSettings] = {1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 2,
                                                        1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
inline constexpr int kSettingSlots = 53;  // the record is indexed by setting number

constexpr bool is_setting_number(std::int32_t n) {
  for (const std::int32_t s : kSettingNumbers) {
    if (s == n) return true;
  }
  return false;
}

// Frame and payload formatting and the upload parses; the exchange and the fuzzers both use
// them.
inline constexpr int kBufSize = 512;

// The frame of `cmd` for address id in buf (kBufSize bytes), in two steps around the payload:
// begin_frame writes "D%02d" and the code, the payload goes from kPayloadAt on, end_frame puts
// CR LF at L-2 and L-1 over whatever the payload placed there.
inline constexpr int kPayloadAt = 5;
void begin_frame(char* buf, std::int32_t id, const Command& cmd);
void end_frame(char* buf, const Command& cmd);

// Payload texts, written from buf on, zero-terminated; return the text length. buf must hold
// the widest text the format can give (kBufSize - 5 is ample).
int format_code_field(char* buf, std::int32_t code);
int format_batching(char* buf, const std::int32_t (&wire)[kBatchingValues]);
int format_system(char* buf, const std::int32_t (&settings)[kSettingSlots]);

// The upload parses with the rules of formatted input: white space skipped before a value,
// an optional sign counted in the width, each value stored as soon as read, stop at the
// first value without a digit (or, for batching, a missing comma). Return how many were read.
int parse_batching(const char* text, std::int32_t* const (&wire)[kBatchingValues]);
int parse_system(const char* text, std::int32_t (&settings)[kSettingSlots]);

}  // namespace vx::protocol
