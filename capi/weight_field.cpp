/*
 * Walks the text once with a single index, through gap, sign, whole digits, decimals and the word
 * after them, and returns early when no digit was found. The unit is a view into the caller's
 * text, so that text must outlive the result.
 */
#include "weight_field.h"

namespace vx::capi {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Space and the control characters (the line end among them) separate words.
bool is_gap(char c) {
  // Without the cast, bytes from 0x80 up would be negative where char is signed and count as gaps.
  return static_cast<unsigned char>(c) <= ' ';
}

}  // namespace

WeightField parse_weight_field(std::string_view field) {
  WeightField out;
  std::size_t i = 0;
  const std::size_t n = field.size();
  while (i < n && is_gap(field[i])) ++i;
  bool negative = false;
  if (i < n && (field[i] == '+' || field[i] == '-')) {
    negative = field[i] == '-';
    ++i;
    while (i < n && field[i] == ' ') ++i;
  }
  double whole = 0.0;
  double fraction = 0.0;
  double scale = 1.0;
  bool digits = false;
  for (; i < n && is_digit(field[i]); ++i, digits = true) whole = whole * 10.0 + (field[i] - '0');
  if (i < n && (field[i] == '.' || field[i] == ',')) {
    const bool decimals = i + 1 < n && is_digit(field[i + 1]);
    if (decimals || digits) ++i;  // "12." is 12; a lone point is not a number
    for (; decimals && i < n && is_digit(field[i]); ++i, digits = true) {
      // Decimals are gathered as a whole number and divided once: "12.05" gives fraction 5 and
      // scale 100, so 12 + 0.05.
      fraction = fraction * 10.0 + (field[i] - '0');
      scale *= 10.0;
    }
  }
  if (!digits) return out;
  out.has_value = true;
  out.value = whole + fraction / scale;
  if (negative && out.value != 0.0) out.value = -out.value;  // no -0 for "-0000000"
  while (i < n && field[i] == ' ') ++i;
  const std::size_t unit_at = i;
  while (i < n && !is_gap(field[i])) ++i;
  out.unit = field.substr(unit_at, i - unit_at);
  return out;
}

}  // namespace vx::capi
