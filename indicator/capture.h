// When a reading may be booked as a weighing, for every face that takes one: in range (a
// number in the field), settled (stable, with the same value, on two readings in a row), and, taken
// automatically, one per load (above a threshold and settled; the next only once the weight has
// fallen below it again).
#pragma once

#include <optional>
#include <string>

#include "indicator/indicator.h"

namespace vx::indicator {

enum class Range : unsigned char { kIn, kOverload, kUnderload, kNoNumber };
// A field without a number shows overload with the high flag, underload with the low one.
Range range_of(const Reading& reading);
// "the weight is over the indicator's range (overload)", ...; empty for kIn.
std::string range_words(Range range);

// The settle rule, fed every reading of one indicator in turn.
class Settle {
 public:
  // True when this reading is settled: in range, stable, and the same sign, number and unit
  // as the reading fed before it, which was stable too.
  bool feed(const Reading& reading);
  // A failed poll breaks the run: the next reading has no reading before it.
  void reset() { m_last.reset(); }

 private:
  std::optional<std::string> m_last;  // the value of the last reading, when stable and in range
};

// One weighing per load, fed every reading with what the settle rule said of it.
class LoadCapture {
 public:
  explicit LoadCapture(double threshold) : m_threshold(threshold) {}
  // True when this reading is to be taken. A load already on the scale when the first
  // reading comes is not taken: it counts as taken, so a restart books no load twice.
  bool feed(const Reading& reading, bool settled);

 private:
  double m_threshold;
  bool m_seen = false;   // a reading in range came
  bool m_armed = false;  // below the threshold since the last weighing
};

}  // namespace vx::indicator
