/*
 * Builds journal records from readings and commands, commits them, and serves them to the MQTT
 * loop and to consumers that ask again. An append reaches the journal first, then the wakes, then
 * the outbox as a fresh summary, so whoever is roused finds the record already stored. The feed
 * reads records after an id, and its acknowledgement marks them delivered and republishes the
 * summary. Requests only read the journal.
 */
#include "gateway/weighings.h"

#include <algorithm>

#include "connection/result_codes.h"

namespace vx::gateway {

JournalRecord weighing_record(const std::string& indicator, const indicator::Reading& reading,
                              WallClock::time_point taken, const std::string& trigger,
                              const std::string& by) {
  JournalRecord r;
  r.kind = "weighing";
  r.indicator = indicator;
  r.time = indicator::iso_time(taken);
  r.weight = reading.text;
  // An unparsed reading is still recorded, with its raw text but no value, unit or sign set here.
  if (reading.parsed) {
    r.value = reading.value.value;
    r.unit = reading.value.unit;
    if (reading.value.sign != 0) r.sign = std::string(1, reading.value.sign);
  }
  // The flags set, by name, in the order of the status byte: "gross stable".
  for (int i = 0; i < indicator::kFlagCount; ++i) {
    if (reading.flags[i])
      r.flags += (r.flags.empty() ? "" : " ") + std::string(indicator::kFlagNames[i]);
  }
  r.trigger = trigger;
  r.by = by;
  return r;
}

JournalRecord event_record(const std::string& indicator, std::string_view cmd, Result result,
                           const std::string& by, WallClock::time_point at) {
  JournalRecord r;
  r.kind = "event";
  r.indicator = indicator;
  r.time = indicator::iso_time(at);
  r.by = by;
  r.cmd = std::string(cmd);
  r.result = result;
  return r;
}

bool changes_indicator(Op op) {
  return op == Op::kKey || op == Op::kSelect || op == Op::kBatchingSet || op == Op::kSystemSet;
}

Books::Books(Journal& journal, const Topics& topics, Outbox& outbox)
    : m_journal(journal), m_topics(topics), m_outbox(outbox) {}

bool Books::append(JournalRecord* record, std::string* cause) {
  if (!m_journal.append(record, cause)) return false;
  // The delivery told first: the summary's put rouses the MQTT loop, which then finds it.
  {
    // Held while the wakes run, so a wake must not call append or add_wake: the mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(m_wakeMu);
    for (const auto& wake : m_wakes) wake();
  }
  publish_summary();
  return true;
}

void Books::add_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(m_wakeMu);
  m_wakes.push_back(std::move(wake));
}

std::uint64_t Books::last_id() {
  return m_journal.summary().last_id;
}

Message Books::summary() {
  const JournalSummary s = m_journal.summary();
  Message m;
  m.keep = Keep::kRemembered;
  m.topic = m_topics.weighings();
  m.payload = indicator::dump(Json{{"last_id", s.last_id}, {"undelivered", s.undelivered}});
  m.retain = true;
  m.qos = 1;
  return m;
}

void Books::publish_summary() {
  // Covers both the read and the put: otherwise a thread that read last_id 7 could put after one
  // that read 8, and the stale 7 would stay retained.
  std::lock_guard<std::mutex> lock(m_mu);
  m_outbox.put(summary());
}

RecordFeed Books::feed(std::size_t max_inflight, const std::string& gateway) {
  RecordFeed f;
  f.max_inflight = max_inflight;
  f.gateway = gateway;
  // Both callbacks hold this, so the Books must outlive the feed. An after of 0 starts from the
  // undelivered records; any other id continues behind it.
  f.after = [this](std::uint64_t after, std::size_t n) {
    const std::vector<JournalRecord> records =
        after == 0 ? m_journal.undelivered(n) : m_journal.since(after, n);
    std::vector<RecordMessage> out;
    out.reserve(records.size());
    for (const JournalRecord& r : records) {
      out.push_back({r.id, m_topics.record(r.indicator, r.kind), to_json(r)});
    }
    return out;
  };
  f.delivered = [this](std::uint64_t through) {
    m_journal.mark_delivered(through);
    publish_summary();
  };
  return f;
}

bool Books::since(std::uint64_t after, std::size_t limit, std::vector<JournalRecord>* out) {
  if (limit == 0 || limit > kMaxWeighingsAsked) return false;
  *out = m_journal.since(after, limit);
  return true;
}

Json Books::request(const Json& request) {
  const Json id = request.contains("id") ? request["id"] : Json();
  std::uint64_t after = 0;
  std::size_t limit = 100;
  if (const auto s = request.find("since"); s != request.end()) {
    if (!s->is_number_unsigned()) {
      return failure_reply(id, indicator::kBadArgument,
                           "\"since\" is the id of the last record you have, 0 or more");
    }
    after = s->get<std::uint64_t>();
  }
  if (const auto l = request.find("limit"); l != request.end()) {
    // The type is tested first because get throws on a string; 1000 passes, 0, 1001 and 5.0 are
    // refused.
    if (!l->is_number_unsigned() || l->get<std::uint64_t>() == 0 ||
        l->get<std::uint64_t>() > kMaxWeighingsAsked) {
      return failure_reply(id, indicator::kBadArgument,
                           "\"limit\" is 1 to " + std::to_string(kMaxWeighingsAsked));
    }
    limit = l->get<std::size_t>();
  }
  Json records = Json::array();
  for (const JournalRecord& r : m_journal.since(after, limit)) {
    // to_json yields text, parsed again so that each record nests as an object, not a quoted
    // string.
    records.push_back(Json::parse(to_json(r)));
  }
  Json body;
  body["records"] = std::move(records);
  // The journal's newest id, which can lie beyond the records returned when limit cut them short
  // or one was appended meanwhile; the next since must come from the last record received.
  body["last_id"] = m_journal.summary().last_id;
  body["result"] = kOk;
  if (!id.is_null()) body["id"] = id;
  return body;
}

}  // namespace vx::gateway
