#include "gateway/worker.h"

#include <algorithm>

#include "connection/result_codes.h"

namespace vx::gateway {

namespace {
// The time a line may fail after its open or its last good reading before it is opened again.
constexpr std::chrono::seconds kSettle{2};
}  // namespace

struct LineWorker::Shared {
  Shared(std::vector<IndicatorConfig> inds, const Topics& t, int q, Outbox& o, const Log& l,
         LineFactory f, const std::atomic<std::uint64_t>& e, PollObserver ob)
      : indicators(std::move(inds)),
        topics(t),
        qos(q),
        outbox(o),
        log(l),
        factory(std::move(f)),
        epoch(e),
        observer(std::move(ob)) {}

  const std::vector<IndicatorConfig> indicators;
  const Topics topics;
  const int qos;
  Outbox& outbox;
  const Log& log;
  const LineFactory factory;
  const std::atomic<std::uint64_t>& epoch;
  const PollObserver observer;
  std::function<void(const IndicatorConfig&, const std::string&)> on_unit;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::deque<Job> jobs;
  std::map<std::string, bool> online;          // by id, as the thread last saw it
  std::map<std::string, std::string> offline;  // by id: the cause, for an answer at once
  std::map<std::string, Result> offline_result;
  std::atomic<std::int64_t> progress_ns{0};

  void touch() {
    progress_ns.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void publish(std::vector<Message> messages) {
    for (Message& m : messages) outbox.put(std::move(m));
  }
  void mirror(const IndicatorState& st, const Poll& poll) {
    if (observer) observer(st, poll);
    std::lock_guard<std::mutex> lock(mu);
    online[st.config().id] = st.online();
    offline[st.config().id] = st.last_error();
    offline_result[st.config().id] = st.last_result();
  }
  // Waits until `until`, a job or stop; false on stop.
  bool wait_until(SteadyClock::time_point until) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_until(lock, until, [&] { return stop || !jobs.empty(); });
    return !stop;
  }
  bool stopping() const {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }
  bool next_job(Job* job) {
    std::lock_guard<std::mutex> lock(mu);
    if (stop || jobs.empty()) return false;
    *job = std::move(jobs.front());
    jobs.pop_front();
    return true;
  }
};

LineWorker::LineWorker(std::vector<IndicatorConfig> indicators, const Topics& topics, int qos,
                       Outbox& outbox, const Log& log, LineFactory factory,
                       const std::atomic<std::uint64_t>& epoch, PollObserver observer)
    : m_indicators(indicators),
      m_shared(std::make_shared<Shared>(std::move(indicators), topics, qos, outbox, log,
                                        std::move(factory), epoch, std::move(observer))) {
  for (const IndicatorConfig& i : m_indicators) {
    m_shared->online[i.id] = false;
    m_shared->offline[i.id] = "the line is not open yet";
    m_shared->offline_result[i.id] = kPortFailed;
  }
  m_shared->touch();
}

LineWorker::~LineWorker() {
  request_stop();
  join_for(std::chrono::milliseconds(3000));
}

void LineWorker::set_unit_observer(
    std::function<void(const IndicatorConfig&, const std::string&)> f) {
  m_shared->on_unit = std::move(f);
}

void LineWorker::start() {
  m_thread = std::thread(&LineWorker::run, m_shared);
}

void LineWorker::request_stop() {
  {
    std::lock_guard<std::mutex> lock(m_shared->mu);
    m_shared->stop = true;
  }
  m_shared->cv.notify_all();
}

bool LineWorker::join_for(std::chrono::milliseconds limit) {
  if (!m_thread.joinable()) return true;
  const SteadyClock::time_point end = SteadyClock::now() + limit;
  // The thread ends by itself once stop is seen; joining is then immediate.
  while (SteadyClock::now() < end && m_shared->progress_ns.load() >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (m_shared->progress_ns.load() < 0) {
    m_thread.join();
    return true;
  }
  m_thread.detach();  // it holds its own share of the state
  return false;
}

void LineWorker::submit(Job job) {
  std::string cause;
  Result result = kOk;
  {
    std::lock_guard<std::mutex> lock(m_shared->mu);
    if (!m_shared->online[job.id]) {
      cause = "the indicator is offline: " + m_shared->offline[job.id];
      result = m_shared->offline_result[job.id];
      if (result == kOk) result = kPortFailed;
    } else if (m_shared->jobs.size() >= kMaxQueuedJobs) {
      cause = "the line has " + std::to_string(kMaxQueuedJobs) +
              " requests waiting; send the next when one is answered";
      result = kPortFailed;
    } else {
      m_shared->jobs.push_back(std::move(job));
    }
  }
  if (!cause.empty()) {
    job.reply(failure_reply(job.request.id, result, cause));
    return;
  }
  m_shared->cv.notify_all();
}

SteadyClock::time_point LineWorker::last_progress() const {
  const std::int64_t ns = m_shared->progress_ns.load();
  return ns < 0 ? SteadyClock::now() : SteadyClock::time_point(SteadyClock::duration(ns));
}

std::vector<Message> LineWorker::offline_messages() const {
  std::vector<Message> out;
  for (const IndicatorConfig& i : m_indicators) {
    out.push_back(IndicatorState(i, m_shared->topics, m_shared->qos).offline());
  }
  return out;
}

void LineWorker::run(std::shared_ptr<Shared> s) {
  std::vector<IndicatorState> states;
  for (const IndicatorConfig& i : s->indicators) states.emplace_back(i, s->topics, s->qos);
  std::vector<SteadyClock::time_point> due(states.size(), SteadyClock::now());
  std::vector<std::uint64_t> seen(states.size(), s->epoch.load());
  std::vector<std::string> units(states.size());
  const auto state_of = [&](const std::string& id) -> std::size_t {
    for (std::size_t k = 0; k < states.size(); ++k) {
      if (states[k].config().id == id) return k;
    }
    return 0;
  };
  const auto refuse_jobs = [&](const std::string& why) {
    Job job;
    while (s->next_job(&job)) {
      job.reply(failure_reply(job.request.id, kPortFailed, "the indicator is offline: " + why));
    }
  };
  const auto run_jobs = [&](Line& line) {
    Job job;
    while (s->next_job(&job)) {
      const IndicatorConfig& c = states[state_of(job.id)].config();
      job.reply(line.run(c.address, job.request));
      s->touch();
    }
  };

  std::unique_ptr<Line> line = s->factory(s->indicators.front());
  for (const IndicatorConfig& c : s->indicators) line->set_framing(c.address, !c.gap_reads);
  int backoff_ms = 100;
  bool open = false;
  SteadyClock::time_point answered{};  // the open or the last good reading, the later
  while (!s->stopping()) {
    if (!open) {
      const Result r = line->open();
      s->touch();
      if (r != kOk) {
        const std::string why = line->describe();
        for (IndicatorState& st : states) {
          s->publish(st.on_failure(r, why, WallClock::now(), true));
          Poll poll;
          poll.result = r;
          poll.exchanged = false;
          s->mirror(st, poll);
        }
        s->log.debug("line " + s->indicators.front().line() + ": " + why + "; again in " +
                     std::to_string(backoff_ms) + " ms");
        refuse_jobs(why);
        if (!s->wait_until(SteadyClock::now() + std::chrono::milliseconds(backoff_ms))) break;
        refuse_jobs(why);
        backoff_ms = std::min(backoff_ms * 2, 5000);
        continue;
      }
      open = true;
      answered = SteadyClock::now();
    }
    for (std::size_t k = 0; k < states.size() && !s->stopping(); ++k) {
      run_jobs(*line);
      const SteadyClock::time_point now = SteadyClock::now();
      if (now < due[k]) continue;
      IndicatorState& st = states[k];
      const IndicatorConfig& c = st.config();
      due[k] = now + std::chrono::milliseconds(c.poll_ms);
      indicator::Reading reading;
      const Result r = line->read_weight(c.address, &reading);
      Poll poll;
      poll.result = r;
      poll.exchange = SteadyClock::now() - now;
      poll.reading = r == kOk ? &reading : nullptr;
      poll.line_discarded = line->discarded_bytes();
      const WallClock::time_point wall = WallClock::now();
      if (r == kOk) {
        backoff_ms = 100;
        answered = SteadyClock::now();
        const std::uint64_t epoch = s->epoch.load();
        s->publish(st.on_reading(reading, wall, SteadyClock::now(), epoch != seen[k]));
        seen[k] = epoch;
        if (reading.parsed && s->on_unit && units[k] != reading.value.unit) {
          units[k] = reading.value.unit;
          s->on_unit(c, units[k]);
        }
      } else {
        const bool was_online = st.online();
        s->publish(st.on_failure(r, line->describe(), wall, false));
        if (was_online && !st.online()) s->log.warning(c.id + " is offline: " + st.last_error());
      }
      s->mirror(st, poll);
      s->touch();
    }
    run_jobs(*line);
    // No indicator of the line answered its last three polls, for longer than a device
    // server takes to settle after an open: the line is opened again, after the backoff, as a
    // line that was unplugged or whose device server restarted comes back under its name.
    if (SteadyClock::now() - answered >= kSettle &&
        std::all_of(states.begin(), states.end(), [](const IndicatorState& st) {
          return st.failures() >= kFailuresForOffline;
        })) {
      s->log.debug("line " + s->indicators.front().line() + ": no indicator answers (" +
                   states.front().last_error() + "); opening it again in " +
                   std::to_string(backoff_ms) + " ms");
      line->close();
      open = false;
      if (!s->wait_until(SteadyClock::now() + std::chrono::milliseconds(backoff_ms))) break;
      backoff_ms = std::min(backoff_ms * 2, 5000);
      continue;
    }
    const SteadyClock::time_point next = *std::min_element(due.begin(), due.end());
    if (next > SteadyClock::now() && !s->wait_until(next)) break;
  }
  // The jobs still queued are answered: the line is closing.
  std::deque<Job> left;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    left.swap(s->jobs);
  }
  for (Job& job : left) {
    job.reply(failure_reply(job.request.id, kPortFailed, "vxd is stopping; the line is closed"));
  }
  line.reset();
  s->progress_ns.store(-1);  // ended
}

}  // namespace vx::gateway
