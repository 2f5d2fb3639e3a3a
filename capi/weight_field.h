// The number and unit of a weight reading, read from its text. The indicator's layout after
// the status byte is its own business, so this reads no fixed columns: the first number, then
// the word after it.
#pragma once

#include <string_view>

namespace vx::capi {

struct WeightField {
  bool has_value = false;
  double value = 0.0;
  std::string_view unit;  // a part of the text; empty when there is no number
};

// `field` is the text after the status byte. Spaces before the number, a sign (also apart from
// the digits, as in "-  12.5"), digits with one decimal point or comma; then spaces and the
// unit, which ends at a space or control character. Independent of the C locale.
WeightField parse_weight_field(std::string_view field);

}  // namespace vx::capi
