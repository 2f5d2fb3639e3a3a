// A line worker over a line of the test's own: commands between exchanges, never inside one;
// the addresses in turn; a line that will not open; offline answers at once; the stop. Run
// under ThreadSanitizer too.
#include "gateway/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/result_codes.h"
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

  void record(const std::string& call) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(exchange_ms.load()));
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
    return kOk;
  }
  Json run(std::int32_t address, const Request& request) override {
    m_s.record("cmd " + std::to_string(address) + " " + request.id.dump());
    return failure_reply(request.id, kOk, "");
  }
  std::string describe() const override { return "scripted failure"; }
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
  std::function<void(const Json&)> sink() {
    return [this](const Json& j) {
      std::lock_guard<std::mutex> lock(mu);
      got.push_back(j);
      cv.notify_all();
    };
  }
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
    return Job{id, req, r.sink()};
  }
  Script script;
  Outbox outbox;
  Log log;
  std::atomic<std::uint64_t> epoch{0};
};

TEST_F(Worker, AddressesInTurnCommandsBetweenExchangesNeverInside) {
  auto w = make({indicator_at("a", 1, 0), indicator_at("b", 2, 0)});
  w->start();
  ASSERT_TRUE(wait_calls(4, "weight", 2s));
  Replies replies;
  for (int n = 0; n < 20; ++n) w->submit(job(n % 2 ? "b" : "a", n, replies));
  ASSERT_TRUE(replies.wait(20));
  w->request_stop();
  EXPECT_TRUE(w->join_for(2s));
  EXPECT_FALSE(script.overlapped) << "a command ran inside an exchange";
  const auto calls = script.snapshot();
  // Polls alternate between the two addresses.
  std::vector<std::string> polls;
  for (const auto& c : calls) {
    if (c.rfind("weight", 0) == 0) polls.push_back(c);
  }
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_NE(polls[i], polls[i - 1]) << i;
  // Each request went to its indicator's address, in the order sent.
  int next = 0;
  for (const auto& c : calls) {
    if (c.rfind("cmd", 0) != 0) continue;
    EXPECT_EQ(c, "cmd " + std::to_string(next % 2 ? 2 : 1) + " " + std::to_string(next));
    ++next;
  }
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
  ASSERT_TRUE(wait_calls(2, "weight", 2s));
  script.weight_fails = true;
  const auto until = SteadyClock::now() + 2s;
  std::vector<std::string> seen;
  Message m;
  while (SteadyClock::now() < until &&
         std::find(seen.begin(), seen.end(), "vx/gw/a/availability=offline") == seen.end()) {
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
  w->request_stop();
  w->submit(job("a", 9, replies));
  EXPECT_TRUE(w->join_for(2s));
  ASSERT_TRUE(replies.wait(1, 100ms));
  EXPECT_NE(replies.got[0].value("error", "").find("offline"), std::string::npos)
      << replies.got[0].dump();
  const auto offline = w->offline_messages();
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0].payload, "offline");
  EXPECT_TRUE(offline[0].retain);
}

// A line that settles after its open (a device server's first replies go astray) is kept; one
// that keeps failing is opened again, but not before it failed for the settling time.
TEST_F(Worker, ALineIsOpenedAgainOnlyAfterItFailedForItsSettlingTime) {
  script.weight_failures = 8;
  auto w = make({indicator_at("a", 1, 20)});
  w->start();
  ASSERT_TRUE(wait_calls(12, "weight", 3s));
  EXPECT_FALSE(wait_calls(1, "close", 0ms)) << "it settled: never closed";
  script.weight_fails = true;
  const auto failing = SteadyClock::now();
  ASSERT_TRUE(wait_calls(1, "close", 5s));
  EXPECT_GE(SteadyClock::now() - failing, 1900ms) << "closed before the settling time";
  ASSERT_TRUE(wait_calls(2, "open", 1s)) << "and opened again after the backoff";
}

TEST_F(Worker, ANewConnectionMakesEachIndicatorPublishItsStateAgain) {
  auto w = make({indicator_at("a", 1, 5)});
  w->start();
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
