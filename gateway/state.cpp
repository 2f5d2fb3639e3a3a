/*
 * Poll outcomes enter through on_reading or on_failure and come back as the messages to publish,
 * an empty vector when there is nothing new to tell. Both work on the same online flag, failure
 * count and last published cause, so a good reading closes a run of failures and the next failure
 * is told afresh, even with the same words. Nothing here locks, so calls that change one object
 * must not overlap.
 */
#include "gateway/state.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vx::gateway {

void stamp_age(Message& m, SteadyClock::time_point now) {
  if (!m.taken) return;
  Json j = Json::parse(m.payload, nullptr, false);
  // The parse is told not to throw: a payload that is no JSON object is sent on unchanged.
  if (!j.is_object()) return;
  j["age_ms"] = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(now - *m.taken).count());
  m.payload = indicator::dump(j);
}

IndicatorState::IndicatorState(const IndicatorConfig& config, const Topics& topics, int qos)
    : m_config(config), m_topics(topics), m_qos(qos) {}

bool reading_changed(const indicator::Reading& p, const indicator::Reading& r, double deadband) {
  if (std::memcmp(p.flags, r.flags, sizeof r.flags) != 0 || p.parsed != r.parsed) return true;
  if (!r.parsed) return p.text != r.text;
  // Units come before values: 5 in one unit and 5 in another would otherwise give a delta of 0 and
  // pass as unchanged.
  if (std::strcmp(p.value.unit, r.value.unit) != 0) return true;
  const double delta = std::fabs(p.value.value - r.value.value);
  // With a deadband of 0.5 and 10.0 published, 10.5 stays quiet and 10.6 is told. A delta equal to
  // the deadband is no change.
  return deadband > 0 ? delta > deadband : p.text != r.text;
}

bool IndicatorState::changed(const indicator::Reading& r) const {
  return !m_published || reading_changed(*m_published, r, m_config.deadband);
}

Message IndicatorState::availability(bool online) const {
  Message m;
  m.keep = Keep::kRemembered;
  m.topic = m_topics.availability(m_config.id);
  m.payload = online ? "online" : "offline";
  m.retain = true;
  m.qos = 1;
  return m;
}

Message IndicatorState::offline() const {
  return availability(false);
}

std::vector<Message> IndicatorState::on_reading(const indicator::Reading& reading,
                                                WallClock::time_point wall,
                                                SteadyClock::time_point now, bool force) {
  std::vector<Message> out;
  m_failures = 0;
  m_publishedResult = 0;
  m_publishedError.clear();
  const bool heartbeat =
      m_published && now - m_publishedAt >= std::chrono::seconds(m_config.heartbeat_s);
  // Back online, a consumer gets a fresh state: the retained one may have expired meanwhile.
  if (force || !m_online || heartbeat || changed(reading)) {
    Json j = indicator::reading_json(reading);
    j["time"] = indicator::iso_time(wall);
    j["seq"] = ++m_seq;
    j["age_ms"] = 0;  // stamped when sent
    Message m;
    m.topic = m_topics.state(m_config.id);
    m.payload = indicator::dump(j);
    m.retain = true;
    m.qos = m_qos;
    m.expiry_s = 3 * m_config.heartbeat_s;  // a stale retained state dies
    m.taken = now;
    m_lastState = std::move(j);
    out.push_back(std::move(m));
    // Kept only when a state goes out, so the deadband is measured from what was last told and a
    // slow drift still adds up to a change.
    m_published = reading;
    m_publishedAt = now;
  }
  if (!m_online || !m_announced) {
    m_online = true;
    m_announced = true;
    out.push_back(availability(true));
  }
  return out;
}

std::vector<Message> IndicatorState::on_failure(Result result, const std::string& error,
                                                WallClock::time_point wall, bool lost,
                                                long retry_in_ms) {
  std::vector<Message> out;
  ++m_failures;
  m_lastError = error;
  m_lastResult = result;
  m_lastRetry = retry_in_ms;
  if (result != m_publishedResult || error != m_publishedError) {
    m_publishedResult = result;
    m_publishedError = error;
    Message m;
    m.topic = m_topics.error(m_config.id);
    Json j;
    j["time"] = indicator::iso_time(wall);
    indicator::add_failure(j, result, error);
    j["retry_in_ms"] = retry_in_ms;
    m.payload = indicator::dump(j);
    m.qos = m_qos;
    out.push_back(std::move(m));
  }
  // An indicator that has never answered is told offline too, once: m_announced is still false at
  // its third failure and true from then on.
  if ((lost || m_failures >= kFailuresForOffline) && (m_online || !m_announced)) {
    m_online = false;
    m_announced = true;
    out.push_back(availability(false));
  }
  return out;
}

}  // namespace vx::gateway
