// The listeners beside MQTT, without a socket: their settings, the Modbus registers an
// indicator's snapshot gives, the views and the token check of HTTP, and the metrics text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "connection/result_codes.h"
#include "gateway/config.h"
#include "gateway/http.h"
#include "gateway/metrics.h"
#include "gateway/modbus.h"
#include "gateway/snapshot.h"

namespace vx::gateway {
namespace {

const char kInd[] = "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nunit_id = 1\n";

TEST(ListenerConfig, OffUnlessTheirSectionIsGivenAndLoopbackByDefault) {
  Config c;
  ConfigError e;
  ASSERT_TRUE(parse_config("", "f", &c, &e)) << e.text();
  EXPECT_FALSE(c.modbus.enabled);
  EXPECT_FALSE(c.http.enabled);
  ASSERT_TRUE(parse_config(std::string("[modbus]\n[http]\n") + kInd, "f", &c, &e)) << e.text();
  EXPECT_TRUE(c.modbus.enabled);
  EXPECT_EQ(c.modbus.listen.host, "127.0.0.1");
  EXPECT_EQ(c.modbus.listen.port, 1502);
  EXPECT_EQ(c.modbus.word_order, WordOrder::kABCD);
  EXPECT_FALSE(c.modbus.writable) << "writes are off by default";
  EXPECT_FALSE(c.modbus.offline_exception);
  EXPECT_TRUE(c.http.enabled);
  EXPECT_EQ(c.http.listen.host, "127.0.0.1");
  EXPECT_EQ(c.http.listen.port, 8080);
  EXPECT_TRUE(c.http.token.empty()) << "no token: commands refused";
  EXPECT_EQ(c.indicators[0].unit_id, 1);
}

TEST(ListenerConfig, EveryKeyRead) {
  char dir[] = "/tmp/vxd_listen_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::ofstream(std::string(dir) + "/token") << "t0ken\r\n";
  Config c;
  ConfigError e;
  ASSERT_TRUE(
      parse_config(std::string("[modbus]\nlisten = \"0.0.0.0:502\"\nword_order = "
                               "\"CDAB\"\nwritable = true\nmax_clients = 8\n"
                               "offline_exception = true\n[http]\nlisten = "
                               "\"[::1]:8443\"\ntoken_file = \"token\"\nmax_clients = 9\n") +
                       kInd,
                   std::string(dir) + "/vxd.toml", &c, &e))
      << e.text();
  EXPECT_EQ(c.modbus.listen.host, "0.0.0.0");
  EXPECT_EQ(c.modbus.listen.port, 502);
  EXPECT_EQ(c.modbus.word_order, WordOrder::kCDAB);
  EXPECT_TRUE(c.modbus.writable);
  EXPECT_EQ(c.modbus.max_clients, 8);
  EXPECT_TRUE(c.modbus.offline_exception);
  EXPECT_EQ(c.http.listen.host, "::1");
  EXPECT_EQ(c.http.listen.port, 8443);
  EXPECT_EQ(c.http.token, "t0ken");
  EXPECT_EQ(c.http.max_clients, 9);
  EXPECT_EQ(describe_config(c).find("t0ken"), std::string::npos) << "the token is never shown";
  unlink((std::string(dir) + "/token").c_str());
  rmdir(dir);
}

TEST(ListenerConfig, Refusals) {
  const struct {
    const char* text;
    int line;
    const char* says;
  } kCases[] = {
      {"[modbus]\nport = 502\n", 2, "unknown key \"port\" in [modbus]"},
      {"[modbus]\nlisten = \"1502\"\n", 2, "is host:port"},
      {"[modbus]\nlisten = \"host:0\"\n", 2, "is host:port"},
      {"[modbus]\nlisten = \"host:80x\"\n", 2, "is host:port"},
      {"[modbus]\nword_order = \"BADC\"\n", 2, "\"ABCD\" (high word first) or \"CDAB\""},
      {"[modbus]\nwritable = 1\n", 2, "writable is true or false"},
      {"[modbus]\nmax_clients = 0\n", 2, "give 1..1024"},
      {"[http]\ntoken = \"x\"\n", 2, "unknown key \"token\" in [http]"},
      {"[http]\ntoken_file = \"/nonexistent/t\"\n", 2, "/nonexistent/t cannot be read"},
      {"[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nunit_id = 248\n", 4, "give 1..247"},
      {"[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nunit_id = 0\n", 4, "give 1..247"},
      {"[modbus]\n[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\n", 2, "\"a\" needs a unit_id"},
      {"[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nunit_id = 5\n[[indicator]]\nid = "
       "\"b\"\nport = \"/dev/ttyS1\"\nunit_id = 5\n",
       5, "both have unit_id 5"},
  };
  for (const auto& k : kCases) {
    Config c;
    ConfigError e;
    ASSERT_FALSE(parse_config(k.text, "f", &c, &e)) << k.text;
    EXPECT_EQ(e.line, k.line) << e.text();
    EXPECT_NE(e.message.find(k.says), std::string::npos) << e.text();
  }
}

indicator::Reading reading(const char* field, bool parsed, double value, int decimals,
                           const char* unit, std::initializer_list<indicator::Flag> flags) {
  indicator::Reading r;
  r.text = field;
  r.parsed = parsed;
  r.value.value = value;
  r.value.decimals = decimals;
  std::strncpy(r.value.unit, unit, sizeof r.value.unit - 1);
  for (indicator::Flag f : flags) r.flags[static_cast<int>(f)] = true;
  return r;
}

Snapshot online_at(SteadyClock::time_point t, indicator::Reading r) {
  Snapshot s;
  s.config.id = "a";
  s.config.poll_ms = 100;
  s.reading = std::move(r);
  s.online = true;
  s.last_success = t;
  s.cycle = std::chrono::milliseconds(100);
  return s;
}

TEST(ModbusRegisters, FloatAndWholeInEitherWordOrder) {
  using indicator::Flag;
  const SteadyClock::time_point t = SteadyClock::now();
  const struct {
    indicator::Reading r;
    WordOrder order;
    std::uint16_t want[7];
  } kCases[] = {
      // 12.5 is 0x41480000; 1250 at two decimals.
      {reading("+12.50 kg", true, 12.5, 2, "kg", {Flag::kGross, Flag::kStable}),
       WordOrder::kABCD,
       {0x4148, 0x0000, 0x0000, 1250, 2, 2, 0x4044 | 0x8000}},
      {reading("+12.50 kg", true, 12.5, 2, "kg", {Flag::kGross, Flag::kStable}),
       WordOrder::kCDAB,
       {0x0000, 0x4148, 1250, 0x0000, 2, 2, 0x4044 | 0x8000}},
      // -0.4 is 0xBECCCCCD; -4 as int32 is 0xFFFFFFFC.
      {reading("-0.4 lb", true, -0.4, 1, "lb", {Flag::kZero}),
       WordOrder::kABCD,
       {0xBECC, 0xCCCD, 0xFFFF, 0xFFFC, 1, 4, 0x0001 | 0xC000}},
      // 70000 kg at no decimals: beyond 16 bits, the high word carries it.
      {reading("70000 kg", true, 70000, 0, "kg", {}),
       WordOrder::kABCD,
       {0x4788, 0xB800, 0x0001, 0x1170, 0, 2, 0xC000}},
      {reading("5 oz", true, 5, 0, "oz", {Flag::kTare, Flag::kHold}),
       WordOrder::kABCD,
       {0x40A0, 0x0000, 0, 5, 0, 5, 0x000A | 0xC000}},
      {reading("5 dwt", true, 5, 0, "dwt", {}),
       WordOrder::kABCD,
       {0x40A0, 0, 0, 5, 0, 255, 0xC000}},
      // No number in the field: NaN and the least int32, and not valid.
      {reading("----------", false, 0, 0, "", {Flag::kHigh}),
       WordOrder::kABCD,
       {0x7FC0, 0x0000, 0x8000, 0x0000, 0, 0, 0x0020 | 0x8000}},
  };
  for (const auto& k : kCases) {
    const auto regs = registers_of(online_at(t, k.r), k.order, t);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(regs[i], k.want[i]) << k.r.text << " register " << i;
  }
}

TEST(ModbusRegisters, QualityAgeAndCounters) {
  const SteadyClock::time_point t = SteadyClock::now();
  const auto ms = [](int n) { return std::chrono::milliseconds(n); };
  Snapshot s = online_at(t, reading("1 kg", true, 1, 0, "kg", {}));
  s.updates = 65535;
  s.last_result = indicator::kBadArgument;
  s.polls_ok = 0x12345;
  s.polls_failed = 7;
  s.last_command = kBadReply;
  auto regs = registers_of(s, WordOrder::kABCD, t + ms(250));
  EXPECT_EQ(regs[7], static_cast<std::uint16_t>(Quality::kGood));
  EXPECT_EQ(regs[8], 2) << "age in 100 ms steps";
  EXPECT_EQ(regs[9], 65535);
  EXPECT_EQ(static_cast<std::int16_t>(regs[10]), -100);
  EXPECT_EQ(regs[11], 0x0001);
  EXPECT_EQ(regs[12], 0x2345);
  EXPECT_EQ(regs[14], 7);
  // Three polls of 100 ms and a little: stale; a slower line counts by its own pace.
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + ms(301))[7], 1);
  s.cycle = ms(400);
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + ms(1000))[7], 0);
  // The age saturates.
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + std::chrono::hours(3))[8], 0xFFFF);
  s.last_failed = true;
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t)[7], 3) << "the last exchange failed";
  s.online = false;
  regs = registers_of(s, WordOrder::kABCD, t);
  EXPECT_EQ(regs[7], 2) << "offline";
  EXPECT_EQ(regs[6] & (kValidBit | kOnlineBit), 0) << "offline keeps the value, not the bits";
  EXPECT_EQ(regs[0], 0x3F80) << "1.0 kept";
  Snapshot none;
  regs = registers_of(none, WordOrder::kABCD, t);
  EXPECT_EQ(regs[7], 4) << "no reading yet";
  EXPECT_EQ(regs[8], 0xFFFF);
  EXPECT_EQ(regs[6], 0);
}

TEST(ModbusRegisters, DiscretesAndTheGatewayUnit) {
  using indicator::Flag;
  const auto d = discretes_of(
      online_at(SteadyClock::now(), reading("1 kg", true, 1, 0, "kg", {Flag::kLow, Flag::kZero})));
  EXPECT_EQ((std::array<bool, 8>{true, false, false, false, true, false, false, true}), d);
  GatewayFigures g{3, 2, 0x10002, true};
  EXPECT_EQ((std::array<std::uint16_t, 5>{3, 2, 1, 2, 1}), gateway_registers(g, WordOrder::kABCD));
  EXPECT_EQ((std::array<std::uint16_t, 5>{3, 2, 2, 1, 1}), gateway_registers(g, WordOrder::kCDAB));
}

TEST(Http, TokenComparedWhole) {
  const struct {
    const char* given;
    bool same;
  } kCases[] = {{"s3cret", true}, {"s3cre", false},  {"s3cret!", false}, {"S3cret", false},
                {"", false},      {"s3cres", false}, {"x3cret", false}};
  for (const auto& k : kCases) EXPECT_EQ(same_token(k.given, "s3cret"), k.same) << k.given;
  EXPECT_FALSE(same_token(std::string_view("s3cret\0", 7), "s3cret"));
}

TEST(Http, ViewOfAnIndicator) {
  const SteadyClock::time_point t = SteadyClock::now();
  Snapshot s = online_at(t, reading("+12.50 kg", true, 12.5, 2, "kg", {}));
  s.reading->value.sign = '+';
  std::strcpy(s.reading->value.number, "12.50");
  s.state = Json{{"weight", "+12.50 kg"}, {"seq", 4}, {"age_ms", 0}};
  Json v = indicator_view(s, t + std::chrono::milliseconds(120));
  EXPECT_EQ(v["id"], "a");
  EXPECT_EQ(v["online"], true);
  EXPECT_EQ(v["state"]["seq"], 4);
  EXPECT_EQ(v["state"]["age_ms"], 120) << "the state's age counted to now";
  EXPECT_EQ(v["display"], (Json{{"digits", "+12.50"}, {"unit", "kg"}}));
  EXPECT_EQ(v["stale"], false);
  EXPECT_TRUE(v["error"].is_null());
  s.online = false;
  s.last_failed = true;
  s.last_result = kBadReply;
  s.last_error = "no reply";
  v = indicator_view(s, t + std::chrono::seconds(2));
  EXPECT_EQ(v["stale"], true);
  EXPECT_EQ(v["age_ms"], 2000);
  EXPECT_EQ(v["error"], (Json{{"result", kBadReply}, {"error", "no reply"}}));
}

TEST(Metrics, HistogramIsCumulativeAndFailuresByCode) {
  Snapshot s;
  s.config.id = "silo\"1";
  s.polls_ok = 3;
  s.polls_failed = 2;
  s.failures[kBadReply] = 2;
  for (double x : {0.004, 0.015, 0.015, 0.7, 9.0}) s.exchange.add(x);
  GatewayCounters g;
  g.commands[0] = 5;
  g.commands[indicator::kBadArgument] = 1;
  const std::string text = metrics_text({s}, g);
  for (const char* line : {
           "vxd_indicator_polls_total{indicator=\"silo\\\"1\",outcome=\"ok\"} 3\n",
           "vxd_indicator_poll_failures_total{indicator=\"silo\\\"1\",result=\"-4\"} 2\n",
           "vxd_indicator_exchange_seconds_bucket{indicator=\"silo\\\"1\",le=\"0.005\"} 1\n",
           "vxd_indicator_exchange_seconds_bucket{indicator=\"silo\\\"1\",le=\"0.01\"} 1\n",
           "vxd_indicator_exchange_seconds_bucket{indicator=\"silo\\\"1\",le=\"0.02\"} 3\n",
           "vxd_indicator_exchange_seconds_bucket{indicator=\"silo\\\"1\",le=\"1\"} 4\n",
           "vxd_indicator_exchange_seconds_bucket{indicator=\"silo\\\"1\",le=\"5\"} 4\n",
           "vxd_indicator_exchange_seconds_bucket{indicator=\"silo\\\"1\",le=\"+Inf\"} 5\n",
           "vxd_indicator_exchange_seconds_count{indicator=\"silo\\\"1\"} 5\n",
           "vxd_indicator_last_success_timestamp_seconds{indicator=\"silo\\\"1\"} ",
           "vxd_commands_total{result=\"0\"} 5\n",
           "vxd_commands_total{result=\"-100\"} 1\n",
           "# TYPE vxd_indicator_exchange_seconds histogram\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// The bytes thrown away before frames are the line's: once per line, however many of its
// indicators saw the count, the latest count each line reached.
TEST(Metrics, DiscardedBytesOncePerLine) {
  Snapshot a, b, c;
  a.config.id = "a";
  a.config.target.device = "/dev/ttyS0";
  a.line_discarded = 3;
  b.config.id = "b";
  b.config.target.device = "/dev/ttyS0";
  b.line_discarded = 5;
  c.config.id = "c";
  c.config.target.device = "tcp://ds:4001";
  const std::string text = metrics_text({a, b, c}, GatewayCounters{});
  EXPECT_NE(text.find("# TYPE vxd_line_discarded_bytes_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("vxd_line_discarded_bytes_total{line=\"/dev/ttyS0\"} 5\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("vxd_line_discarded_bytes_total{line=\"tcp://ds:4001\"} 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("vxd_line_discarded_bytes_total{line=\"/dev/ttyS0\"} 3"), std::string::npos);
}

TEST(Snapshots, FollowTheIndicatorsConfigured) {
  Snapshots store;
  IndicatorConfig a, b;
  a.id = "a";
  a.unit_id = 3;
  b.id = "b";
  store.set_indicators({a, b});
  store.on_command("a", kBadReply);
  Snapshot s;
  ASSERT_TRUE(store.by_unit(3, &s));
  EXPECT_EQ(s.config.id, "a");
  EXPECT_EQ(s.last_command, kBadReply);
  const std::uint64_t v = store.version();
  a.unit_id = 4;
  store.set_indicators({a});  // b removed, a kept with its counters
  EXPECT_GT(store.version(), v);
  EXPECT_FALSE(store.get("b", &s));
  ASSERT_TRUE(store.by_unit(4, &s));
  EXPECT_EQ(s.last_command, kBadReply);
  EXPECT_FALSE(store.by_unit(3, &s));
  EXPECT_EQ(store.commands().at(kBadReply), 1u);
}

}  // namespace
}  // namespace vx::gateway
