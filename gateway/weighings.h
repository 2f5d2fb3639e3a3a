// The books beside the live topics: the records vxd keeps in its journal (a settled reading
// taken as a weighing, a command that changed an indicator), the retained summary that says
// whether a consumer is behind, the records as the MQTT loop delivers them, and the records a
// consumer asks for again. Every face books through here; none writes the journal itself.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/journal.h"
#include "gateway/mqtt.h"
#include "gateway/outbox.h"
#include "gateway/request.h"
#include "gateway/state.h"
#include "gateway/topics.h"

namespace vx::gateway {

inline constexpr std::size_t kMaxWeighingsAsked = 1000;

// A settled reading as a weighing: trigger "request", "auto" or "print"; by the requester.
JournalRecord weighing_record(const std::string& indicator, const indicator::Reading& reading,
                              WallClock::time_point taken, const std::string& trigger,
                              const std::string& by);
// A command that changed an indicator, with its result.
JournalRecord event_record(const std::string& indicator, std::string_view cmd, Result result,
                           const std::string& by, WallClock::time_point at);
// Whether a request changes the indicator (a key, a select, a record written): those are
// kept as events.
bool changes_indicator(Op op);

class Books {
 public:
  Books(Journal& journal, const Topics& topics, Outbox& outbox);

  // Commits the record (its id and hash set), then tells the delivery and puts the summary in
  // the outbox, which rouses the MQTT loop. False with *cause when nothing was stored.
  bool append(JournalRecord* record, std::string* cause);
  // The MQTT loop's feed: the records after an id, and the acknowledgement.
  RecordFeed feed(std::size_t max_inflight, const std::string& gateway);
  // Each is called after every append (the MQTT loop's delivery, the Sparkplug node's); from
  // the appending thread, so each only rouses its own.
  void add_wake(std::function<void()> wake);
  // The retained summary, {"last_id": N, "undelivered": M}.
  Message summary();

  // {"cmd":"weighings","since":ID,"limit":N}: the reply body, with "records".
  Json request(const Json& request);
  // since: the records after it; limit 1..kMaxWeighingsAsked. False with *error otherwise.
  bool since(std::uint64_t after, std::size_t limit, std::vector<JournalRecord>* out);
  // The id of the last record booked; 0 for none.
  std::uint64_t last_id();

 private:
  void publish_summary();

  Journal& m_journal;
  const Topics m_topics;
  Outbox& m_outbox;
  std::mutex m_wakeMu;  // the wakes, added while lines already append
  std::vector<std::function<void()>> m_wakes;
  std::mutex m_mu;  // one summary at a time, so the outbox's latest is the latest
};

}  // namespace vx::gateway
