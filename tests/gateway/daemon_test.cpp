// The gateway around its workers, where no broker answers: a wedged line reported and its
// worker started anew while the other line runs on; requests routed to their indicator; the
// watchdog's evidence.
#include "gateway/daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connection/result_codes.h"
#include "protocol/weight_text.h"

namespace vx::gateway {
namespace {

using namespace std::chrono_literals;

// The first line made for "stuck" hangs in its first read until released; every other line
// answers at once.
struct Lines {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> made{0};
  std::atomic<int> stuck_made{0};
  std::atomic<bool> stuck_ended{false};
};

class TestLine final : public Line {
 public:
  TestLine(Lines& l, bool hang) : m_l(l), m_hang(hang) {}
  ~TestLine() override {
    if (m_hang) m_l.stuck_ended = true;
  }
  Result open() override { return kOk; }
  void close() override {}
  Result read_weight(std::int32_t, indicator::Reading* out) override {
    if (m_hang) {
      std::unique_lock<std::mutex> lock(m_l.mu);
      m_l.cv.wait(lock, [&] { return m_l.released; });
      return kBadReply;
    }
    std::this_thread::sleep_for(2ms);
    out->text = "D01KW  ;   +12.50 kg\r\n";
    out->parsed = protocol::parse_weight(out->text, &out->value);
    return kOk;
  }
  Json run(std::int32_t, const Request& request) override {
    return failure_reply(request.id, kOk, "");
  }
  std::string describe() const override { return "test line"; }
  long retry_in_ms() const override { return 0; }

 private:
  Lines& m_l;
  bool m_hang;
};

IndicatorConfig at(const std::string& id, const std::string& port) {
  IndicatorConfig c;
  c.id = id;
  c.port = port;
  c.target = serial::resolve_name(port);
  return c;
}

// A gateway named gw whose broker never answers.
Config without_broker(std::vector<IndicatorConfig> indicators) {
  Config config;
  config.name = "gw";
  config.mqtt.host = "127.0.0.1";
  config.mqtt.port = 9;  // discard: nothing listens, the client keeps trying
  config.mqtt.client_id = "vxd-test";
  config.indicators = std::move(indicators);
  return config;
}

TEST(Gateway, AWedgedLineIsReportedAndItsWorkerStartedAgain) {
  Lines lines;
  const Config config = without_broker({at("stuck", "/dev/ttyS30"), at("fine", "/dev/ttyS31")});
  Log log;
  log.set_level(Level::kError);
  {
    Gateway gw(
        config, log,
        [&](const IndicatorConfig& first) -> std::unique_ptr<Line> {
          ++lines.made;
          const bool hang = first.id == "stuck" && lines.stuck_made++ == 0;
          return std::make_unique<TestLine>(lines, hang);
        },
        300ms);
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    std::this_thread::sleep_for(150ms);
    gw.restart_wedged();
    EXPECT_EQ(lines.made, 2) << "nothing is wedged yet";
    std::this_thread::sleep_for(300ms);
    gw.restart_wedged();
    // The new worker makes its line on its own thread.
    for (int i = 0; i < 200 && lines.stuck_made < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(lines.stuck_made, 2) << "the stuck line's worker was started again";
    EXPECT_EQ(lines.made, 3) << "and no other";
    // Its indicator says why, as its error; the other line ran on; the new worker reads, and
    // the indicator is online (the latest of its availability, which is all that waits).
    std::this_thread::sleep_for(100ms);
    bool reported = false;
    bool fine_state = false;
    std::string availability;
    Message m;
    while (gw.outbox().take(&m)) {
      if (m.topic == "vx/gw/stuck/error") {
        reported = reported ||
                   Json::parse(m.payload)["error"].get<std::string>().find(
                       "/dev/ttyS30 is wedged: no exchange ended in 0.3 s") != std::string::npos;
      }
      if (m.topic == "vx/gw/stuck/availability") availability = m.payload;
      fine_state = fine_state || m.topic == "vx/gw/fine/state";
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(fine_state);
    EXPECT_EQ(availability, "online");
    {
      std::lock_guard<std::mutex> lock(lines.mu);
      lines.released = true;
    }
    lines.cv.notify_all();
    // The abandoned thread ends on its own once its exchange returns.
    for (int i = 0; i < 200 && !lines.stuck_ended; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(lines.stuck_ended);
    gw.stop(1500ms);
    EXPECT_TRUE(gw.workers_ended());
  }
}

// A worker restarted while inside its exchange still touches the outbox, the log, the MQTT
// client's epoch and the snapshots: it is counted until it ends, and the teardown waits for
// it (run under AddressSanitizer: nothing of the Gateway is freed under it).
TEST(Gateway, ARestartedWorkerIsWaitedForAtTheStopAndTheTeardown) {
  Lines lines;
  const Config config = without_broker({at("stuck", "/dev/ttyS30")});
  Log log;
  log.set_level(Level::kError);
  std::thread releaser;
  {
    Gateway gw(
        config, log,
        [&](const IndicatorConfig&) -> std::unique_ptr<Line> {
          return std::make_unique<TestLine>(lines, lines.stuck_made++ == 0);
        },
        300ms);
    std::string error;
    ASSERT_TRUE(gw.start(&error)) << error;
    std::this_thread::sleep_for(450ms);
    gw.restart_wedged();
    for (int i = 0; i < 200 && lines.stuck_made < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(lines.stuck_made, 2);
    // The wedged read returns only after the stop's limit, inside the teardown.
    releaser = std::thread([&] {
      std::this_thread::sleep_for(700ms);
      {
        std::lock_guard<std::mutex> lock(lines.mu);
        lines.released = true;
      }
      lines.cv.notify_all();
    });
    gw.stop(400ms);
    EXPECT_FALSE(gw.workers_ended()) << "the restarted worker, still in its read, is counted";
    EXPECT_FALSE(lines.stuck_ended);
  }
  EXPECT_TRUE(lines.stuck_ended) << "the teardown waited for it";
  releaser.join();
}

// A reload stops the lines it drops all at once and waits for them together against one
// deadline (3.5 s), feeding the watchdog meanwhile; those still inside an exchange are kept.
TEST(Gateway, AReloadWaitsForItsWedgedLinesTogetherAndFeedsTheWatchdog) {
  Lines lines;
  const Config config = without_broker({at("one", "/dev/ttyS30"), at("two", "/dev/ttyS31")});
  Log log;
  log.set_level(Level::kError);
  Gateway gw(config, log, [&](const IndicatorConfig&) -> std::unique_ptr<Line> {
    return std::make_unique<TestLine>(lines, true);
  });
  std::atomic<int> fed{0};
  gw.set_waiting_feed([&] { ++fed; });
  std::string error;
  ASSERT_TRUE(gw.start(&error)) << error;
  std::this_thread::sleep_for(100ms);
  Config next = config;
  next.indicators.clear();
  const auto begun = SteadyClock::now();
  gw.reload(next);
  const auto took = SteadyClock::now() - begun;
  EXPECT_LT(took, 5s) << "one wait of 3.5 s, not one each";
  EXPECT_GE(took, 3s);
  EXPECT_GT(fed.load(), 10) << "fed about every 100 ms";
  EXPECT_FALSE(gw.workers_ended()) << "both still in their reads";
  {
    std::lock_guard<std::mutex> lock(lines.mu);
    lines.released = true;
  }
  lines.cv.notify_all();
  gw.stop(1500ms);
  EXPECT_TRUE(gw.workers_ended());
}

// The watchdog's evidence while no broker answers: messages wait, yet a broker away is no
// fault of vxd's, and the loop turns on.
TEST(Gateway, ABrokerAwayIsNoFaultForTheWatchdog) {
  Config config;
  config.name = "gw";
  config.mqtt.host = "127.0.0.1";
  config.mqtt.port = 9;
  config.mqtt.client_id = "vxd-test";
  Log log;
  log.set_level(Level::kError);
  Gateway gw(config, log);
  std::string error;
  ASSERT_TRUE(gw.start(&error)) << error;
  for (int i = 0; i < 8; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gw.mqtt_fault(150ms), "") << "at " << (i + 1) * 100 << " ms";
  }
  EXPECT_GT(gw.mqtt_waiting(), 0u) << "the status waits for the broker";
  gw.stop(500ms);
}

// A fault stops WATCHDOG=1 at once and is told once, by its name, until it ends.
TEST(WatchdogGate, AFaultStopsTheFeedAndTheLogNamesIt) {
  Log log;
  WatchdogGate gate(log, true);
  const std::string stuck =
      "the outbox does not drain: 3 messages wait while the broker is connected, and none left "
      "in 5.0 s";
  struct Tick {
    std::string fault;
    bool fed;
  };
  const Tick ticks[] = {{"", true}, {stuck, false}, {stuck + " (later)", false}, {"", true}};
  testing::internal::CaptureStderr();
  for (const Tick& t : ticks) EXPECT_EQ(gate.feed(t.fault), t.fed) << t.fault;
  const std::string told = testing::internal::GetCapturedStderr();
  // Two lines, whatever the prefix (the journal's priority or "vxd: error: ").
  EXPECT_NE(told.find(stuck + "; the watchdog is no longer fed, so systemd restarts vxd\n"),
            std::string::npos)
      << told;
  EXPECT_NE(told.find("the MQTT loop is healthy again\n"), std::string::npos) << told;
  EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 2) << told;
  WatchdogGate none(log, false);
  EXPECT_FALSE(none.feed("")) << "no watchdog, nothing to feed";
}

}  // namespace
}  // namespace vx::gateway
