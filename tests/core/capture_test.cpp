// The capture rule over sequences of readings: what settles, what is out of range, and one
// weighing per load however the weight wanders around the threshold.
#include "indicator/capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace ind = vx::indicator;

// "12.5 s" is 12.5 kg stable, "12.5 m" in motion; "OL", "UL" overload and underload, "--" a
// field with no number; "x" a failed poll.
ind::Reading reading(const std::string& step) {
  ind::Reading r;
  // The last character decides, so "OL", "UL" and "--" come out as not stable.
  r.flags[static_cast<int>(ind::Flag::kStable)] = step.back() == 's';
  if (step == "OL") r.flags[static_cast<int>(ind::Flag::kHigh)] = true;
  if (step == "UL") r.flags[static_cast<int>(ind::Flag::kLow)] = true;
  // These steps return with parsed still false, and before std::stod, which throws when no number
  // leads the text.
  if (step == "OL" || step == "UL" || step == "--") return r;
  r.parsed = true;
  // std::stod stops at the first character that is not part of the number: "5 lb s" gives 5, and
  // the unit is searched for separately below.
  r.value.value = std::stod(step);
  r.value.sign = r.value.value < 0 ? '-' : '+';
  // The number is kept without its sign, which has its own field: -2.5 becomes '-' and "2.5".
  std::snprintf(r.value.number, sizeof r.value.number, "%g",
                r.value.value < 0 ? -r.value.value : r.value.value);
  std::strcpy(r.value.unit, step.find("lb") != std::string::npos ? "lb" : "kg");
  return r;
}

struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::string settled;  // per step: 1 settled, 0 not
  std::string taken;    // per step, by a LoadCapture at 10 kg: 1 taken
};

// In "next load only after falling below", the second 12 s settles and is taken. 3 s lies under 10
// and re-arms without having settled, so the second 15 s is taken too: 001001. A load present from
// the start is passed over until a reading below the threshold, 2 s in that row, has been seen.
const Case kCases[] = {
    {"stable twice in a row settles", {"5 s", "5 s", "5 s"}, "011", "000"},
    {"motion between breaks the run", {"5 s", "5 m", "5 s", "5 s"}, "0001", "0000"},
    {"a changed value is not settled", {"5 s", "6 s", "6 s"}, "001", "000"},
    {"the same number in another unit is another value", {"5 s", "5 lb s", "5 lb s"}, "001", "000"},
    {"out of range never settles", {"OL", "OL", "UL", "UL", "--", "--"}, "000000", "000000"},
    {"a failed poll breaks the run", {"5 s", "x", "5 s", "5 s"}, "0001", "0000"},
    {"one load: rises, settles, taken once",
     {"0 s", "12 m", "12 s", "12 s", "12 s", "12 s"},
     "000111",
     "000100"},
    {"next load only after falling below",
     {"0 s", "12 s", "12 s", "3 s", "15 s", "15 s"},
     "001001",
     "001001"},
    {"a dip to the threshold itself does not re-arm",
     {"0 s", "12 s", "12 s", "10 s", "12 s", "12 s"},
     "001001",
     "001000"},
    {"settling below the threshold is no load", {"0 s", "8 s", "8 s", "8 s"}, "0011", "0000"},
    {"a load already there at the first reading is not taken",
     {"12 s", "12 s", "12 s", "2 s", "13 s", "13 s"},
     "011001",
     "000001"},
    {"an overload between does not re-arm",
     {"0 s", "12 s", "12 s", "OL", "12 s", "12 s"},
     "001001",
     "001000"},
};

TEST(Capture, SettleAndOneWeighingPerLoad) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both objects carry state from reading to reading, so each case starts with new ones.
    ind::Settle settle;
    ind::LoadCapture load(10);
    std::string settled, taken;
    for (const std::string& step : c.steps) {
      if (step == "x") {
        // A failed poll has no reading to feed. It only breaks the run of equal readings; the load
        // capture is not told and stays armed or not as it was.
        settle.reset();
        settled += '0';
        taken += '0';
        continue;
      }
      const ind::Reading r = reading(step);
      // Settle comes first because its answer is an input of the load capture. Unsettled readings
      // are passed on as well, since one of them may be the fall that re-arms it.
      const bool s = settle.feed(r);
      settled += s ? '1' : '0';
      taken += load.feed(r, s) ? '1' : '0';
    }
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(taken, c.taken);
  }
}

TEST(Capture, OutOfRangeIsNamed) {
  const struct {
    const char* step;
    ind::Range range;
    const char* word;
  } rows[] = {{"5 s", ind::Range::kIn, ""},
              {"OL", ind::Range::kOverload, "overload"},
              {"UL", ind::Range::kUnderload, "underload"},
              {"--", ind::Range::kNoNumber, "no number"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    const ind::Range r = ind::range_of(reading(row.step));
    EXPECT_EQ(r, row.range);
    // The empty word of the first row is found in any text, so that row pins the range alone.
    EXPECT_NE(ind::range_words(r).find(row.word), std::string::npos) << ind::range_words(r);
  }
}

}  // namespace
