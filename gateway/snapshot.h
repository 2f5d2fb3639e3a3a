// What the listeners beside MQTT read: per indicator, its last reading and state, whether it
// is online, and the counters of its polls (good and failed, failures by result code, the
// exchange times); per gateway, the commands by result. The line workers write it after each
// poll; the Modbus server, the HTTP API, the event stream and the metrics read copies of it.
// A change a page shows (a new state, online or offline, failing or not) bumps a version that
// a reader can wait on.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/journal.h"
#include "gateway/state.h"
#include "gateway/worker.h"

namespace vx::gateway {

// Exchange times, in seconds: the upper bounds of the histogram's buckets (the last, +Inf, is
// implied).
inline constexpr std::array<double, 10> kExchangeBounds = {0.005, 0.01, 0.02, 0.05, 0.1,
                                                           0.2,   0.5,  1.0,  2.0,  5.0};

struct Histogram {
  std::array<std::uint64_t, kExchangeBounds.size() + 1> buckets{};  // not cumulative
  double sum = 0;
  std::uint64_t count = 0;
  void add(double seconds);
};

struct Snapshot {
  IndicatorConfig config;
  std::optional<indicator::Reading> reading;  // the last good one
  Json state;                                 // the last state published; null before
  std::uint64_t seq = 0;
  bool online = false;
  bool last_failed = false;  // the last poll or open failed
  Result last_result = 0;
  std::string last_error;
  long retry_in_ms = 0;  // a lost line: until its next attempt, as of the last poll
  std::uint64_t polls_ok = 0;
  std::uint64_t polls_failed = 0;
  std::map<Result, std::uint64_t> failures;
  Histogram exchange;
  WallClock::time_point last_success_wall{};
  SteadyClock::time_point last_success{};
  SteadyClock::time_point last_poll{};
  SteadyClock::duration cycle{};  // between its last two polls
  std::uint16_t updates = 0;      // one more at every good reading; wraps
  Result last_command = 0;        // the result of its last command
  long long line_discarded = 0;   // bytes its line threw away before frames, left from replies
  // Its last weighing since vxd started: id 0 before the first.
  std::uint64_t weighing_id = 0;
  double weighing_value = 0;
  std::int64_t weighing_time_s = 0;  // seconds since 1970
};

class Snapshots {
 public:
  // The indicators served: new ones start empty, kept ones keep their counters, removed ones go.
  void set_indicators(const std::vector<IndicatorConfig>& indicators);

  void on_poll(const IndicatorState& state, const Poll& poll);
  void on_command(const std::string& id, Result result);
  void on_weighing(const JournalRecord& record);

  std::vector<Snapshot> all() const;
  bool get(const std::string& id, Snapshot* out) const;
  bool by_unit(int unit_id, Snapshot* out) const;
  std::size_t online_count() const;
  std::map<Result, std::uint64_t> commands() const;

  std::uint64_t version() const;
  // Waits up to `limit` for a version past `since`, or for wake_all; the version then.
  std::uint64_t wait_change(std::uint64_t since, std::chrono::milliseconds limit) const;
  // The same, and ends early too once `also` holds (read under the lock): a waiter that has
  // more than the snapshots to wait for. Whoever makes it hold calls poke.
  std::uint64_t wait_change(std::uint64_t since, std::chrono::milliseconds limit,
                            const std::function<bool()>& also) const;
  // Rouses every wait to look at its `also` again; no new version.
  void poke() const;
  // Ends every wait at once, and every later one (the listeners are stopping).
  void wake_all();

 private:
  mutable std::mutex m_mu;
  mutable std::condition_variable m_cv;
  std::vector<Snapshot> m_items;  // in the order of the file
  std::map<Result, std::uint64_t> m_commands;
  std::uint64_t m_version = 0;
  bool m_woken = false;
};

}  // namespace vx::gateway
