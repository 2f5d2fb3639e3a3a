// The outbox while the broker is away: the latest per topic, every reply, and what a new
// connection publishes again.
#include "gateway/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vx::gateway {
namespace {

// Drives an Outbox by hand, with no broker: messages go in through put, come out through take, and
// the order and payloads that remain are compared. The keep mode decides what a second message on
// the same topic does. kLatest replaces the waiting one, kEach queues behind it, and kRemembered
// can be queued again after it was taken.
Message msg(Keep keep, const std::string& topic, const std::string& payload) {
  Message m;
  m.keep = keep;
  m.topic = topic;
  m.payload = payload;
  return m;
}

// Takes until nothing waits, so each call also leaves the outbox empty for the next step of a
// test.
std::vector<std::string> drain(Outbox& o) {
  std::vector<std::string> out;
  Message m;
  while (o.take(&m)) out.push_back(m.topic + "=" + m.payload);
  return out;
}

TEST(Outbox, LatestPerTopicKeepsItsPlaceRepliesKeepEveryOne) {
  Outbox o;
  int wakes = 0;
  // Counts one wake for each put, including those that only replace a waiting payload.
  o.set_wake([&] { ++wakes; });
  o.put(msg(Keep::kLatest, "a/state", "1"));
  o.put(msg(Keep::kEach, "a/cmd/result", "r1"));
  o.put(msg(Keep::kLatest, "b/state", "1"));
  o.put(msg(Keep::kLatest, "a/state", "2"));
  o.put(msg(Keep::kEach, "a/cmd/result", "r2"));
  o.put(msg(Keep::kLatest, "a/state", "3"));
  EXPECT_EQ(wakes, 6);
  EXPECT_EQ(drain(o), (std::vector<std::string>{"a/state=3", "a/cmd/result=r1", "b/state=1",
                                                "a/cmd/result=r2"}));
  o.put(msg(Keep::kLatest, "a/state", "4"));
  EXPECT_EQ(drain(o), (std::vector<std::string>{"a/state=4"})) << "taken: a new one waits anew";
}

TEST(Outbox, RememberedComeAgainForANewConnectionUntilForgotten) {
  Outbox o;
  o.put(msg(Keep::kRemembered, "gw/status", "online"));
  o.put(msg(Keep::kRemembered, "gw/a/availability", "online"));
  o.put(msg(Keep::kLatest, "gw/a/state", "s"));
  EXPECT_EQ(drain(o).size(), 3u);
  o.put(msg(Keep::kRemembered, "gw/a/availability", "offline"));
  // Emptied first, so that what follows can only come from requeue_remembered.
  drain(o);
  o.requeue_remembered();
  EXPECT_EQ(drain(o), (std::vector<std::string>{"gw/a/availability=offline", "gw/status=online"}))
      << "the latest of each, and no state";
  o.forget("gw/a/availability");
  o.requeue_remembered();
  EXPECT_EQ(drain(o), (std::vector<std::string>{"gw/status=online"}));
}

// A new connection's requeue while a worker announces anew (a discovery message with the
// unit seen at the first reading): the newer message must be the one that waits, never the
// copy the requeue took before it.
TEST(Outbox, ARequeueNeverPutsAnOlderRememberedMessageOverANewerOne) {
  // Both set off together, many times over: the requeue's copy of "0" must not land after "1".
  for (int round = 0; round < 20000; ++round) {
    Outbox o;
    o.put(msg(Keep::kRemembered, "ha/weight/config", "0"));
    std::atomic<int> ready{0};
    std::thread requeue([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      o.requeue_remembered();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    o.put(msg(Keep::kRemembered, "ha/weight/config", "1"));
    requeue.join();
    ASSERT_EQ(drain(o), (std::vector<std::string>{"ha/weight/config=1"})) << "round " << round;
  }
}

TEST(Outbox, PutBackGoesFirstUnlessANewerOneWaits) {
  Outbox o;
  o.put(msg(Keep::kLatest, "x", "old"));
  o.put(msg(Keep::kLatest, "y", "1"));
  Message m;
  ASSERT_TRUE(o.take(&m));
  // The topic has nothing newer waiting, so the old message returns ahead of y.
  o.put_back(m);
  ASSERT_TRUE(o.take(&m));
  EXPECT_EQ(m.payload, "old");
  o.put(msg(Keep::kLatest, "x", "new"));
  // Now "new" waits for x, so the older payload is discarded and "new" keeps its place behind y.
  o.put_back(m);
  EXPECT_EQ(drain(o), (std::vector<std::string>{"y=1", "x=new"}));
}

TEST(Outbox, RepliesBeyondTheLimitDropTheOldest) {
  // The limit of 2 counts the replies only: the waiting state is neither counted nor dropped.
  Outbox o(2);
  o.put(msg(Keep::kLatest, "s", "1"));
  for (const char* r : {"r1", "r2", "r3"}) o.put(msg(Keep::kEach, "res", r));
  EXPECT_EQ(o.dropped(), 1u);
  EXPECT_EQ(drain(o), (std::vector<std::string>{"s=1", "res=r2", "res=r3"}));
}

}  // namespace
}  // namespace vx::gateway
