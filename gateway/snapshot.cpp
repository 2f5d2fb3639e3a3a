/*
 * Holds the last known condition of each configured indicator, for readers on other threads. The
 * on_ methods write what happened into m_items under m_mu, and the getters hand out copies, so a
 * reader holds no lock while using one. A version number goes up when the list is set or a poll
 * changes what a page shows; wait_change sleeps on it. Counters and timings change without raising
 * it.
 */
#include "gateway/snapshot.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "connection/result_codes.h"

namespace vx::gateway {

void Histogram::add(double seconds) {
  // A value equal to a bound counts in that bound's bucket; one above them all goes in the bucket
  // after the last.
  std::size_t k = 0;
  while (k < kExchangeBounds.size() && seconds > kExchangeBounds[k]) ++k;
  ++buckets[k];
  sum += seconds;
  ++count;
}

void Snapshots::set_indicators(const std::vector<IndicatorConfig>& indicators) {
  std::lock_guard<std::mutex> lock(m_mu);
  std::vector<Snapshot> next;
  for (const IndicatorConfig& c : indicators) {
    auto it = std::find_if(m_items.begin(), m_items.end(),
                           [&](const Snapshot& s) { return s.config.id == c.id; });
    // An indicator that stays keeps its counters and last reading across a new configuration; one
    // no longer listed vanishes with the old m_items. The move leaves the iterator valid for the
    // test below.
    Snapshot s = it != m_items.end() ? std::move(*it) : Snapshot{};
    if (it == m_items.end()) {
      s.last_result = kPortFailed;
      s.last_error = "the line is not open yet";
    }
    s.config = c;
    next.push_back(std::move(s));
  }
  m_items = std::move(next);
  ++m_version;
  m_cv.notify_all();
}

void Snapshots::on_poll(const IndicatorState& state, const Poll& poll) {
  const SteadyClock::time_point now = SteadyClock::now();
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = std::find_if(m_items.begin(), m_items.end(),
                         [&](const Snapshot& s) { return s.config.id == state.config().id; });
  if (it == m_items.end()) return;  // removed meanwhile
  Snapshot& s = *it;
  // What a page shows: the state, online, and whether the last poll failed.
  const bool shown =
      s.online != state.online() || s.seq != state.seq() || s.last_failed != (poll.result != kOk);
  // Overwrites what shown was compared with, so shown has to be worked out first.
  s.online = state.online();
  s.last_result = poll.result;
  s.last_failed = poll.result != kOk;
  s.last_error = poll.result == kOk ? "" : state.last_error();
  s.retry_in_ms = poll.result == kOk ? 0 : state.last_retry_in_ms();
  if (poll.line_discarded > s.line_discarded) s.line_discarded = poll.line_discarded;
  // A poll without an exchange adds to no counter, not even polls_failed, and leaves the cycle
  // time alone.
  if (poll.exchanged) {
    // The first exchange has no earlier one to measure from.
    if (s.last_poll != SteadyClock::time_point{}) s.cycle = now - s.last_poll;
    s.last_poll = now;
    s.exchange.add(std::chrono::duration<double>(poll.exchange).count());
    if (poll.result == kOk) {
      ++s.polls_ok;
    } else {
      ++s.polls_failed;
      ++s.failures[poll.result];
    }
  }
  if (poll.reading != nullptr) {
    s.reading = *poll.reading;
    s.last_success = now;
    s.last_success_wall = WallClock::now();
    ++s.updates;
  }
  if (s.seq != state.seq()) {
    s.seq = state.seq();
    s.state = state.last_state();
  }
  // Other polls wake no waiter, though their timings and reading are stored.
  if (shown) {
    ++m_version;
    m_cv.notify_all();
  }
}

void Snapshots::on_command(const std::string& id, Result result) {
  std::lock_guard<std::mutex> lock(m_mu);
  // Counted even when no indicator has that id.
  ++m_commands[result];
  for (Snapshot& s : m_items) {
    if (s.config.id == id) s.last_command = result;
  }
}

void Snapshots::on_weighing(const JournalRecord& record) {
  // The record's own time, "2026-12-25T10:11:00.123Z", in whole seconds since 1970.
  std::tm t{};
  std::sscanf(record.time.c_str(), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
              &t.tm_hour, &t.tm_min, &t.tm_sec);
  // tm counts years from 1900 and months from 0: the example gives 126 and 11, and timegm, reading
  // it as UTC, 1798193460. The scan ends before ".123Z".
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  const std::int64_t seconds = timegm(&t);
  std::lock_guard<std::mutex> lock(m_mu);
  for (Snapshot& s : m_items) {
    if (s.config.id != record.indicator) continue;
    s.weighing_id = record.id;
    s.weighing_value = record.value.value_or(0);
    s.weighing_time_s = seconds;
  }
}

std::vector<Snapshot> Snapshots::all() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_items;
}

bool Snapshots::get(const std::string& id, Snapshot* out) const {
  std::lock_guard<std::mutex> lock(m_mu);
  for (const Snapshot& s : m_items) {
    if (s.config.id == id) {
      *out = s;
      return true;
    }
  }
  return false;
}

bool Snapshots::by_unit(int unit_id, Snapshot* out) const {
  std::lock_guard<std::mutex> lock(m_mu);
  for (const Snapshot& s : m_items) {
    if (s.config.unit_id == unit_id) {
      *out = s;
      return true;
    }
  }
  return false;
}

std::size_t Snapshots::online_count() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return static_cast<std::size_t>(
      std::count_if(m_items.begin(), m_items.end(), [](const Snapshot& s) { return s.online; }));
}

std::map<Result, std::uint64_t> Snapshots::commands() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_commands;
}

std::uint64_t Snapshots::version() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_version;
}

std::uint64_t Snapshots::wait_change(std::uint64_t since, std::chrono::milliseconds limit) const {
  return wait_change(since, limit, [] { return false; });
}

std::uint64_t Snapshots::wait_change(std::uint64_t since, std::chrono::milliseconds limit,
                                     const std::function<bool()>& also) const {
  std::unique_lock<std::mutex> lock(m_mu);
  // also runs with m_mu held, so it must not call back into Snapshots. With since 7, a version of
  // 8 returns at once; a return of 7 means time ran out, also held, or wake_all was called.
  m_cv.wait_for(lock, limit, [&] { return m_woken || m_version > since || also(); });
  return m_version;
}

void Snapshots::poke() const {
  // Taken and let go, so that a waiter between its look and its wait cannot miss this.
  { std::lock_guard<std::mutex> lock(m_mu); }
  m_cv.notify_all();
}

void Snapshots::wake_all() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // wait_change does not clear this, so later waits return at once too.
    m_woken = true;
  }
  m_cv.notify_all();
}

}  // namespace vx::gateway
