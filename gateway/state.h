// One indicator's view as the broker holds it: when a reading is worth a new state (a value
// beyond the deadband, any flag, the heartbeat), when the indicator is online, and the
// messages that say so. Pure logic with the time passed in, so the rules are tested without a
// line or a broker.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/outbox.h"
#include "gateway/topics.h"
#include "indicator/indicator.h"
#include "indicator/json.h"

namespace vx::gateway {

using indicator::Json;
using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

inline constexpr int kFailuresForOffline = 3;

// A state's "age_ms" set to the age of its reading at `now`, the moment it is sent: a state
// that waited for the broker says how old it is. Other messages are left as they are.
void stamp_age(Message& m, SteadyClock::time_point now);

// Whether `now` differs from the reading published `before` enough to be told: any flag, a
// parse or a unit, and the value beyond the deadband (with none, any change of the text).
bool reading_changed(const indicator::Reading& before, const indicator::Reading& now,
                     double deadband);

class IndicatorState {
 public:
  IndicatorState(const IndicatorConfig& config, const Topics& topics, int qos);

  // The messages a good reading taken at `wall` / `now` gives: a state when it changed beyond
  // the deadband, when the heartbeat is due, when `force` (a new connection) or when it comes
  // back; online at the first good reading after being offline.
  std::vector<Message> on_reading(const indicator::Reading& reading, WallClock::time_point wall,
                                  SteadyClock::time_point now, bool force);
  // A failed poll or open: the error when its cause (result and words) is new, offline after
  // three in a row, or at once when `lost` (the line could not be opened). retry_in_ms: a lost
  // line's countdown to its next attempt, a field of the error apart from its words, so that
  // the countdown alone never makes an error new.
  std::vector<Message> on_failure(Result result, const std::string& error,
                                  WallClock::time_point wall, bool lost, long retry_in_ms = 0);
  // The gateway goes away or the indicator is removed.
  Message offline() const;

  bool online() const { return m_online; }
  // Failed polls in a row since the last good one.
  int failures() const { return m_failures; }
  const std::string& last_error() const { return m_lastError; }
  Result last_result() const { return m_lastResult; }
  // The last failure's countdown to a lost line's next attempt; 0 when none.
  long last_retry_in_ms() const { return m_lastRetry; }
  std::uint64_t seq() const { return m_seq; }
  // Before the first reading: the states go on from seq, as those of a line started again.
  void resume_seq(std::uint64_t seq) { m_seq = seq; }
  // The last state published, as published; null before the first.
  const Json& last_state() const { return m_lastState; }
  const IndicatorConfig& config() const { return m_config; }

 private:
  bool changed(const indicator::Reading& r) const;
  Message availability(bool online) const;

  IndicatorConfig m_config;
  Topics m_topics;
  int m_qos;
  bool m_online = false;
  bool m_announced = false;  // availability published at least once
  int m_failures = 0;
  std::string m_lastError;
  Result m_lastResult = 0;
  long m_lastRetry = 0;
  // The cause of this run of failures already published; result 0: none yet.
  Result m_publishedResult = 0;
  std::string m_publishedError;
  std::optional<indicator::Reading> m_published;
  SteadyClock::time_point m_publishedAt{};
  std::uint64_t m_seq = 0;
  Json m_lastState;
};

}  // namespace vx::gateway
