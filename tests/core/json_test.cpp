// The objects vxctl and vxd both write: a reading's value as the display's digits, text that
// is no UTF-8 written all the same, the records and their verify in the order of the wire.
#include "indicator/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "protocol/weight_text.h"

namespace {

namespace ind = vx::indicator;
using ind::Json;

// Builds the frame around the field and fills the Reading from it, so a case needs only the
// display part. The default status 0x3B is the character ';', which is why the expected JSON shows
// "D01KW  ; ".
ind::Reading reading(const std::string& field, unsigned char status = 0x3B) {
  ind::Reading r;
  r.text = "D01KW  " + std::string(1, static_cast<char>(status)) + " " + field + "\r\n";
  r.parsed = vx::protocol::parse_weight(r.text, &r.value);
  // A field without a number still may carry a unit: "   OL    kg" ends with value null but unit
  // "kg", while the dashes leave both null.
  if (!r.parsed) vx::protocol::overload_unit(r.text, r.value.unit);  // as the indicator reads
  // A clear bit means the flag is on. 0x3B is 0011 1011 in binary, with bits 2 and 6 clear, so
  // gross and stable come out as 1 and the other five as 0.
  for (int i = 0; i < ind::kFlagCount; ++i) r.flags[i] = (status & (1u << i)) == 0;
  return r;
}

TEST(Json, AReadingIsWrittenWithTheDisplaysNumber) {
  const struct {
    const char* field;
    // The decimals shown decide the number's form: "+0000000" gives 0, "+00.0" gives 0.0. The sign
    // is null when the display shows none, so a positive value alone does not give "+".
    const char* value_unit_sign;  // the object's middle, as written
  } cases[] = {
      {"  -12.50 kg", R"("value":-12.5,"unit":"kg","sign":"-")"},
      {"      12 kg", R"("value":12,"unit":"kg","sign":null)"},
      {"   +0.07 kg", R"("value":0.07,"unit":"kg","sign":"+")"},
      {"  -0.013 lb", R"("value":-0.013,"unit":"lb","sign":"-")"},
      {" 9999.999 g", R"("value":9999.999,"unit":"g","sign":null)"},
      {"+0000000 kg", R"("value":0,"unit":"kg","sign":"+")"},
      {"  +00.0  kg", R"("value":0.0,"unit":"kg","sign":"+")"},
      {" --------  ", R"("value":null,"unit":null,"sign":null)"},
      {"   OL    kg", R"("value":null,"unit":"kg","sign":null)"},
  };
  for (const auto& c : cases) {
    const ind::Reading r = reading(c.field);
    // In the raw strings \r\n is the JSON escape of four characters, not the two control bytes
    // that the text holds.
    EXPECT_EQ(ind::dump(ind::reading_json(r)),
              R"({"weight":"D01KW  ; )" + std::string(c.field) + R"(\r\n",)" + c.value_unit_sign +
                  R"(,"flags":{"zero":0,"tare":0,"gross":1,"hold":0,"low":0,"high":0,"stable":1}})")
        << c.field;
  }
}

TEST(Json, TextThatIsNoUtf8IsWrittenAllTheSame) {
  ind::Reading r;
  r.text = std::string("a\x01\x7F\"\\\xC3\xA9\xFF\xC3");
  std::string out;
  ASSERT_NO_THROW(out = ind::dump(ind::reading_json(r)));
  EXPECT_EQ(out.substr(0, out.find(",\"value\"")),
            "{\"weight\":\"a\\u0001\x7F\\\"\\\\\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_EQ(Json::parse(out)["weight"].get<std::string>(),
            "a\x01\x7F\"\\\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Json, RecordsAndTheirVerify) {
  ind::Batching b;
  for (int i = 0; i < ind::kBatchingFields; ++i) b.value[i] = 10 * i - 5;
  Json batching = ind::batching_json(b);
  // For a batching record the first number is an index counted from 0: 1 names zeroband. The
  // record's own zeroband stays 5; sent 7 and received 9 appear only in the mismatch.
  ind::add_verify(batching, ind::Record::kBatching, {{1, 7, 9}});
  EXPECT_EQ(ind::dump(batching),
            R"({"code":-5,"zeroband":5,"optional":15,"preliminary":25,"final":35,"fall":45,)"
            R"("over":55,"under":65,"verified":false,)"
            R"("mismatches":[{"field":"zeroband","sent":7,"received":9}]})");

  ind::System s;
  // Each slot holds its own number, so a value written under the wrong key would show.
  for (int n = 0; n < vx::protocol::kSettingSlots; ++n) s.value[n] = n;
  Json system = ind::system_json(s);
  // Size and last element are checked before add_verify, which appends members of its own. The
  // last value being 52 shows numeric order; keys sorted as text would not end there.
  EXPECT_EQ(system.size(), 24u);
  EXPECT_EQ(system.begin().key(), "1");
  EXPECT_EQ(system.back(), 52);
  EXPECT_FALSE(system.contains("11")) << "no setting 11";
  ind::add_verify(system, ind::Record::kSystem, {{22, 9, 8}});
  EXPECT_EQ(ind::dump(system["mismatches"]), R"([{"field":"22","sent":9,"received":8}])");
  // A second verify replaces the first one's result instead of adding to it, and an empty list
  // counts as verified.
  ind::add_verify(system, ind::Record::kSystem, {});
  EXPECT_EQ(ind::dump(system["mismatches"]), "[]");
  EXPECT_EQ(system["verified"], true);

  Json failure = {{"time", "t"}};
  ind::add_failure(failure, -4, "no reply");
  EXPECT_EQ(ind::dump(failure), R"({"time":"t","result":-4,"error":"no reply"})");
}

TEST(Json, TimesInUtcWithMilliseconds) {
  const struct {
    // Negative counts must round down to the earlier second: -1 is 23:59:59 plus 999 ms, not
    // second 0 with -1 ms.
    long long ms;  // since 1970-01-01T00:00:00Z
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1798193460123LL, "2026-12-25T10:11:00.123Z"},
      {951782400000LL, "2000-02-29T00:00:00.000Z"},   // a leap day of a century's leap year
      {4107542399999LL, "2100-02-28T23:59:59.999Z"},  // a century that is no leap year
      {-1, "1969-12-31T23:59:59.999Z"},               // before the epoch
  };
  for (const auto& c : cases) {
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(c.ms)};
    EXPECT_EQ(ind::iso_time(t), c.text) << c.ms;
  }
}

}  // namespace
