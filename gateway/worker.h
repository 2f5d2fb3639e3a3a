// One worker thread per line. It polls every indicator of its line in turn, each at its own
// pace, and runs one queued command between two polls (the polls keeping at least half of the
// line's time), so a command never interleaves with an exchange, a flood of commands never
// silences the polls, and no line ever waits on another.
// A lost line is the indicator layer's to bring back: the worker sleeps until its next
// attempt is due.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/line.h"
#include "gateway/log.h"
#include "gateway/outbox.h"
#include "gateway/request.h"
#include "gateway/state.h"
#include "gateway/topics.h"
#include "gateway/weighings.h"

namespace vx::gateway {

struct Job {
  std::string id;  // the indicator
  Request request;
  std::function<void(const Json& body)> reply;  // called on the worker's thread
  // When the requester stops waiting: past it the job is answered kExpired and never sent.
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  // Face, requester, indicator and request: a job with the key of one queued or running
  // joins it (its reply comes with the first's), so a retry is not sent twice. Empty: none.
  std::string key;
  std::string by;   // who asked, as a record names them
  std::string cmd;  // the request as given, for its event
};

inline constexpr std::size_t kMaxQueuedJobs = 64;

// What one poll of an indicator gave, for the listeners beside MQTT: called on the worker's
// thread after the state took it. reading: null on a failure; exchanged: false when the line
// could not be opened and nothing was asked.
struct Poll {
  Result result = 0;
  const indicator::Reading* reading = nullptr;
  SteadyClock::duration exchange{};
  bool exchanged = true;
  long long line_discarded = 0;  // bytes the line has thrown away before frames so far
};
using PollObserver = std::function<void(const IndicatorState& state, const Poll& poll)>;

class LineWorker {
 public:
  // indicators: those of one line, in the order they are polled. epoch: bumped by the MQTT
  // loop at every new connection, so each indicator publishes its state again.
  LineWorker(std::vector<IndicatorConfig> indicators, const Topics& topics, int qos, Outbox& outbox,
             const Log& log, LineFactory factory, const std::atomic<std::uint64_t>& epoch,
             PollObserver observer = {});
  // Stops the thread and waits for it, however long its exchange takes.
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Before start: called on the worker's thread with the unit of an indicator's readings,
  // first and whenever it changes (Home Assistant's sensor announces it).
  void set_unit_observer(std::function<void(const IndicatorConfig&, const std::string&)> f);
  // Before start: the seq each indicator's states go on from (a line started again by a
  // reload or as wedged), by id; those not named start from 0.
  void resume_seqs(const std::map<std::string, std::uint64_t>& seqs);
  // Before start: where weighings are booked (null: captures are refused), and who hears of
  // each one booked (on the worker's thread).
  void set_books(Books* books, std::function<void(const JournalRecord&)> on_weighing);
  void start();
  void request_stop();
  // Waits for the thread up to `limit`; true when it ended (and was joined). A thread still
  // inside an exchange runs on: its owner keeps it, with what it touches, until it ends.
  bool join_for(std::chrono::milliseconds limit);
  bool ended() const;

  // Queues job for a turn of the line, or joins it to one of its key; answers it at once when
  // its indicator is offline, its deadline has passed or the queue is full (kBusy).
  void submit(Job job);

  const std::vector<IndicatorConfig>& indicators() const { return m_indicators; }
  // When the worker last finished a step (an exchange, an open, a wait): a line stuck longer
  // than any exchange takes is wedged.
  SteadyClock::time_point last_progress() const;
  // The seq of each indicator's last state published, by id; final once stopped.
  std::map<std::string, std::uint64_t> seqs() const;
  // The offline availability of each of its indicators.
  std::vector<Message> offline_messages() const;

 private:
  struct Shared;  // what the thread and the callers share; the thread keeps it alive
  static void run(std::shared_ptr<Shared> s);

  std::vector<IndicatorConfig> m_indicators;
  std::shared_ptr<Shared> m_shared;
  std::thread m_thread;
};

}  // namespace vx::gateway
