// The parse of a weight field: a table of what indicators send after the status byte.
#include "capi/weight_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TEST(WeightField, NumberAndUnit) {
  struct Case {
    const char* field;
    bool has_value;
    double value;
    const char* unit;
  };
  const Case cases[] = {
      {" +0001250 kg\r\n", true, 1250.0, "kg"},
      {"  -12.50 lb  \r\n", true, -12.5, "lb"},
      {"-  12.5 kg", true, -12.5, "kg"},
      {"+0,125 t", true, 0.125, "t"},
      {"12kg", true, 12.0, "kg"},
      {".5 g", true, 0.5, "g"},
      {"12. kg", true, 12.0, "kg"},
      {"\t7\tg", true, 7.0, ""},  // the unit ends at a control character
      {"-0000000 kg", true, 0.0, "kg"},
      {"00000000000000000000000123 kg", true, 123.0, "kg"},
      {"", false, 0.0, ""},
      {"   \r\n", false, 0.0, ""},
      {" OVERLOAD", false, 0.0, ""},
      {" + kg", false, 0.0, ""},
      {" - . kg", false, 0.0, ""},
  };
  for (const Case& c : cases) {
    const auto w = vx::capi::parse_weight_field(c.field);
    EXPECT_EQ(w.has_value, c.has_value) << c.field;
    EXPECT_DOUBLE_EQ(w.value, c.value) << c.field;
    if (c.value == 0.0) {
      EXPECT_FALSE(std::signbit(w.value)) << c.field << " is -0";
    }
    EXPECT_EQ(std::string(w.unit), c.unit) << c.field;
  }
}

}  // namespace
