#include "gateway/worker.h"

#include <algorithm>
#include <cstdio>

#include "connection/result_codes.h"
#include "indicator/capture.h"

namespace vx::gateway {

namespace {
Json busy_reply(const Json& id) {
  return failure_reply(id, kBusy,
                       "busy: the line has " + std::to_string(kMaxQueuedJobs) +
                           " requests waiting; send the next when one is answered");
}
Json expired_reply(const Json& id) {
  return failure_reply(id, kExpired,
                       "expired: its requester's deadline passed while it waited for the line; "
                       "nothing was sent");
}

// A job as it waits or runs, with the replies of the retries that joined it.
struct Queued {
  Job job;
  std::vector<std::function<void(const Json& body)>> joined;
  void answer(const Json& body) {
    job.reply(body);
    for (const auto& r : joined) r(body);
  }
};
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
  Books* books = nullptr;
  std::function<void(const JournalRecord&)> on_weighing;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::deque<std::shared_ptr<Queued>> jobs;
  std::shared_ptr<Queued> running;                 // taken from jobs, on the line now
  std::vector<std::shared_ptr<Queued>> capturing;  // captures taken from jobs, on the polls
  std::map<std::string, bool> online;              // by id, as the thread last saw it
  std::map<std::string, std::string> offline;      // by id: the cause, for an answer at once
  std::map<std::string, Result> offline_result;
  std::map<std::string, std::uint64_t> seqs;  // by id: the seq of its last state published
  // Steady clock ticks of the last step, or -1 once run has ended; join_for and last_progress test
  // the sign.
  std::atomic<std::int64_t> progress_ns{0};

  void touch() {
    progress_ns.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Nothing once stopped: a worker left inside an exchange (wedged, or reloaded away) must not
  // speak for indicators that a new worker serves or that were removed.
  // st: the state whose messages they are, whose seq is then the last one published.
  void publish(std::vector<Message> messages, const IndicatorState* st = nullptr) {
    std::lock_guard<std::mutex> lock(mu);  // so that none goes out after the stop's offline
    if (stop) return;
    for (Message& m : messages) outbox.put(std::move(m));
    if (st != nullptr) seqs[st->config().id] = st->seq();
  }
  void mirror(const IndicatorState& st, const Poll& poll) {
    if (stopping()) return;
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
  // The next job to run, now the one running; null when none waits. One past its deadline is
  // answered kExpired here and skipped.
  std::shared_ptr<Queued> next_job() {
    while (true) {
      std::shared_ptr<Queued> q;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (stop || jobs.empty()) return nullptr;
        q = std::move(jobs.front());
        jobs.pop_front();
        if (SteadyClock::now() < q->job.deadline) {
          running = q;
          return q;
        }
      }
      q->answer(expired_reply(q->job.request.id));
    }
  }
  // The captures queued for the line, taken out: they wait on the polls, not on a turn. A
  // retry joins one while it waits, as it joins a job.
  std::vector<std::shared_ptr<Queued>> take_captures() {
    std::vector<std::shared_ptr<Queued>> out;
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = jobs.begin(); it != jobs.end();) {
      if ((*it)->job.request.op == Op::kCapture) {
        capturing.push_back(*it);
        out.push_back(std::move(*it));
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // A job taken by next_job that waits on the polls instead: no longer running, capturing.
  void to_capturing(const std::shared_ptr<Queued>& q) {
    std::lock_guard<std::mutex> lock(mu);
    running.reset();
    capturing.push_back(q);
  }
  // A capture answered: none can join it from now on.
  void captured(const std::shared_ptr<Queued>& q, const Json& body) {
    {
      std::lock_guard<std::mutex> lock(mu);
      capturing.erase(std::remove(capturing.begin(), capturing.end(), q), capturing.end());
    }
    q->answer(body);
  }
  // The job that ran is done: its replies, and those that joined it meanwhile.
  void finish(const std::shared_ptr<Queued>& q, const Json& body) {
    {
      std::lock_guard<std::mutex> lock(mu);
      running.reset();
    }
    q->answer(body);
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
  if (m_thread.joinable()) m_thread.join();
}

void LineWorker::set_unit_observer(
    std::function<void(const IndicatorConfig&, const std::string&)> f) {
  m_shared->on_unit = std::move(f);
}

void LineWorker::resume_seqs(const std::map<std::string, std::uint64_t>& seqs) {
  std::lock_guard<std::mutex> lock(m_shared->mu);
  for (const IndicatorConfig& i : m_indicators) {
    if (const auto it = seqs.find(i.id); it != seqs.end()) m_shared->seqs[i.id] = it->second;
  }
}

std::map<std::string, std::uint64_t> LineWorker::seqs() const {
  std::lock_guard<std::mutex> lock(m_shared->mu);
  return m_shared->seqs;
}

void LineWorker::set_books(Books* books, std::function<void(const JournalRecord&)> on_weighing) {
  m_shared->books = books;
  m_shared->on_weighing = std::move(on_weighing);
}

void LineWorker::start() {
  // run is static and gets its own shared_ptr, so it never touches this object, which may be gone
  // before the thread ends.
  m_thread = std::thread(&LineWorker::run, m_shared);
}

void LineWorker::request_stop() {
  {
    std::lock_guard<std::mutex> lock(m_shared->mu);
    m_shared->stop = true;
  }
  m_shared->cv.notify_all();
}

bool LineWorker::ended() const {
  return !m_thread.joinable() || m_shared->progress_ns.load() < 0;
}

bool LineWorker::join_for(std::chrono::milliseconds limit) {
  if (!m_thread.joinable()) return true;
  const SteadyClock::time_point end = SteadyClock::now() + limit;
  // The thread ends by itself once stop is seen; joining is then immediate.
  while (SteadyClock::now() < end && m_shared->progress_ns.load() >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (m_shared->progress_ns.load() >= 0) return false;
  m_thread.join();
  return true;
}

void LineWorker::submit(Job job) {
  std::string cause;
  Result result = kOk;
  {
    std::lock_guard<std::mutex> lock(m_shared->mu);
    const bool late = SteadyClock::now() >= job.deadline;
    const auto same = [&](const std::shared_ptr<Queued>& q) {
      return q && !job.key.empty() && q->job.key == job.key && q->job.id == job.id;
    };
    std::shared_ptr<Queued> first;
    if (same(m_shared->running)) first = m_shared->running;
    for (const auto& q : m_shared->capturing) {
      if (!first && same(q)) first = q;
    }
    for (const auto& q : m_shared->jobs) {
      if (!first && same(q)) first = q;
    }
    if (late) {
      result = kExpired;
    } else if (!m_shared->online[job.id]) {
      cause = "the indicator is offline: " + m_shared->offline[job.id];
      result = m_shared->offline_result[job.id];
      if (result == kOk) result = kPortFailed;
    } else if (m_shared->stop) {
      result = kPortFailed;
      cause = "vxd is stopping; the line is closed";
    } else if (first) {
      // A retry: answered with the first, which now waits as long as the latest requester.
      first->joined.push_back(std::move(job.reply));
      first->job.deadline = std::max(first->job.deadline, job.deadline);
      return;
    } else if (m_shared->jobs.size() >= kMaxQueuedJobs) {
      result = kBusy;
    } else {
      m_shared->jobs.push_back(std::make_shared<Queued>(Queued{std::move(job), {}}));
    }
  }
  if (result == kExpired) {
    job.reply(expired_reply(job.request.id));
  } else if (result == kBusy) {
    job.reply(busy_reply(job.request.id));
  } else if (result != kOk) {
    job.reply(failure_reply(job.request.id, result, cause));
  } else {
    m_shared->cv.notify_all();
  }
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
  for (const IndicatorConfig& i : s->indicators) {
    states.emplace_back(i, s->topics, s->qos);
    std::lock_guard<std::mutex> lock(s->mu);
    states.back().resume_seq(s->seqs[i.id]);
  }
  std::vector<SteadyClock::time_point> due(states.size(), SteadyClock::now());
  std::vector<std::uint64_t> seen(states.size(), s->epoch.load());
  std::vector<std::string> units(states.size());
  // When each went offline, as logged; zero while online (or never logged offline).
  std::vector<SteadyClock::time_point> offline_since(states.size());
  const auto state_of = [&](const std::string& id) -> std::size_t {
    for (std::size_t k = 0; k < states.size(); ++k) {
      if (states[k].config().id == id) return k;
    }
    return 0;
  };
  // Captures waiting for a settled reading, each until its time-out: a request's (q set) or
  // one after a print key (q null). Only a poll that began after the capture counts.
  struct Pending {
    std::size_t k;
    std::shared_ptr<Queued> q;
    std::string trigger;
    std::string by;
    SteadyClock::time_point asked;
    SteadyClock::time_point until;  // its time-out, or its requester's deadline when sooner
    bool deadline = false;          // until is the requester's deadline
  };
  std::vector<Pending> pending;
  std::vector<indicator::Settle> settles(states.size());
  std::vector<indicator::LoadCapture> loads;
  for (const IndicatorState& st : states) loads.emplace_back(st.config().capture_threshold);
  const auto answer = [&](Pending& p, const Json& body) {
    if (p.q) {
      s->captured(p.q, body);
    } else if (body.value("result", 0) != kOk) {
      s->log.warning(states[p.k].config().id +
                     ": no weighing after print-result: " + body.value("error", ""));
    }
  };
  const auto request_id = [](const Pending& p) { return p.q ? p.q->job.request.id : Json(); };
  // Books a settled reading; the reply of the capture that asked for it.
  const auto book = [&](std::size_t k, const indicator::Reading& reading, WallClock::time_point at,
                        const Pending* p, const std::string& trigger) {
    const IndicatorConfig& c = states[k].config();
    JournalRecord record =
        weighing_record(c.id, reading, at, trigger, p != nullptr ? p->by : std::string());
    std::string cause = "no journal is open";
    if (s->books == nullptr || !s->books->append(&record, &cause)) {
      s->log.warning(c.id + ": a " + trigger + " weighing was not stored: " + cause);
      return failure_reply(p != nullptr ? request_id(*p) : Json(), kNotStored,
                           "the weighing was not stored: " + cause);
    }
    if (s->on_weighing) s->on_weighing(record);
    Json body;
    body["weighing"] = Json::parse(to_json(record));
    body["result"] = kOk;
    if (p != nullptr && !request_id(*p).is_null()) body["id"] = request_id(*p);
    return body;
  };
  const auto capture_for = [&](std::size_t k, std::shared_ptr<Queued> q, const std::string& trigger,
                               const std::string& by) {
    const IndicatorConfig& c = states[k].config();
    const SteadyClock::time_point now = SteadyClock::now();
    Pending p{k,  std::move(q), trigger,
              by, now,          now + std::chrono::milliseconds(c.capture_timeout_ms)};
    if (p.q && p.q->job.deadline < p.until) {
      p.until = p.q->job.deadline;
      p.deadline = true;
    }
    if (c.capture == IndicatorConfig::Capture::kOff && trigger == "request") {
      answer(p,
             failure_reply(request_id(p), indicator::kBadArgument,
                           "captures are off for " + c.id +
                               ": set capture = \"request\" (or \"auto\") in its [[indicator]]"));
      return;
    }
    pending.push_back(std::move(p));
  };
  const auto take_captures = [&] {
    for (auto& q : s->take_captures()) {
      const std::string by = q->job.by;
      const std::size_t k = state_of(q->job.id);
      capture_for(k, std::move(q), "request", by);
    }
  };
  // After poll k: the captures it settles, refuses or leaves waiting.
  const auto serve_captures = [&](std::size_t k, Result r, const indicator::Reading& reading,
                                  bool settled, SteadyClock::time_point began,
                                  WallClock::time_point at, const std::string& why) {
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->k != k || it->asked > began) {
        ++it;
        continue;
      }
      const indicator::Range range = indicator::range_of(reading);
      if (r != kOk) {
        answer(*it, failure_reply(request_id(*it), r, why));
      } else if (range != indicator::Range::kIn) {
        answer(*it, failure_reply(request_id(*it), kOutOfRange, indicator::range_words(range)));
      } else if (settled) {
        answer(*it, book(k, reading, at, &*it, it->trigger));
      } else {
        ++it;
        continue;
      }
      it = pending.erase(it);
    }
  };
  const auto expire_captures = [&] {
    const SteadyClock::time_point now = SteadyClock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (now < it->until) {
        ++it;
        continue;
      }
      char within[32];
      std::snprintf(within, sizeof within, "%g s",
                    states[it->k].config().capture_timeout_ms / 1000.0);
      answer(*it, it->deadline
                      ? failure_reply(request_id(*it), kExpired,
                                      "expired: its requester's deadline passed before the "
                                      "weight settled; nothing was taken")
                      : failure_reply(request_id(*it), indicator::kNotStable,
                                      std::string("the weight did not settle within ") + within +
                                          "; nothing was taken"));
      it = pending.erase(it);
    }
  };
  const auto refuse_jobs = [&](const std::string& why) {
    while (std::shared_ptr<Queued> q = s->next_job()) {
      s->finish(q,
                failure_reply(q->job.request.id, kPortFailed, "the indicator is offline: " + why));
    }
  };
  // One job per turn, between two polls, and none while the polls are owed line time: what
  // the jobs took while a poll waited is given back to the polls before the next job, so the
  // polls keep at least half of the line however long the jobs are. Jobs while no poll is due
  // cost the polls nothing.
  SteadyClock::duration owed{};
  const auto run_job = [&](Line& line) {
    const SteadyClock::time_point now = SteadyClock::now();
    const bool poll_due = *std::min_element(due.begin(), due.end()) <= now;
    if (poll_due && owed > SteadyClock::duration::zero()) return;
    if (std::shared_ptr<Queued> q = s->next_job()) {
      const std::size_t k = state_of(q->job.id);
      if (q->job.request.op == Op::kCapture) {  // came after take_captures: the polls take it
        s->to_capturing(q);
        const std::string by = q->job.by;
        capture_for(k, std::move(q), "request", by);
        return;
      }
      const IndicatorConfig& c = states[k].config();
      const Json body = line.run(c.address, q->job.request);
      const Job& job = q->job;
      // A command that changed the indicator is booked as an event, with its result, before
      // its reply goes: every face's commands run here, once each, retries joined.
      if (s->books != nullptr && changes_indicator(job.request.op)) {
        JournalRecord event =
            event_record(c.id, job.cmd, body.value("result", 0), job.by, WallClock::now());
        std::string cause;
        if (!s->books->append(&event, &cause)) {
          s->log.warning(c.id + ": an event was not stored: " + cause);
        }
      }
      const bool print = job.request.op == Op::kKey &&
                         job.request.key->key == indicator::Key::kPrintResult &&
                         body.value("result", 0) == kOk;
      if (print && c.capture_on_print) capture_for(k, nullptr, "print", job.by);
      s->finish(q, body);
      if (poll_due) owed += SteadyClock::now() - now;
      s->touch();
    }
  };

  std::unique_ptr<Line> line = s->factory(s->indicators.front());
  for (const IndicatorConfig& c : s->indicators) line->set_framing(c.address, !c.gap_reads);
  int backoff_ms = 100;
  bool open = false;
  while (!s->stopping()) {
    // A line that never opened is tried again with a backoff; once open, a lost line is the
    // line's own to bring back.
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
    }
    SteadyClock::time_point away_until{};  // the line's next attempt, when a poll found it lost
    for (std::size_t k = 0; k < states.size() && !s->stopping(); ++k) {
      take_captures();
      expire_captures();
      run_job(*line);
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
      owed = std::max(SteadyClock::duration::zero(), owed - poll.exchange);
      poll.reading = r == kOk ? &reading : nullptr;
      poll.line_discarded = line->discarded_bytes();
      const WallClock::time_point wall = WallClock::now();
      bool settled = false;
      if (r == kOk) {
        settled = settles[k].feed(reading);
      } else {
        settles[k].reset();
      }
      serve_captures(k, r, reading, settled, now, wall, r == kOk ? "" : line->describe());
      if (r == kOk && c.capture == IndicatorConfig::Capture::kAuto &&
          loads[k].feed(reading, settled)) {
        book(k, reading, wall, nullptr, "auto");
      }
      if (r == kOk) {
        const std::uint64_t epoch = s->epoch.load();
        s->publish(st.on_reading(reading, wall, SteadyClock::now(), epoch != seen[k]), &st);
        seen[k] = epoch;
        if (offline_since[k] != SteadyClock::time_point{}) {
          const auto away = std::chrono::duration_cast<std::chrono::milliseconds>(
              SteadyClock::now() - offline_since[k]);
          offline_since[k] = {};
          s->log.info(c.id + " is online again after " +
                      std::to_string((away.count() + 500) / 1000) + " s");
        }
        if (reading.parsed && s->on_unit && units[k] != reading.value.unit) {
          units[k] = reading.value.unit;
          s->on_unit(c, units[k]);
        }
      } else {
        const bool was_online = st.online();
        const long retry_ms = line->retry_in_ms();
        if (retry_ms > 0) away_until = SteadyClock::now() + std::chrono::milliseconds(retry_ms);
        s->publish(st.on_failure(r, line->describe(), wall, false, retry_ms));
        if (was_online && !st.online()) {
          s->log.warning(c.id + " is offline: " + st.last_error());
          offline_since[k] = SteadyClock::now();
        }
      }
      s->mirror(st, poll);
      s->touch();
    }
    // A lost line costs nothing while it waits: no indicator is polled before the line's next
    // attempt, and each attempt is one failed poll of each.
    if (away_until != SteadyClock::time_point{}) {
      for (auto& d : due) d = std::max(d, away_until);
    }
    SteadyClock::time_point next = *std::min_element(due.begin(), due.end());
    for (const Pending& p : pending) next = std::min(next, p.until);
    if (next > SteadyClock::now() && !s->wait_until(next)) break;
  }
  // The jobs still queued, and the captures waiting, are answered: the line is closing.
  for (Pending& p : pending) {
    answer(p, failure_reply(request_id(p), kPortFailed, "vxd is stopping; the line is closed"));
  }
  std::deque<std::shared_ptr<Queued>> left;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    left.swap(s->jobs);
  }
  for (auto& q : left) {
    q->answer(failure_reply(q->job.request.id, kPortFailed, "vxd is stopping; the line is closed"));
  }
  line.reset();
  s->progress_ns.store(-1);  // ended
}

}  // namespace vx::gateway
