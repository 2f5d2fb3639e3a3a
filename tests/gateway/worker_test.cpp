// A line worker over a line of the test's own: commands between exchanges, never inside one;
// the addresses in turn; a line that will not open; a lost line's attempts; offline answers
// at once; a flood of jobs; deadlines and retries; the stop. Run under ThreadSanitizer too.
#include "gateway/worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/result_codes.h"
#include "gateway/request.h"
#include "protocol/weight_text.h"

namespace vx::gateway {
namespace {

using namespace std::chrono_literals;

// What the line saw, in order, and whether two calls ever overlapped.
struct Script {
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> open_failures{0};  // opens to refuse before one succeeds
  std::atomic<bool> weight_fails{false};
  std::atomic<int> weight_failures{0};  // reads to fail before they answer
  std::atomic<int> exchange_ms{2};
  std::atomic<int> command_ms{-1};  // a command's time on the line; -1: exchange_ms
  std::atomic<long> retry_ms{0};    // a lost line: its countdown, and each read fails at once
  std::atomic<bool> stable{false};  // the stable flag of each reading

  void record(const std::string& call) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    const int ms =
        call.rfind("cmd", 0) == 0 && command_ms >= 0 ? command_ms.load() : exchange_ms.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(call);
    }
    inside.fetch_sub(1);
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }
};

class ScriptedLine final : public Line {
 public:
  explicit ScriptedLine(Script& s) : m_s(s) {}
  Result open() override {
    m_s.record("open");
    if (m_s.open_failures.load() > 0) {
      m_s.open_failures.fetch_sub(1);
      return kPortFailed;
    }
    return kOk;
  }
  void close() override { m_s.record("close"); }
  Result read_weight(std::int32_t address, indicator::Reading* out) override {
    m_s.record("weight " + std::to_string(address));
    if (m_s.weight_fails) return kBadReply;
    if (m_s.weight_failures.load() > 0) {
      m_s.weight_failures.fetch_sub(1);
      return kBadReply;
    }
    out->text = "D01KW  ;   +12.50 kg\r\n";
    out->parsed = protocol::parse_weight(out->text, &out->value);
    out->flags[static_cast<int>(indicator::Flag::kStable)] = m_s.stable.load();
    return kOk;
  }
  Json run(std::int32_t address, const Request& request) override {
    m_s.record("cmd " + std::to_string(address) + " " + request.id.dump());
    return failure_reply(request.id, kOk, "");
  }
  std::string describe() const override { return "scripted failure"; }
  long retry_in_ms() const override { return m_s.retry_ms.load(); }
  void set_framing(std::int32_t address, bool framed) override {
    m_s.record("framing " + std::to_string(address) + (framed ? " framed" : " gap"));
  }

 private:
  Script& m_s;
};

IndicatorConfig indicator_at(const std::string& id, std::int32_t address, int poll_ms) {
  IndicatorConfig c;
  c.id = id;
  c.port = "/dev/ttyS9";
  c.target = serial::resolve_name(c.port);
  c.address = address;
  c.poll_ms = poll_ms;
  return c;
}

// The replies a job's callback received.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;
  // The callback keeps a pointer to this object and runs on the thread that answers the job, so a
  // Replies must outlive its jobs.
  std::function<void(const Json&)> sink() {
    return [this](const Json& j) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(j);
      cv.notify_all();
    };
  }
  // Replies that came before the call count too, since the predicate is tested first. Tests then
  // read got without the lock, which holds as long as no further reply is due.
  bool wait(std::size_t n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return got.size() >= n; });
  }
};

class Worker : public ::testing::Test {
 protected:
  std::unique_ptr<LineWorker> make(std::vector<IndicatorConfig> inds) {
    return std::make_unique<LineWorker>(
        std::move(inds), Topics("vx", "gw"), 1, outbox, log,
        [this](const IndicatorConfig&) { return std::make_unique<ScriptedLine>(script); }, epoch);
  }
  // Waits until the line has seen `count` calls matching `pred`.
  bool wait_calls(std::size_t count, const std::string& prefix, std::chrono::milliseconds limit) {
    const auto end = SteadyClock::now() + limit;
    do {
      std::size_t n = 0;
      for (const auto& c : script.snapshot()) n += c.rfind(prefix, 0) == 0;
      if (n >= count) return true;
      std::this_thread::sleep_for(5ms);
    } while (SteadyClock::now() < end);
    return false;
  }
  Job job(const std::string& id, int n, Replies& r) {
    Request req;
    req.op = Op::kWeight;
    req.id = n;
    Job j;
    j.id = id;
    j.request = req;
    j.reply = r.sink();
    return j;
  }
  Script script;
  Outbox outbox;
  Log log;
  std::atomic<std::uint64_t> epoch{0};
};

TEST_F(Worker, AddressesInTurnCommandsBetweenExchangesNeverInside) {
  // A poll_ms of 0 leaves no idle time between polls, so the commands have to fit in between
  // exchanges.
  auto w = make({indicator_at("a", 1, 0), indicator_at("b", 2, 0)});
  w->start();
  ASSERT_TRUE(wait_calls(4, "weight", 2s));
  Replies replies;
  for (int n = 0; n < 20; ++n) w->submit(job(n % 2 ? "b" : "a", n, replies));
  ASSERT_TRUE(replies.wait(20));
  w->request_stop();
  // The log is read after the join, when no call can still add to it.
  EXPECT_TRUE(w->join_for(2s));
  EXPECT_FALSE(script.overlapped) << "a command ran inside an exchange";
  const auto calls = script.snapshot();
  // Polls alternate between the two addresses.
  std::vector<std::string> polls;
  for (const auto& c : calls) {
    if (c.rfind("weight", 0) == 0) polls.push_back(c);
  }
  // Commands were filtered out above, so one that ran between two polls does not disturb the
  // alternation.
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_NE(polls[i], polls[i - 1]) << i;
  // Each request went to its indicator's address, in the order sent.
  int next = 0;
  for (const auto& c : calls) {
    if (c.rfind("cmd", 0) != 0) continue;
    EXPECT_EQ(c, "cmd " + std::to_string(next % 2 ? 2 : 1) + " " + std::to_string(next));
    ++next;
  }
  // Without this count the loop above would pass with no command run at all.
  EXPECT_EQ(next, 20);
}

// Each indicator's framing reaches the line before it is opened: a line shared by indicators
// that read otherwise reads each as its own configuration says.
TEST_F(Worker, EachIndicatorsFramingGoesToTheLine) {
  IndicatorConfig b = indicator_at("b", 2, 0);
  b.gap_reads = true;
  auto w = make({indicator_at("a", 1, 0), b});
  w->start();
  ASSERT_TRUE(wait_calls(1, "open", 2s));
  w->request_stop();
  EXPECT_TRUE(w->join_for(2s));
  const auto calls = script.snapshot();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "framing 1 framed");
  EXPECT_EQ(calls[1], "framing 2 gap");
  EXPECT_EQ(calls[2], "open");
}

TEST_F(Worker, OfflineIndicatorAnswersAtOnceAndComesBackWhenTheLineOpens) {
  script.open_failures = 3;
  auto w = make({indicator_at("a", 1, 20)});
  Replies replies;
  w->start();
  ASSERT_TRUE(wait_calls(1, "open", 1s));
  w->submit(job("a", 1, replies));
  // The three backoffs add up to 700 ms, so a reply held until the line opened would miss this
  // limit.
  ASSERT_TRUE(replies.wait(1, 500ms));
  EXPECT_NE(replies.got[0]["error"].get<std::string>().find("offline"), std::string::npos)
      << replies.got[0].dump();
  EXPECT_EQ(replies.got[0]["id"], 1);
  // Backoff 100, 200, 400 ms, then open: polls begin.
  ASSERT_TRUE(wait_calls(1, "weight", 3s));
  EXPECT_TRUE(wait_calls(4, "open", 0ms)) << "three refused, then the one that opened";
  const auto until = SteadyClock::now() + 2s;
  Message m;
  bool online = false;
  while (!online && SteadyClock::now() < until) {
    // Once seen, online stays true while the rest of the outbox is emptied.
    while (outbox.take(&m))
      online = online || (m.topic == "vx/gw/a/availability" && m.payload == "online");
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(online);
  w->submit(job("a", 2, replies));
  ASSERT_TRUE(replies.wait(2));
  EXPECT_EQ(replies.got[1]["result"], 0) << replies.got[1].dump();
}

TEST_F(Worker, ThreeFailedPollsMakeItOfflineAndTheStopAnswersWhatWaits) {
  auto w = make({indicator_at("a", 1, 0)});
  w->start();
  // Good reads come first, so the indicator has been online and its going offline is a change.
  ASSERT_TRUE(wait_calls(2, "weight", 2s));
  script.weight_fails = true;
  const auto until = SteadyClock::now() + 2s;
  std::vector<std::string> seen;
  Message m;
  while (SteadyClock::now() < until &&
         std::find(seen.begin(), seen.end(), "vx/gw/a/availability=offline") == seen.end()) {
    // An error's payload is replaced by "e": what matters is that one was published, not its
    // wording.
    while (outbox.take(&m))
      seen.push_back(m.topic + "=" +
                     (m.topic.find("error") != std::string::npos ? "e" : m.payload));
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_NE(std::find(seen.begin(), seen.end(), "vx/gw/a/availability=offline"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "vx/gw/a/error=e"), seen.end());
  // Requests that wait when the stop comes are answered, not dropped.
  script.weight_fails = false;
  script.exchange_ms = 300;
  Replies replies;
  // The stop is asked for before the job is submitted, so the job cannot be served as in normal
  // running.
  w->request_stop();
  w->submit(job("a", 9, replies));
  EXPECT_TRUE(w->join_for(2s));
  ASSERT_TRUE(replies.wait(1, 100ms));
  // value() falls back to an empty text when the reply has no error, so that case fails the check
  // instead of throwing.
  EXPECT_NE(replies.got[0].value("error", "").find("offline"), std::string::npos)
      << replies.got[0].dump();
  const auto offline = w->offline_messages();
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].payload, "offline");
  EXPECT_TRUE(offline[0].retain);
}

// A lost line is the line's own to bring back: the worker sleeps until the line's next
// attempt (each attempt one failed poll) and still takes jobs meanwhile; the countdown is a
// field of the error, so that a new countdown alone is no new error.
TEST_F(Worker, ALostLineIsPolledOnlyAtItsAttemptsAndJobsRunMeanwhile) {
  auto w = make({indicator_at("a", 1, 0), indicator_at("b", 2, 0)});
  w->start();
  ASSERT_TRUE(wait_calls(2, "weight", 2s));
  script.retry_ms = 300;
  script.weight_fails = true;
  const auto lost = script.snapshot().size();
  std::this_thread::sleep_for(50ms);
  Replies replies;
  w->submit(job("a", 1, replies));  // still online: one failure so far
  ASSERT_TRUE(replies.wait(1, 150ms)) << "a job waits for no attempt of the line";
  std::this_thread::sleep_for(1s);
  std::size_t polls = 0;
  const auto calls = script.snapshot();
  for (std::size_t i = lost; i < calls.size(); ++i) polls += calls[i].rfind("weight", 0) == 0;
  // About 1.05 s / 300 ms attempts, each one poll of each indicator; a spinning worker makes
  // thousands.
  EXPECT_GE(polls, 4u);
  EXPECT_LE(polls, 12u);
  int errors = 0;
  Message m;
  while (outbox.take(&m)) {
    if (m.topic != "vx/gw/a/error") continue;
    ++errors;
    const Json j = Json::parse(m.payload);
    EXPECT_EQ(j["retry_in_ms"], 300) << m.payload;
    EXPECT_EQ(j["error"], "scripted failure") << m.payload;
  }
  EXPECT_EQ(errors, 1) << "one cause, one error";
  w->request_stop();
  EXPECT_TRUE(w->join_for(1s)) << "the wait for an attempt ends at the stop";
}

// Under a flood of requests the polls keep their turn: one job between two polls, and jobs
// longer than a poll wait until the polls had as much of the line; what does not fit the
// queue is answered busy at once.
TEST_F(Worker, AFloodOfJobsLeavesThePollsHalfTheLineAndAFullQueueIsBusy) {
  const struct { int command_ms; } cases[] = {{2}, {40}};
  for (const auto& c : cases) {
    SCOPED_TRACE("a command of " + std::to_string(c.command_ms) + " ms, a poll of 2 ms");
    script.command_ms = c.command_ms;
    auto w = make({indicator_at("a", 1, 0)});
    w->start();
    ASSERT_TRUE(wait_calls(2, "weight", 2s));
    Replies replies;
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      for (int n = 0; flooding; ++n) {
        w->submit(job("a", n, replies));
        if (n % 50 == 0) std::this_thread::sleep_for(1ms);
      }
    });
    std::this_thread::sleep_for(100ms);
    const auto from = script.snapshot().size();
    std::this_thread::sleep_for(800ms);
    const auto calls = script.snapshot();
    flooding = false;
    flood.join();
    w.reset();  // its queued jobs answered before the replies go
    std::size_t polls = 0, cmds = 0;
    for (std::size_t i = from; i < calls.size(); ++i) {
      polls += calls[i].rfind("weight", 0) == 0;
      cmds += calls[i].rfind("cmd", 0) == 0;
    }
    EXPECT_GT(cmds, 5u) << "the jobs ran";
    const double poll_time = 2.0 * static_cast<double>(polls);
    const double job_time = static_cast<double>(c.command_ms) * static_cast<double>(cmds);
    EXPECT_GE(poll_time, 0.4 * (poll_time + job_time)) << polls << " polls, " << cmds << " jobs";
    std::lock_guard<std::mutex> lock(replies.mu);
    const auto busy = std::count_if(replies.got.begin(), replies.got.end(),
                                    [](const Json& j) { return j["result"] == kBusy; });
    EXPECT_GT(busy, 0);
    for (const Json& j : replies.got) {
      if (j["result"] == kBusy) {
        EXPECT_EQ(j["error"].get<std::string>().rfind("busy: the line has 64 requests waiting", 0),
                  0u)
            << j.dump();
      }
    }
  }
}

// A job carries its requester's deadline: past it, it is answered expired and never sent. A
// retry of the same request by the same requester joins the first, queued or running.
TEST_F(Worker, AJobPastItsDeadlineIsNeverSentAndARetryJoinsTheFirst) {
  auto w = make({indicator_at("a", 1, 0)});
  w->start();
  ASSERT_TRUE(wait_calls(2, "weight", 2s));
  script.exchange_ms = 300;  // a slow line
  Replies first, retry, late, gone;
  const auto keyed = [&](int n, Replies& r, std::chrono::milliseconds within, std::string key) {
    Job j = job("a", n, r);
    j.deadline = SteadyClock::now() + within;
    j.key = std::move(key);
    return j;
  };
  w->submit(keyed(1, first, 5s, "modbus 10.0.0.7\na\nstart"));
  w->submit(keyed(2, late, 100ms, ""));  // waits behind a poll and the first
  w->submit(keyed(3, gone, -1ms, ""));
  ASSERT_TRUE(gone.wait(1, 50ms)) << "a job already past its deadline is answered at once";
  EXPECT_EQ(gone.got[0]["result"], kExpired);
  std::this_thread::sleep_for(150ms);  // the first waits behind a poll, or runs
  w->submit(keyed(1, retry, 5s, "modbus 10.0.0.7\na\nstart"));
  ASSERT_TRUE(first.wait(1));
  ASSERT_TRUE(retry.wait(1, 100ms)) << "the retry is answered with the first";
  EXPECT_EQ(retry.got[0], first.got[0]);
  ASSERT_TRUE(late.wait(1, 2s));
  EXPECT_EQ(late.got[0]["result"], kExpired) << late.got[0].dump();
  EXPECT_EQ(late.got[0]["id"], 2);
  std::this_thread::sleep_for(400ms);
  std::size_t sent = 0;
  for (const auto& c : script.snapshot()) sent += c.rfind("cmd", 0) == 0;
  EXPECT_EQ(sent, 1u) << "the first once; the retry joined; the expired never";
  w->request_stop();
  EXPECT_TRUE(w->join_for(2s));
}

TEST_F(Worker, ANewConnectionMakesEachIndicatorPublishItsStateAgain) {
  auto w = make({indicator_at("a", 1, 5)});
  w->start();
  // Counts for the whole window instead of stopping at the first state, so a duplicate shows. It
  // also empties the outbox, which leaves the next call only newer messages.
  const auto states = [&](std::chrono::milliseconds within) {
    int n = 0;
    const auto until = SteadyClock::now() + within;
    Message m;
    while (SteadyClock::now() < until) {
      while (outbox.take(&m)) n += m.topic == "vx/gw/a/state";
      std::this_thread::sleep_for(5ms);
    }
    return n;
  };
  EXPECT_EQ(states(300ms), 1) << "the first reading; the rest are unchanged";
  epoch.fetch_add(1);
  EXPECT_EQ(states(300ms), 1) << "again once for the new connection";
}

}  // namespace
}  // namespace vx::gateway

namespace vx::gateway {
namespace {

// A capture waits on the polls, never as a turn of the line, and takes only a reading whose
// poll began after it: the poll under way when it came may have read the weight before it.
TEST_F(Worker, ACaptureTakesOnlyAPollBegunAfterItAndNeverTheLinesTurn) {
  char dir[] = "/tmp/vxd_capture_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string db = std::string(dir) + "/journal.db";
  JournalOpenError refused;
  std::unique_ptr<Journal> journal = Journal::open(db, &refused);
  ASSERT_TRUE(journal) << refused.message;
  Books books(*journal, Topics("vx", "gw"), outbox);
  script.exchange_ms = 40;
  script.stable = true;
  IndicatorConfig a = indicator_at("a", 1, 0);
  a.capture = IndicatorConfig::Capture::kRequest;
  a.capture_timeout_ms = 600;
  auto w = make({a});
  std::vector<std::uint64_t> booked;
  w->set_books(&books, [&](const JournalRecord& r) { booked.push_back(r.id); });
  w->start();
  ASSERT_TRUE(wait_calls(3, "weight", 2s));
  Replies replies;
  for (int n = 0; n < 4; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * n));  // lands anywhere in a poll
    Job j = job("a", n, replies);
    j.request.op = Op::kCapture;
    j.by = "test";
    const SteadyClock::time_point asked = SteadyClock::now();
    w->submit(std::move(j));
    ASSERT_TRUE(replies.wait(n + 1));
    EXPECT_GE(SteadyClock::now() - asked, 40ms) << "a poll begun before the capture was taken";
    EXPECT_EQ(replies.got[n]["result"], kOk) << replies.got[n].dump();
    EXPECT_EQ(replies.got[n]["weighing"]["by"], "test");
  }
  // A weight that never settles: answered at the time-out, nothing booked.
  script.stable = false;
  Job j = job("a", 9, replies);
  j.request.op = Op::kCapture;
  w->submit(std::move(j));
  ASSERT_TRUE(replies.wait(5));
  EXPECT_EQ(replies.got[4]["result"], indicator::kNotStable);
  w->request_stop();
  EXPECT_TRUE(w->join_for(2s));
  EXPECT_EQ(booked, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  for (const auto& c : script.snapshot()) EXPECT_NE(c.rfind("cmd", 0), 0u) << c;
  journal.reset();
  for (const char* f : {"", "-wal", "-shm"}) unlink((db + f).c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace vx::gateway
