/*
 * Reads the fixed-width weight field of a reply, either as a number with its unit or, when the
 * field shows no number, as the unit alone. Both readers first pass the reply through
 * is_weight_reply, which makes their fixed offsets valid. They share no state and write their
 * output only on success, so one can be tried after the other on the same reply.
 */
#include "protocol/weight_text.h"

#include <cstring>

namespace vx::protocol {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_weight_reply(std::string_view reply, const char* address) {
  // The length is tested first because the indexes and substr offsets below are in range only for
  // a full reply.
  if (reply.size() != static_cast<std::size_t>(kWeightReplyLen)) return false;
  if (reply[0] != 'D' || reply.substr(3, 2) != "KW" || reply.substr(20, 2) != "\r\n") return false;
  return address == nullptr || (reply[1] == address[0] && reply[2] == address[1]);
}

bool parse_weight(std::string_view reply, WeightValue* out) {
  if (!is_weight_reply(reply)) return false;
  const std::string_view field = reply.substr(kWeightFieldAt, kWeightFieldLen);
  std::size_t i = 0;
  const auto skip_spaces = [&] {
    while (i < field.size() && field[i] == ' ') ++i;
  };
  // Filled locally, so that a refusal further down leaves *out untouched.
  WeightValue v;
  skip_spaces();
  if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
    v.sign = field[i++];
    skip_spaces();
  }
  long long mantissa = 0;
  int int_digits = 0;
  bool point = false;
  int len = 0;
  const std::size_t number_start = i;
  for (; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    // A second point also ends the number; "1.2.3" then fails below, where a unit must follow.
    if (!is_digit(c)) break;
    mantissa = mantissa * 10 + (c - '0');
    if (point) {
      ++v.decimals;
    } else {
      ++int_digits;
    }
  }
  // "12." is refused, while ".5" passes and is written as "0.5".
  if (int_digits + v.decimals == 0 || (point && v.decimals == 0)) return false;
  // The number as JSON and scripts take it: no leading zeros, one digit before the point.
  std::size_t at = number_start;
  while (at < i && field[at] == '0' && at + 1 < i && field[at + 1] != '.') ++at;
  // "007.50" becomes "7.50" and "000" becomes "0", since the last digit is kept.
  if (field[at] == '.') v.number[len++] = '0';
  for (; at < i; ++at) v.number[len++] = field[at];
  v.number[len] = '\0';

  skip_spaces();
  int unit_len = 0;
  while (i < field.size() && is_letter(field[i])) {
    // Keeps room for the terminator: an eighth letter refuses the reply rather than cutting the
    // unit.
    if (unit_len + 1 >= static_cast<int>(sizeof v.unit)) return false;
    v.unit[unit_len++] = field[i++];
  }
  v.unit[unit_len] = '\0';
  skip_spaces();
  if (unit_len == 0 || i != field.size()) return false;

  // One division of two exact numbers (the field has at most 10 digits) gives the double
  // nearest the text, which prints back as its digits: dividing by 10 once per decimal does
  // not (7 / 10 / 10 is 0.06999999999999999).
  double scale = 1;
  // "12.50" has mantissa 1250 and two decimals, so it gives 1250 / 100 = 12.5.
  for (int d = 0; d < v.decimals; ++d) scale *= 10;
  const double value = static_cast<double>(mantissa) / scale;
  v.value = v.sign == '-' ? -value : value;
  *out = v;
  return true;
}

bool overload_unit(std::string_view reply, char (&unit)[8]) {
  if (!is_weight_reply(reply)) return false;
  std::string_view field = reply.substr(kWeightFieldAt, kWeightFieldLen);
  while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
  std::size_t start = field.size();
  while (start > 0 && is_letter(field[start - 1])) --start;
  const std::size_t len = field.size() - start;
  if (len == 0 || len >= sizeof unit) return false;
  const std::string_view before = field.substr(0, start);
  // "OLkg" without a gap is one run of letters with only spaces before it, so it is refused.
  if (before.find_first_not_of(' ') == std::string_view::npos) return false;
  for (const char c : before) {
    if (is_digit(c)) return false;
  }
  std::memcpy(unit, field.data() + start, len);
  unit[len] = '\0';
  return true;
}

}  // namespace vx::protocol
