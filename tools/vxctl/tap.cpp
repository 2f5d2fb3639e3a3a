/*
 * Forwards reads, writes and discards to the inner port, returns its results unchanged and logs
 * what crossed until take() collects it.
 */
#include "tools/vxctl/tap.h"

#include <utility>

namespace vxctl {

double TapPort::now_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start)
      .count();
}

std::int32_t TapPort::read(std::uint8_t* buf, std::int32_t n) {
  return record_read(buf, m_inner.read(buf, n));
}

std::int32_t TapPort::read_framed(std::uint8_t* buf, std::int32_t n,
                                  const vx::serial::FrameJudge& judge) {
  return record_read(buf, m_inner.read_framed(buf, n, judge));
}

std::int32_t TapPort::discard_waiting() {
  const std::int32_t dropped = m_inner.discard_waiting();
  // Apart from its count this looks like an empty successful read, so a consumer must test
  // discarded first.
  if (dropped > 0) m_events.push_back({now_ms(), false, {}, true, dropped});
  return dropped;
}

std::int32_t TapPort::record_read(const std::uint8_t* buf, std::int32_t got) {
  std::string bytes;
  // A negative count cast to size_t would be huge, hence the guard.
  if (got > 0) bytes.assign(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got));
  m_events.push_back({now_ms(), false, std::move(bytes), got >= 0});
  return got;
}

bool TapPort::write(const std::uint8_t* buf, std::int32_t n) {
  // Stamped before the write, so it marks the start; reads are stamped on return.
  const double at = now_ms();
  const bool ok = m_inner.write(buf, n);
  m_events.push_back(
      {at, true, std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n)), ok});
  return ok;
}

std::vector<TapPort::Event> TapPort::take() {
  // m_start stays, so times run on across calls.
  std::vector<Event> events;
  events.swap(m_events);
  return events;
}

}  // namespace vxctl
