// When a reading becomes a state, and when an indicator is online: the deadband, the flags,
// the heartbeat, three failures, a lost line.
#include "gateway/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/weight_text.h"

namespace vx::gateway {
namespace {

// A reading as the indicator layer gives it for the reply with `field` and `status`.
indicator::Reading reading(const char* field, unsigned char status = 0x3B) {
  // Assembles the whole reply line and gives it to the real parser, so a field without digits
  // turns into an unparsed reading just as it would on the line.
  std::string reply = "D01KW  ";
  reply += static_cast<char>(status);
  reply += ' ';
  reply += field;
  reply += "\r\n";
  indicator::Reading r;
  r.text = reply;
  r.parsed = protocol::parse_weight(reply, &r.value);
  // The status bits are inverted: a flag is on when its bit is 0. The default 0x3B has bits 2 and
  // 6 clear, gross and stable; 0x7B sets bit 6, so stable goes off.
  for (int i = 0; i < indicator::kFlagCount; ++i) r.flags[i] = (status & (1u << i)) == 0;
  return r;
}

// Availability topics also show their payload, because online and offline share one topic and the
// name alone would not tell them apart.
std::vector<std::string> topics_of(const std::vector<Message>& ms) {
  std::vector<std::string> t;
  for (const Message& m : ms)
    t.push_back(m.topic + (m.topic.find("avail") != std::string::npos ? "=" + m.payload : ""));
  return t;
}

IndicatorConfig config(double deadband = 0, int heartbeat_s = 30) {
  IndicatorConfig c;
  c.id = "a";
  c.deadband = deadband;
  c.heartbeat_s = heartbeat_s;
  return c;
}

// With the indicator "a" these give topics such as vx/gw/a/state.
const Topics kTopics("vx", "gw");

TEST(State, PublishedOnChangeBeyondTheDeadbandAndOnEveryFlag) {
  // The distance is measured from the last published value and not from the last reading. 10.6 is
  // only 0.2 from the 10.4 before it, but 0.6 from the published 10.0. Measured from each last
  // reading, a slow drift would go unreported. Flags, the unit and texts without a number have no
  // deadband.
  const struct {
    const char* field;
    unsigned char status;
    bool published;
  } kSteps[] = {
      {"   +10.0 kg", 0x3B, true},                                // the first
      {"   +10.0 kg", 0x3B, false},                               // the same
      {"   +10.4 kg", 0x3B, false},                               // within 0.5
      {"   +10.6 kg", 0x3B, true},                                // beyond 0.5 from 10.0
      {"   +10.6 kg", 0x7B, true},                                // stable went off
      {"   +10.6 kg", 0x7B, false}, {"   +10.6 lb", 0x7B, true},  // the unit
      {" --------  ", 0x7B, true},                                // no value any more
      {" ========  ", 0x7B, true},                                // another text without a value
  };
  IndicatorState st(config(0.5), kTopics, 1);
  // Every step happens at the same instant, so no heartbeat can publish a step that should stay
  // quiet.
  const SteadyClock::time_point t0{};
  int n = 0;
  for (const auto& s : kSteps) {
    const auto out = st.on_reading(reading(s.field, s.status), WallClock::now(), t0, false);
    // A state comes first in the list, and other messages may follow it, as availability does on
    // the first reading.
    const bool state = !out.empty() && out.front().topic == "vx/gw/a/state";
    EXPECT_EQ(state, s.published) << "step " << n << ": " << s.field;
    ++n;
  }
}

TEST(State, WithoutDeadbandAnyChangeOfTheTextIsPublished) {
  IndicatorState st(config(0), kTopics, 1);
  const SteadyClock::time_point t0{};
  st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0, false);
  // One message only: the indicator is already online, so availability is not repeated.
  EXPECT_EQ(st.on_reading(reading("   +10.1 kg"), WallClock::now(), t0, false).size(), 1u);
  EXPECT_TRUE(st.on_reading(reading("   +10.1 kg"), WallClock::now(), t0, false).empty());
}

TEST(State, StateCarriesSeqTimeAgeAndAnExpiryOfThreeHeartbeats) {
  IndicatorState st(config(0, 20), kTopics, 2);
  const SteadyClock::time_point t0{};
  auto out = st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0, false);
  ASSERT_EQ(topics_of(out),
            (std::vector<std::string>{"vx/gw/a/state", "vx/gw/a/availability=online"}));
  const Message& m = out[0];
  EXPECT_TRUE(m.retain);
  EXPECT_EQ(m.qos, 2);
  EXPECT_EQ(m.expiry_s, 60);
  const Json j = Json::parse(m.payload);
  EXPECT_EQ(j["seq"], 1);
  EXPECT_EQ(j["time"].get<std::string>().size(), 24u);
  EXPECT_GE(j["age_ms"].get<long>(), 0);
  // At the send, the age of its reading: a state that waited for the broker says so.
  Message sent = m;
  stamp_age(sent, *m.taken + std::chrono::milliseconds(2500));
  EXPECT_EQ(Json::parse(sent.payload)["age_ms"], 2500);
  EXPECT_EQ(Json::parse(sent.payload)["seq"], 1);
  Message other;
  other.payload = "online";
  stamp_age(other, *m.taken + std::chrono::seconds(1));
  EXPECT_EQ(other.payload, "online") << "only a state is stamped";
  // Unchanged: again at the heartbeat, not before; forced on a new connection.
  EXPECT_TRUE(
      st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0 + std::chrono::seconds(19), false)
          .empty());
  out =
      st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0 + std::chrono::seconds(20), false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0].payload)["seq"], 2);
  out =
      st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0 + std::chrono::seconds(21), true);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Json::parse(out[0].payload)["seq"], 3);
}

TEST(State, OfflineAfterThreeFailuresInARowOrAtOnceWhenLost) {
  IndicatorState st(config(), kTopics, 1);
  const SteadyClock::time_point t0{};
  // Puts the indicator online first, so that the failures below have something to end.
  st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0, false);
  EXPECT_EQ(topics_of(st.on_failure(-4, "no reply", WallClock::now(), false)),
            (std::vector<std::string>{"vx/gw/a/error"}));
  EXPECT_TRUE(st.on_failure(-4, "no reply", WallClock::now(), false).empty())
      << "the same error once per run";
  // The third failure in a row sends only the availability, because the same error was already
  // reported at the first.
  EXPECT_EQ(topics_of(st.on_failure(-4, "no reply", WallClock::now(), false)),
            (std::vector<std::string>{"vx/gw/a/availability=offline"}));
  EXPECT_FALSE(st.online());
  EXPECT_TRUE(st.on_failure(-4, "no reply", WallClock::now(), false).empty());
  // The indicator is already offline, but a different error is still reported, so a consumer sees
  // the present cause.
  const Json e =
      Json::parse(st.on_failure(-1, "the port is gone", WallClock::now(), true).at(0).payload);
  EXPECT_EQ(e["result"], -1);
  EXPECT_EQ(e["error"], "the port is gone");
  auto back = st.on_reading(reading("   +10.0 kg"), WallClock::now(), t0, false);
  EXPECT_EQ(topics_of(back),
            (std::vector<std::string>{"vx/gw/a/state", "vx/gw/a/availability=online"}))
      << "back online with a fresh state, though unchanged";
  // A lost line is offline at the first failure, and one that never answered says so too.
  IndicatorState fresh(config(), kTopics, 1);
  EXPECT_EQ(topics_of(fresh.on_failure(-1, "cannot open", WallClock::now(), true)),
            (std::vector<std::string>{"vx/gw/a/error", "vx/gw/a/availability=offline"}));
  // An indicator that has not answered yet still gets three tries when its line is not lost, and
  // is then announced as offline although it was not online before.
  IndicatorState slow(config(), kTopics, 1);
  slow.on_failure(-4, "no reply", WallClock::now(), false);
  slow.on_failure(-4, "no reply", WallClock::now(), false);
  EXPECT_EQ(topics_of(slow.on_failure(-4, "no reply", WallClock::now(), false)),
            (std::vector<std::string>{"vx/gw/a/availability=offline"}));
}

}  // namespace
}  // namespace vx::gateway

namespace vx::gateway {
namespace {

// Which indicator a request topic is for: one segment between the gateway and "cmd", or none.
TEST(Topics, TheIndicatorOfARequestTopic) {
  // The prefix itself contains a slash, so the indicator's segment cannot be found by counting
  // from the start of the topic.
  const Topics t("plant/w", "gw");
  // An empty id means the topic is no request for an indicator here. The gateway's name must match
  // as a whole segment, or gw2 and gwx would pass as gw, and anything after cmd rules a topic out,
  // so the gateway's own results are not read as requests.
  const struct {
    const char* topic;
    const char* id;
  } kCases[] = {
      {"plant/w/gw/a/cmd", "a"},  {"plant/w/gw/silo_1/cmd", "silo_1"},
      {"plant/w/gw/a/b/cmd", ""}, {"plant/w/gw//cmd", ""},
      {"plant/w/gw/cmd", ""},     {"plant/w/gw/a/cmd/result", ""},
      {"plant/w/gw2/a/cmd", ""},  {"plant/w/gwx/a/cmd", ""},
      {"other/gw/a/cmd", ""},     {"plant/w/gw/a/state", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(t.id_of_cmd(c.topic), c.id) << c.topic;
  // In MQTT a plus matches exactly one level, which may be empty, so the filter also lets gw//cmd
  // through and id_of_cmd has to turn it away.
  EXPECT_EQ(t.cmd_filter(), "plant/w/gw/+/cmd");
  EXPECT_EQ(t.cmd_result("a"), "plant/w/gw/a/cmd/result");
}

// Which indicator a retained leaf left at the broker is for: only this gateway's availability
// and state, so that a restart clears nothing of another gateway's, nor a topic not vxd's.
TEST(Topics, TheIndicatorOfARetainedLeaf) {
  const Topics t("plant/w", "gw");
  const struct {
    const char* topic;
    const char* id;
  } kCases[] = {
      {"plant/w/gw/c/availability", "c"}, {"plant/w/gw/c/state", "c"},
      {"plant/w/gw/c/error", ""},         {"plant/w/gw/c/cmd", ""},
      {"plant/w/gw/c/notes", ""},         {"plant/w/gw2/c/state", ""},
      {"plant/w/gw/c/x/state", ""},       {"plant/w/gw/status", ""},
      {"plant/w/gw/indicators", ""},      {"other/gw/c/state", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(t.id_of_retained(c.topic), c.id) << c.topic;
  EXPECT_EQ(t.retained_filters(),
            (std::vector<std::string>{"plant/w/gw/+/availability", "plant/w/gw/+/state"}));
}

// An error is new when its cause is: its result or its words. A lost line's countdown is a
// field of its own and makes no error new.
TEST(State, AnErrorIsNewWhenItsCauseIsNotWhenOnlyItsCountdownIs) {
  IndicatorState st(config(), kTopics, 1);
  const auto first = st.on_failure(-1, "the line is lost", WallClock::now(), false, 100);
  ASSERT_EQ(topics_of(first), (std::vector<std::string>{"vx/gw/a/error"}));
  EXPECT_EQ(Json::parse(first[0].payload)["retry_in_ms"], 100);
  EXPECT_TRUE(st.on_failure(-1, "the line is lost", WallClock::now(), false, 200).empty());
  EXPECT_EQ(topics_of(st.on_failure(-4, "the line is lost", WallClock::now(), false, 400)),
            (std::vector<std::string>{"vx/gw/a/error", "vx/gw/a/availability=offline"}))
      << "another result with the same words";
  const auto words = st.on_failure(-4, "no reply", WallClock::now(), false);
  ASSERT_EQ(topics_of(words), (std::vector<std::string>{"vx/gw/a/error"}));
  EXPECT_EQ(Json::parse(words[0].payload)["retry_in_ms"], 0);
}

// The topics vxd publishes itself, which no request may name as its response topic.
TEST(Topics, WhatIsPublishedHere) {
  const struct {
    const char* topic;
    bool ours;
  } cases[] = {
      {"vx/gw/status", true},         {"vx/gw/a/availability", true},
      {"vx/gw/a/state", true},        {"vx/gw/a/error", true},
      {"vx/gw/a/cmd", true},          {"vx/gw/a/cmd/result", false},
      {"vx/gw/a/cmd/reply-1", false}, {"vx/gw/a/other", false},
      {"vx/gw2/a/state", false},      {"vx/gw", false},
      {"app/vx/gw/a/state", false},   {"vx/gw/a", false},
      {"vx/gw/indicators", true},     {"vx/gw/indicators/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kTopics.published_here(c.topic), c.ours) << c.topic;
  EXPECT_EQ(Topics::discovery_status("homeassistant"), "homeassistant/status");
  EXPECT_TRUE(Topics::under("homeassistant/sensor/x/config", "homeassistant"));
  EXPECT_FALSE(Topics::under("homeassistant2/sensor", "homeassistant"));
  EXPECT_FALSE(Topics::under("homeassistant", "homeassistant"));
}

}  // namespace
}  // namespace vx::gateway
