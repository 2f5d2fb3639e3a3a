// The weight reply read as a number. The reply is 22 bytes: "D", the two address characters,
// "KW", two spaces, the status byte (index 7), a space, the weight field of 11 characters
// (index 9 to 19), CR and LF. The field is the indicator's display text, such as "  +12.50 kg":
// spaces, an optional sign, digits with at most one decimal point, spaces, the unit. Text of
// any other shape gives no value: nothing is guessed.
#pragma once

#include <cstdint>
#include <string_view>

namespace vx::protocol {

inline constexpr int kWeightReplyLen = 22;
inline constexpr int kWeightFieldAt = 9;
inline constexpr int kWeightFieldLen = 11;

struct WeightValue {
  char sign = 0;         // '+' or '-' as the field shows it; 0 when it shows none
  char number[16] = {};  // the digits without sign or leading zeros: "12.50", "0", "0.5"
  int decimals = 0;      // digits after the point
  char unit[8] = {};     // "kg", "lb", "g", ...
  double value = 0;      // the signed number
};

// True when reply has the frame of a weight reply: 22 characters, "D", the address field,
// "KW" and CR LF at the end. address: the two address characters to match, or null for any.
bool is_weight_reply(std::string_view reply, const char* address = nullptr);

// The number and unit of the weight field; false when reply is no weight reply or its field
// holds no number followed by a unit. Independent of the locale.
bool parse_weight(std::string_view reply, WeightValue* out);

// The unit of a weight field that holds no number but ends in one: an overload or underload
// text such as "   OL    kg" or " -------kg ". The field ends (before its spaces) in 1 to 7
// letters, and before them holds something other than spaces and no digit: a number that
// cannot be read ("  +12,50 kg") is no overload, and a lone word ("    OL    ") no unit. False
// when reply is no weight reply or its field is not of that shape; unit is then untouched.
bool overload_unit(std::string_view reply, char (&unit)[8]);

}  // namespace vx::protocol
