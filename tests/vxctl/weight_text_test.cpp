// The weight field read as a number: what is read, and every shape that gives no value.
#include "protocol/weight_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vx::protocol::is_weight_reply;
using vx::protocol::parse_weight;
using vx::protocol::WeightValue;

// A 22-byte weight reply around an 11-character field.
std::string reply(const std::string& field, char status = ';') {
  EXPECT_EQ(field.size(), 11u) << field;
  return std::string("D01KW  ") + status + ' ' + field + "\r\n";
}

// The unit of a field without a number: only after something that is neither spaces nor a
// number, so that no value's unit is guessed from a field that cannot be read.
TEST(WeightText, TheUnitOfAnOverloadText) {
  const struct {
    const char* field;
    const char* unit;  // null: none
  } cases[] = {
      {"   OL    kg", "kg"},    {" -------kg ", "kg"},    {"  ^^^^^^ lb", "lb"},
      {"-OL-     t ", "t"},     {"   OL      ", nullptr}, {"         kg", nullptr},
      {"           ", nullptr}, {"  +12,50 kg", nullptr}, {"  --12.5 kg", nullptr},
      {" +12.50 kg%", nullptr}, {" -kgabcdefg", nullptr},  // 8 letters and more: no unit
  };
  for (const auto& c : cases) {
    char unit[8] = "x";
    EXPECT_EQ(vx::protocol::overload_unit(reply(c.field), unit), c.unit != nullptr) << c.field;
    EXPECT_STREQ(unit, c.unit != nullptr ? c.unit : "x") << c.field;
  }
  char unit[8] = "x";
  EXPECT_FALSE(vx::protocol::overload_unit(reply("   OL    kg").substr(0, 21), unit));
}

TEST(WeightText, NumbersAndUnits) {
  const struct {
    const char* field;
    char sign;
    const char* number;
    int decimals;
    const char* unit;
    double value;
  } cases[] = {
      {"  +12.50 kg", '+', "12.50", 2, "kg", 12.5},
      {"   -1.25 kg", '-', "1.25", 2, "kg", -1.25},
      {"+0000000 kg", '+', "0", 0, "kg", 0},
      {"-0012.50 lb", '-', "12.50", 2, "lb", -12.5},
      {"     125  g", 0, "125", 0, "g", 125},
      {"+   0.5  kg", '+', "0.5", 1, "kg", 0.5},
      {"  +.5 kg   ", '+', "0.5", 1, "kg", 0.5},
      {"+00000.0  t", '+', "0.0", 1, "t", 0},
      {"99999999 kg", 0, "99999999", 0, "kg", 99999999},
      // The value is the double nearest the digits, so it prints back as them.
      {"   0.07 kg ", 0, "0.07", 2, "kg", 0.07},
      {"  -0.013 kg", '-', "0.013", 3, "kg", -0.013},
      {"   1.1   lb", 0, "1.1", 1, "lb", 1.1},
      {" 9999.999 g", 0, "9999.999", 3, "g", 9999.999},
      {"0.00000001t", 0, "0.00000001", 8, "t", 0.00000001},
  };
  for (const auto& c : cases) {
    WeightValue v;
    ASSERT_TRUE(parse_weight(reply(c.field), &v)) << c.field;
    EXPECT_EQ(v.sign, c.sign) << c.field;
    EXPECT_STREQ(v.number, c.number) << c.field;
    EXPECT_EQ(v.decimals, c.decimals) << c.field;
    EXPECT_STREQ(v.unit, c.unit) << c.field;
    EXPECT_EQ(v.value, c.value) << c.field;
  }
}

TEST(WeightText, NothingIsGuessed) {
  const char* const fields[] = {
      "           ",  // blank
      "  +12.50   ",  // no unit
      "  +12,50 kg",  // a decimal comma
      "  12.5.0 kg",  // two points
      "    +12. kg",  // a point without decimals
      "     +  kg ",  // a sign without digits
      " kg +12.50 ",  // the unit first
      " +12.50 k g",  // text after the unit
      "  +1 2.5 kg",  // a space inside the number
      "   OL    kg",  // overload text
      "  --12.5 kg",  // two signs
      " +12.50 kg%",  // a symbol after the unit
      "+12.50 kg12",  // digits after the unit
  };
  for (const char* f : fields) {
    WeightValue v;
    v.sign = 'x';
    EXPECT_FALSE(parse_weight(reply(f), &v)) << f;
    EXPECT_EQ(v.sign, 'x') << "left untouched: " << f;
  }
  // Not a weight reply: the wrong length, header or line end; a status byte of zero cuts the
  // text, as the weight string does.
  const std::string good = reply("  +12.50 kg");
  WeightValue v;
  EXPECT_FALSE(parse_weight(good.substr(0, 21), &v));
  EXPECT_FALSE(parse_weight(good + "x", &v));
  EXPECT_FALSE(parse_weight("X" + good.substr(1), &v));
  EXPECT_FALSE(parse_weight(good.substr(0, 3) + "HT" + good.substr(5), &v));
  EXPECT_FALSE(parse_weight(good.substr(0, 20) + "\n\r", &v));
  EXPECT_FALSE(parse_weight("D01KW  ", &v));
  EXPECT_FALSE(parse_weight("", &v));
  // Any status byte, 0x20 and 0x7F included, leaves the field where it is.
  for (const char status : {' ', '\x7f', '@'}) {
    EXPECT_TRUE(parse_weight(reply("  +12.50 kg", status), &v)) << int(status);
  }
}

TEST(WeightText, WellFormedReplyFromAnAddress) {
  const std::string r = reply("  +12.50 kg");
  EXPECT_TRUE(is_weight_reply(r));
  EXPECT_TRUE(is_weight_reply(r, "01"));
  EXPECT_FALSE(is_weight_reply(r, "07"));
  EXPECT_FALSE(is_weight_reply(r.substr(0, 21) + "?", "01"));
}

}  // namespace
