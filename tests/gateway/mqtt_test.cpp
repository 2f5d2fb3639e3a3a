// vxd's broker side without a broker: which response topics can be published to, the
// broker's name looked up while the loop turns on, and the drain the watchdog watches.
#include "gateway/mqtt.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace vx::gateway {
namespace {

using namespace std::chrono_literals;

struct TopicCase {
  const char* name;
  std::string topic;
  const char* fault;  // a part of the reason; "" when the topic is fine
};

void PrintTo(const TopicCase& c, std::ostream* os) {
  *os << c.name;
}

class PublishTopic : public ::testing::TestWithParam<TopicCase> {};

TEST_P(PublishTopic, RefusedWithItsCause) {
  const std::string fault = publish_topic_fault(GetParam().topic);
  if (*GetParam().fault == '\0') {
    EXPECT_EQ(fault, "");
  } else {
    EXPECT_NE(fault.find(GetParam().fault), std::string::npos) << fault;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PublishTopic,
    ::testing::Values(
        TopicCase{"plain", "reply/plc-7", ""}, TopicCase{"utf8", "antwort/waage-\xc3\xa4", ""},
        TopicCase{"at_the_limit", std::string(1024, 'r'), ""},
        TopicCase{"one_past_the_limit", std::string(1025, 'r'), "longer than 1024 bytes"},
        TopicCase{"empty", "", "empty"}, TopicCase{"single_level_wildcard", "reply/+", "wildcard"},
        TopicCase{"multi_level_wildcard", "reply/#", "wildcard"},
        TopicCase{"wildcard_inside_a_level", "reply/a+b", "wildcard"},
        TopicCase{"nul", std::string("reply/a\0b", 9), "NUL"},
        TopicCase{"bad_utf8", "reply/\xc3", "UTF-8"},
        TopicCase{"overlong_utf8", "reply/\xc0\xaf", "UTF-8"},
        TopicCase{"surrogate", "reply/\xed\xa0\x80", "UTF-8"},
        TopicCase{"control", "reply/\x01", "control"},
        TopicCase{"brokers_own", "$SYS/broker/x", "begins with $"}),
    [](const auto& info) { return std::string(info.param.name); });

// A lookup that hangs until released, counting its calls; shared with the lookup's thread,
// which may outlive the test.
struct Hanging {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

Resolver::Lookup hanging(std::shared_ptr<Hanging> h) {
  return [h](const std::string&, Resolver::Addresses* addresses, std::string* error) {
    std::unique_lock<std::mutex> lock(h->mu);
    ++h->calls;
    h->cv.wait(lock, [&] { return h->released; });
    *addresses = {"127.0.0.1", "::1"};
    *error = "";
    return true;
  };
}

TEST(Resolver, AHangingLookupLeavesTheCallerFreeAndRunsOnce) {
  auto h = std::make_shared<Hanging>();
  Resolver r(hanging(h));
  Resolver::Addresses addresses;
  std::string error;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.poll("broker.plant", &addresses, &error), Resolver::Status::kPending);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(r.pending_for(), 40ms);
  h->release();
  Resolver::Status s = Resolver::Status::kPending;
  for (int i = 0; i < 200 && s == Resolver::Status::kPending; ++i) {
    s = r.poll("broker.plant", &addresses, &error);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s, Resolver::Status::kDone);
  EXPECT_EQ(addresses, (Resolver::Addresses{"127.0.0.1", "::1"}));
  std::lock_guard<std::mutex> lock(h->mu);
  EXPECT_EQ(h->calls, 1) << "one lookup at a time";
}

TEST(Resolver, ANumericHostNeedsNoLookupAndAFailureSaysWhy) {
  int calls = 0;
  Resolver r([&](const std::string&, Resolver::Addresses*, std::string* error) {
    ++calls;
    *error = "no such host";
    return false;
  });
  Resolver::Addresses addresses;
  std::string error;
  EXPECT_EQ(r.poll("::1", &addresses, &error), Resolver::Status::kDone);
  EXPECT_EQ(addresses, Resolver::Addresses{"::1"});
  EXPECT_EQ(r.poll("10.0.0.7", &addresses, &error), Resolver::Status::kDone);
  EXPECT_EQ(addresses, Resolver::Addresses{"10.0.0.7"});
  EXPECT_EQ(calls, 0);
  Resolver::Status s = Resolver::Status::kPending;
  for (int i = 0; i < 200 && s == Resolver::Status::kPending; ++i) {
    s = r.poll("broker.invalid", &addresses, &error);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s, Resolver::Status::kFailed);
  EXPECT_EQ(error, "no such host");
}

TEST(Resolver, TheSystemLookupNamesWhatFails) {
  Resolver::Addresses addresses;
  std::string error;
  EXPECT_TRUE(Resolver::system_lookup("localhost", &addresses, &error)) << error;
  ASSERT_FALSE(addresses.empty());
  for (const std::string& a : addresses) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
  EXPECT_FALSE(Resolver::system_lookup("broker.invalid", &addresses, &error));
  EXPECT_FALSE(error.empty());
}

TEST(MqttClient, TheLoopTurnsOnWhileTheBrokersNameHangsInItsLookup) {
  auto h = std::make_shared<Hanging>();
  MqttConfig c;
  c.host = "broker.plant";
  c.port = 1883;
  c.client_id = "vxd-test";
  c.keepalive_s = 5;
  Outbox outbox;
  Log log;
  log.set_level(Level::kError);
  {
    MqttClient client(c, outbox, log, hanging(h));
    std::string error;
    ASSERT_TRUE(client.start(&error)) << error;
    std::this_thread::sleep_for(100ms);
    const std::uint64_t before = client.turns();
    std::this_thread::sleep_for(400ms);
    EXPECT_GT(client.turns(), before + 3) << "the loop kept turning";
    EXPECT_FALSE(client.connected());
    const SteadyClock::time_point start = SteadyClock::now();
    client.stop(500ms);
    EXPECT_LT(SteadyClock::now() - start, 2s) << "the stop waits for no lookup";
  }
  h->release();  // the lookup's thread ends on its own
}

// The watch, turn by turn: stuck only while messages could go and none leaves.
TEST(DrainWatch, StuckOnlyWhileSendableMessagesWaitAndNoneLeaves) {
  DrainWatch w;
  const SteadyClock::time_point t0 = SteadyClock::now();
  struct Turn {
    int at_ms;
    bool could_send;
    std::uint64_t left;
    int stuck_ms;  // what stuck_for says after the turn
  };
  const Turn turns[] = {
      {0, false, 0, 0},       // nothing waits, or the broker is away
      {100, true, 0, 0},      // waiting and sendable: the watch starts
      {600, true, 0, 500},    // none left: stuck
      {700, true, 3, 0},      // some left: drains
      {800, true, 3, 0},      // starts again
      {1800, true, 3, 1000},  // stuck
      {1900, false, 3, 0},    // the broker went (or the window filled): no fault of vxd's
      {2900, false, 3, 0},
  };
  for (const Turn& t : turns) {
    const SteadyClock::time_point now = t0 + std::chrono::milliseconds(t.at_ms);
    w.note(now, t.could_send, t.left);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(w.stuck_for(now)).count(),
              t.stuck_ms)
        << "at " << t.at_ms << " ms";
  }
}

}  // namespace
}  // namespace vx::gateway
