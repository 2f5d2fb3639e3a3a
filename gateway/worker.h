// One worker thread per line. It polls every indicator of its line in turn, each at its own
// pace, and runs the commands queued for the line before the next poll, so a command never
// interleaves with an exchange and no line ever waits on another.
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

namespace vx::gateway {

struct Job {
  std::string id;  // the indicator
  Request request;
  std::function<void(const Json& body)> reply;  // called on the worker's thread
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
  ~LineWorker();
  LineWorker(const LineWorker&) = delete;
  LineWorker& operator=(const LineWorker&) = delete;

  // Before start: called on the worker's thread with the unit of an indicator's readings,
  // first and whenever it changes (Home Assistant's sensor announces it).
  void set_unit_observer(std::function<void(const IndicatorConfig&, const std::string&)> f);
  void start();
  void request_stop();
  // Waits for the thread up to `limit`; a thread still inside an exchange then is left to end
  // on its own. True when it ended in time.
  bool join_for(std::chrono::milliseconds limit);

  // Queues job for the next turn of the line; answers it at once when its indicator is
  // offline or the queue is full.
  void submit(Job job);

  const std::vector<IndicatorConfig>& indicators() const { return m_indicators; }
  // When the worker last finished a step (an exchange, an open, a wait): a line stuck longer
  // than any exchange takes is wedged.
  SteadyClock::time_point last_progress() const;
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
