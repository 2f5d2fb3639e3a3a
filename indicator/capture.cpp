/*
 * Sorts a reading by whether its field holds a number, and decides when one may be booked. Settle
 * compares each stable reading with the one before it; LoadCapture takes that verdict with the
 * same reading and fires once per load. Both keep state between calls, so an object must be fed
 * one indicator's readings, in order.
 */
#include "indicator/capture.h"

namespace vx::indicator {

Range range_of(const Reading& reading) {
  if (reading.parsed) return Range::kIn;
  if (reading.flag(Flag::kHigh)) return Range::kOverload;
  if (reading.flag(Flag::kLow)) return Range::kUnderload;
  return Range::kNoNumber;
}

std::string range_words(Range range) {
  switch (range) {
    case Range::kIn:
      return "";
    case Range::kOverload:
      return "the weight is over the indicator's range (overload); nothing is taken";
    case Range::kUnderload:
      return "the weight is under the indicator's range (underload); nothing is taken";
    case Range::kNoNumber:
      return "the weight field holds no number; nothing is taken";
  }
  return "";
}

namespace {
std::string value_key(const Reading& r) {
  return std::string(1, r.value.sign) + r.value.number + " " + r.value.unit;
}
}  // namespace

bool Settle::feed(const Reading& reading) {
  if (range_of(reading) != Range::kIn || !reading.flag(Flag::kStable)) {
    m_last.reset();
    return false;
  }
  const std::string key = value_key(reading);
  const bool settled = m_last && *m_last == key;
  m_last = key;
  return settled;
}

bool LoadCapture::feed(const Reading& reading, bool settled) {
  if (range_of(reading) != Range::kIn) return false;
  const bool above = reading.value.value > m_threshold;
  if (!m_seen) {
    m_seen = true;
    m_armed = !above;
    return false;
  }
  // A weight exactly at the threshold neither arms nor is taken. With a threshold of 100, 99 arms,
  // 100 changes nothing, a settled 101 is taken, and 102 after it is not.
  if (reading.value.value < m_threshold) m_armed = true;
  if (!m_armed || !above || !settled) return false;
  m_armed = false;
  return true;
}

}  // namespace vx::indicator
