// The listeners beside MQTT, without a server: their settings, the Modbus registers an
// indicator's snapshot gives and the keepalive of its connections, the views and the token
// check of HTTP, and the metrics text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "connection/result_codes.h"
#include "gateway/accept.h"
#include "gateway/config.h"
#include "gateway/fd_budget.h"
#include "gateway/http.h"
#include "gateway/metrics.h"
#include "gateway/modbus.h"
#include "gateway/pool.h"
#include "gateway/snapshot.h"
#include "gateway/state.h"
#include "gateway/topics.h"

namespace vx::gateway {
namespace {

// Appended to the configurations under test because an enabled [modbus] section demands a unit_id
// from each indicator.
const char kInd[] = "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nunit_id = 1\n";

TEST(ListenerConfig, OffUnlessTheirSectionIsGivenAndLoopbackByDefault) {
  Config c;
  ConfigError e;
  // An empty configuration is valid, so this shows the defaults with neither section present. The
  // second parse reuses the same Config.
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
  EXPECT_EQ(c.modbus.idle_timeout_s, 60);
  EXPECT_TRUE(c.http.enabled);
  EXPECT_EQ(c.http.listen.host, "127.0.0.1");
  EXPECT_EQ(c.http.listen.port, 8080);
  EXPECT_TRUE(c.http.token.empty()) << "no token: commands refused";
  EXPECT_EQ(c.indicators[0].unit_id, 1);
}

TEST(ListenerConfig, EveryKeyRead) {
  char dir[] = "/tmp/vxd_listen_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The file ends in CR LF and the token is expected without them, so an editor's line ending does
  // not become part of the secret.
  std::ofstream(std::string(dir) + "/token") << "t0ken\r\n";
  Config c;
  ConfigError e;
  ASSERT_TRUE(
      parse_config(std::string("[modbus]\nlisten = \"0.0.0.0:502\"\nword_order = "
                               "\"CDAB\"\nwritable = true\nmax_clients = 8\n"
                               "idle_timeout_s = 5\noffline_exception = true\n[http]\nlisten = "
                               "\"[::1]:8443\"\ntoken_file = \"token\"\nmax_clients = 9\n"
                               "max_streams = 3\nallowed_hosts = [\"gw.plant.local\", "
                               "\"[fe80::1]\", \"10.1.2.3\"]\n") +
                       kInd,
                   std::string(dir) + "/vxd.toml", &c, &e))
      << e.text();
  EXPECT_EQ(c.modbus.listen.host, "0.0.0.0");
  EXPECT_EQ(c.modbus.listen.port, 502);
  EXPECT_EQ(c.modbus.word_order, WordOrder::kCDAB);
  EXPECT_TRUE(c.modbus.writable);
  EXPECT_EQ(c.modbus.max_clients, 8);
  EXPECT_EQ(c.modbus.idle_timeout_s, 5);
  EXPECT_TRUE(c.modbus.offline_exception);
  // The brackets that separate an IPv6 address from its port are taken off the listen host. In
  // allowed_hosts they stay, as they do in a Host header.
  EXPECT_EQ(c.http.listen.host, "::1");
  EXPECT_EQ(c.http.listen.port, 8443);
  EXPECT_EQ(c.http.token, "t0ken");
  EXPECT_EQ(c.http.max_clients, 9);
  EXPECT_EQ(c.http.max_streams, 3);
  EXPECT_EQ(c.http.allowed_hosts,
            (std::vector<std::string>{"gw.plant.local", "[fe80::1]", "10.1.2.3"}));
  EXPECT_EQ(describe_config(c).find("t0ken"), std::string::npos) << "the token is never shown";
  // rmdir removes only an empty folder, so the token file has to go first.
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
      {"[modbus]\nword_order = \"DCAB\"\n", 2,
       "\"ABCD\" (high word first), \"CDAB\" (low word first), \"BADC\" (high word first, the "
       "bytes of each register swapped) or \"DCBA\""},
      {"[modbus]\nword_order = \"abcd\"\n", 2, "word_order \"abcd\" is \"ABCD\""},
      {"[modbus]\nwritable = 1\n", 2, "writable is true or false"},
      {"[modbus]\nmax_clients = 0\n", 2, "give 1..1024"},
      {"[http]\ntoken = \"x\"\n", 2, "unknown key \"token\" in [http]"},
      {"[http]\ntoken_file = \"/nonexistent/t\"\n", 2, "/nonexistent/t cannot be read"},
      {"[http]\nmax_streams = 0\n", 2, "give 1..4096"},
      {"[http]\nallowed_hosts = \"gw\"\n", 2, "allowed_hosts is a list of strings"},
      {"[http]\nallowed_hosts = [\"gw\",\n 80]\n", 3, "holds strings in quotes"},
      {"[http]\nallowed_hosts = [\"gw:8080\"]\n", 2, "without a scheme, a port or a path"},
      {"[http]\nallowed_hosts = [\"http://gw\"]\n", 2, "without a scheme"},
      {"[http]\nallowed_hosts = [\"\"]\n", 2, "a host name is made of"},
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
    // Stops at the first text wrongly accepted, since the error checked below would then hold
    // nothing of use.
    ASSERT_FALSE(parse_config(k.text, "f", &c, &e)) << k.text;
    EXPECT_EQ(e.line, k.line) << e.text();
    // Looks for a part of the message only, so the wording around it may change.
    EXPECT_NE(e.message.find(k.says), std::string::npos) << e.text();
  }
}

// The displayed text and the parsed number are given separately, so a test can build a field
// without a number, such as an overload, with parsed false. Each flag is set at the index its enum
// value gives.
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

// t is the last success, from which age and staleness are counted. With both the poll interval and
// the measured cycle at 100 ms, a reading goes stale once it is more than 300 ms old.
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
    // Registers 0 and 1 hold the float, 2 and 3 the number scaled to a whole by its decimals, 4
    // the decimals, 5 the unit code and 6 the flags. In register 6, 0x4000 is set for a valid
    // value and 0x8000 while online. An unknown unit gives 255, no unit 0.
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
    // The reading's time and the present are the same t, so age plays no part here.
    const auto regs = registers_of(online_at(t, k.r), k.order, t);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(regs[i], k.want[i]) << k.r.text << " register " << i;
  }
}

// Every 32-bit value of the map in each order: -12.34 is 0xC14570A4, four distinct bytes.
TEST(ModbusRegisters, EveryWordOrder) {
  // CDAB swaps the two registers, BADC the two bytes inside each, and DCBA does both. Only values
  // whose bytes differ can show a mistake between them, which is why -12.34 and 0x01020304 are
  // used.
  const struct {
    const char* name;
    WordOrder order;
    std::uint16_t weight[4];   // float32 then int32 (-1234 at two decimals, 0xFFFFFB2E)
    std::uint16_t counter[2];  // polls_ok 0x01020304
  } kCases[] = {
      {"ABCD", WordOrder::kABCD, {0xC145, 0x70A4, 0xFFFF, 0xFB2E}, {0x0102, 0x0304}},
      {"CDAB", WordOrder::kCDAB, {0x70A4, 0xC145, 0xFB2E, 0xFFFF}, {0x0304, 0x0102}},
      {"BADC", WordOrder::kBADC, {0x45C1, 0xA470, 0xFFFF, 0x2EFB}, {0x0201, 0x0403}},
      {"DCBA", WordOrder::kDCBA, {0xA470, 0x45C1, 0x2EFB, 0xFFFF}, {0x0403, 0x0201}},
  };
  const SteadyClock::time_point t = SteadyClock::now();
  Snapshot s = online_at(t, reading("-12.34 kg", true, -12.34, 2, "kg", {}));
  s.polls_ok = 0x01020304;
  // Different bytes from polls_ok, so a mix-up of the two counters would show as well.
  s.polls_failed = 0x0A0B0C0D;
  for (const auto& k : kCases) {
    const auto regs = registers_of(s, k.order, t);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(regs[i], k.weight[i]) << k.name << " register " << i;
    EXPECT_EQ(regs[11], k.counter[0]) << k.name;
    EXPECT_EQ(regs[12], k.counter[1]) << k.name;
    // The two counters are one encoding: polls_failed's bytes go where polls_ok's do.
    const auto failed = words_of(0x0A0B0C0D, k.order);
    EXPECT_EQ(regs[13], failed[0]) << k.name;
    EXPECT_EQ(regs[14], failed[1]) << k.name;
    // A code written by a PLC is read back in the same order.
    EXPECT_EQ(value_of({k.counter[0], k.counter[1]}, k.order), 0x01020304u) << k.name;
    // The whole number comes back as unsigned bits. The cast restores the sign, so 0xFFFFFB2E
    // reads as -1234 whichever order carried it.
    EXPECT_EQ(static_cast<std::int32_t>(value_of({regs[2], regs[3]}, k.order)), -1234) << k.name;
    // The third figure is the uptime in 32 bits, so the gateway's own registers have to follow the
    // configured order too.
    GatewayFigures g{1, 1, 0x01020304, false};
    const auto gw = gateway_registers(g, k.order);
    EXPECT_EQ(gw[2], k.counter[0]) << k.name << " uptime";
    EXPECT_EQ(gw[3], k.counter[1]) << k.name << " uptime";
    // The configuration takes the order by its name.
    Config c;
    ConfigError e;
    ASSERT_TRUE(parse_config(std::string("[modbus]\nword_order = \"") + k.name + "\"\n" + kInd, "f",
                             &c, &e))
        << e.text();
    EXPECT_EQ(c.modbus.word_order, k.order) << k.name;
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
  // Deliberately not the same code as last_result, so register 10 shows which of the two it takes:
  // -100 is last_result.
  s.last_command = kBadReply;
  // 250 ms is inside the limit of three 100 ms polls, so the quality is still good.
  auto regs = registers_of(s, WordOrder::kABCD, t + ms(250));
  EXPECT_EQ(regs[7], static_cast<std::uint16_t>(Quality::kGood));
  // 250 ms is two whole steps of 100 ms, and the rest is dropped.
  EXPECT_EQ(regs[8], 2) << "age in 100 ms steps";
  EXPECT_EQ(regs[9], 65535);
  // Result codes are negative, while a register is unsigned. A client has to read this one as a
  // signed 16-bit number to get -100.
  EXPECT_EQ(static_cast<std::int16_t>(regs[10]), -100);
  // 0x12345 does not fit in 16 bits: the high register carries 1 and the low one 0x2345.
  EXPECT_EQ(regs[11], 0x0001);
  EXPECT_EQ(regs[12], 0x2345);
  EXPECT_EQ(regs[14], 7);
  // Three polls of 100 ms and a little: stale; a slower line counts by its own pace.
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + ms(301))[7], 1);
  // At 400 ms a cycle the limit becomes 1200 ms, so an age of 1000 ms is still good although the
  // configured interval is 100 ms.
  s.cycle = ms(400);
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + ms(1000))[7], 0);
  // A line polled as fast as it answers counts by 100 ms at the least.
  s.config.poll_ms = 0;
  // Three cycles of 200 microseconds would make nearly any reading stale. With the floor of 100 ms
  // the limit is 300 ms again.
  s.cycle = std::chrono::microseconds(200);
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + ms(250))[7], 0);
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + ms(301))[7], 1);
  // The age saturates.
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t + std::chrono::hours(3))[8], 0xFFFF);
  s.last_failed = true;
  EXPECT_EQ(registers_of(s, WordOrder::kABCD, t)[7], 3) << "the last exchange failed";
  // last_failed is still set, so this also shows that offline takes precedence over a failed
  // exchange.
  s.online = false;
  regs = registers_of(s, WordOrder::kABCD, t);
  EXPECT_EQ(regs[7], 2) << "offline";
  EXPECT_EQ(regs[6] & (kValidBit | kOnlineBit), 0) << "offline keeps the value, not the bits";
  EXPECT_EQ(regs[0], 0x3F80) << "1.0 kept";
  // A snapshot that never had a reading. Its age is the saturated value, so it cannot be mistaken
  // for a fresh one.
  Snapshot none;
  regs = registers_of(none, WordOrder::kABCD, t);
  EXPECT_EQ(regs[7], 4) << "no reading yet";
  EXPECT_EQ(regs[8], 0xFFFF);
  EXPECT_EQ(regs[6], 0);
}

// A PLC that reads quality 0 takes the value: never while the valid bit is clear, in any
// state of the indicator; a fresh overload, online and answering, says "no value".
TEST(ModbusRegisters, QualityIsNeverGoodWhileTheValueIsNotValid) {
  using indicator::Flag;
  const SteadyClock::time_point t = SteadyClock::now();
  // One reading with a number and two without, so the valid bit is tried against both kinds in
  // each state below.
  const indicator::Reading readings[] = {
      reading("+12.50 kg", true, 12.5, 2, "kg", {Flag::kStable}),
      reading("   OL    kg", false, 0, 0, "kg", {Flag::kHigh}),
      reading("----------", false, 0, 0, "", {Flag::kLow}),
  };
  for (const indicator::Reading& r : readings) {
    for (const bool online : {true, false}) {
      for (const bool failed : {false, true}) {
        // 0 is fresh and 1000 ms well past the limit of 300 ms.
        for (const int age_ms : {0, 1000}) {
          Snapshot s = online_at(t, r);
          s.online = online;
          s.last_failed = failed;
          const auto regs =
              registers_of(s, WordOrder::kABCD, t + std::chrono::milliseconds(age_ms));
          const bool valid = (regs[6] & kValidBit) != 0;
          // Says "if the quality is 0, the value is valid", written as an either-or.
          EXPECT_TRUE(valid || regs[7] != 0)
              << r.text << " online " << online << " failed " << failed << " age " << age_ms;
          // A failed exchange or an old reading shows in the quality but leaves the valid bit
          // alone. Only a missing number or an offline indicator clears it.
          EXPECT_EQ(valid, r.parsed && online) << r.text;
        }
      }
    }
  }
  // The second reading is the overload, online and fresh: nothing but the missing number keeps its
  // quality from being good.
  const auto regs = registers_of(online_at(t, readings[1]), WordOrder::kABCD, t);
  EXPECT_EQ(regs[7], static_cast<std::uint16_t>(Quality::kNoValue));
  EXPECT_EQ(regs[7], 5);
  EXPECT_EQ(regs[5], 0) << "no number, no unit code";
}

TEST(ModbusRegisters, DiscretesAndTheGatewayUnit) {
  using indicator::Flag;
  const auto d = discretes_of(
      online_at(SteadyClock::now(), reading("1 kg", true, 1, 0, "kg", {Flag::kLow, Flag::kZero})));
  // Neither flag accounts for the last discrete, which is true here with the indicator online and
  // its value valid.
  EXPECT_EQ((std::array<bool, 8>{true, false, false, false, true, false, false, true}), d);
  // The uptime 0x10002 splits into the words 1 and 2. The word order swaps these two and leaves
  // the 16-bit figures around them in place.
  GatewayFigures g{3, 2, 0x10002, true};
  EXPECT_EQ((std::array<std::uint16_t, 5>{3, 2, 1, 2, 1}), gateway_registers(g, WordOrder::kABCD));
  EXPECT_EQ((std::array<std::uint16_t, 5>{3, 2, 2, 1, 1}), gateway_registers(g, WordOrder::kCDAB));
}

// A vanished peer is found well within the idle time-out (5 s at the least), a minute at most,
// and the user time-out lets the probes run their course.
TEST(ModbusKeepalive, FindsAVanishedPeerWithinHalfTheIdleTimeout) {
  // Runs from a second to a day, with odd values to catch rounding. The short ones test the lower
  // bound of 5 s, the long ones the cap of a minute.
  for (int t : {1, 2, 4, 8, 9, 10, 12, 60, 121, 600, 3600, 86400}) {
    const Keepalive k = keepalive_for(t);
    // The worst case for a silent peer: the idle time before the first probe, then every probe
    // going unanswered for its interval.
    const int found = k.idle_s + k.count * k.interval_s;
    EXPECT_GE(k.idle_s, 1) << t;
    EXPECT_GE(k.interval_s, 1) << t;
    EXPECT_GE(k.count, 1) << t;
    // An idle time-out of 60 s allows at most 30 s. For 1 s, half would be 0, so 5 s applies.
    EXPECT_LE(found, std::max(5, t / 2)) << t;
    EXPECT_LE(found, 60) << t;
    // A shorter user time-out would cut the connection before the last probe, and a longer one
    // would hold it past the time promised.
    EXPECT_EQ(k.user_timeout_ms, static_cast<unsigned>(found) * 1000u) << t;
  }
}

TEST(ModbusKeepalive, SetOnAnAcceptedSocket) {
  const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  // Zeroing the address leaves port 0, which lets the system pick a free port, so tests running
  // side by side do not collide.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(server, 1), 0);
  // Overwrites the address with the port actually given, which the client then connects to.
  ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The connection completes in the server's backlog before accept is called, so one thread can
  // play both ends.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Keepalive k = keepalive_for(60);
  ASSERT_TRUE(set_keepalive(fd, k)) << std::strerror(errno);
  // Reads the option back from the kernel. Starting from -1 makes a failed read differ from the
  // values expected.
  const auto option = [fd](int level, int name) {
    int v = -1;
    socklen_t n = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &n), 0) << name;
    return v;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), k.idle_s);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), k.interval_s);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), k.count);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), static_cast<int>(k.user_timeout_ms));
  for (int s : {fd, client, server}) close(s);
  // Not a socket: refused, with the reason.
  int p[2];
  // A pipe is a valid descriptor but takes no socket options, so the failure is ENOTSOCK and not a
  // bad descriptor.
  ASSERT_EQ(pipe(p), 0);
  // Cleared so that the value checked below comes from this call and not from an earlier one.
  errno = 0;
  EXPECT_FALSE(set_keepalive(p[0], k));
  EXPECT_EQ(errno, ENOTSOCK);
  close(p[0]);
  close(p[1]);
}

TEST(Http, TokenComparedWhole) {
  // Covers a shorter and a longer token, another case, an empty one, and a difference in just the
  // last or the first character.
  const struct {
    const char* given;
    bool same;
  } kCases[] = {{"s3cret", true}, {"s3cre", false},  {"s3cret!", false}, {"S3cret", false},
                {"", false},      {"s3cres", false}, {"x3cret", false}};
  for (const auto& k : kCases) EXPECT_EQ(same_token(k.given, "s3cret"), k.same) << k.given;
  // The length of 7 takes the NUL in. A comparison that stops at the first NUL would see "s3cret"
  // and accept it.
  EXPECT_FALSE(same_token(std::string_view("s3cret\0", 7), "s3cret"));
}

TEST(Http, ViewOfAnIndicator) {
  const SteadyClock::time_point t = SteadyClock::now();
  Snapshot s = online_at(t, reading("+12.50 kg", true, 12.5, 2, "kg", {}));
  s.reading->value.sign = '+';
  // The display digits are the sign and the number put together, so both are needed to get
  // "+12.50".
  std::strcpy(s.reading->value.number, "12.50");
  // The age stored with the state dates from when it was made. The view has to replace it, or the
  // page would go on showing 0.
  s.state = Json{{"weight", "+12.50 kg"}, {"seq", 4}, {"age_ms", 0}};
  Json v = indicator_view(s, t + std::chrono::milliseconds(120));
  EXPECT_EQ(v["id"], "a");
  EXPECT_EQ(v["name"], "a") << "the id when no name is given";
  EXPECT_EQ(v["online"], true);
  EXPECT_EQ(v["state"]["seq"], 4);
  EXPECT_EQ(v["state"]["age_ms"], 120) << "the state's age counted to now";
  EXPECT_EQ(v["display"], (Json{{"digits", "+12.50"}, {"unit", "kg"}}));
  // 120 ms is within the limit of 300 ms. The same snapshot two seconds on is stale.
  EXPECT_EQ(v["stale"], false);
  EXPECT_TRUE(v["error"].is_null());
  s.online = false;
  s.last_failed = true;
  s.last_result = kBadReply;
  s.last_error = "no reply";
  s.retry_in_ms = 400;
  v = indicator_view(s, t + std::chrono::seconds(2));
  EXPECT_EQ(v["stale"], true);
  EXPECT_EQ(v["age_ms"], 2000);
  // The object carries the failure's code, text and time to the next try. It was null above,
  // before the failure was set.
  EXPECT_EQ(v["error"], (Json{{"result", kBadReply}, {"error", "no reply"}, {"retry_in_ms", 400}}));
}

TEST(Metrics, HistogramIsCumulativeAndFailuresByCode) {
  Snapshot s;
  // The quote in the id would end the label early, so it has to appear escaped in each line below.
  s.config.id = "silo\"1";
  s.polls_ok = 3;
  s.polls_failed = 2;
  s.failures[kBadReply] = 2;
  // Each bucket counts all values up to its bound: 1 up to 0.005 and still 1 up to 0.01, 3 up to
  // 0.02 with the two 0.015, 4 up to 1 with 0.7, and 9.0 only in +Inf, which makes 5.
  for (double x : {0.004, 0.015, 0.015, 0.7, 9.0}) s.exchange.add(x);
  GatewayCounters g;
  g.commands[0] = 5;
  g.commands[indicator::kBadArgument] = 1;
  const std::string text = metrics_text({s}, g);
  // The line for the last success ends before its value, so only its name and label are checked.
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
  // Two indicators share a serial line and saw its count at 3 and then at 5. The line must show 5:
  // not their sum of 8, and not both.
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
  // A line that discarded nothing is still listed, with 0.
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
  // Counted in two places: as the indicator's last command, and in the store's totals by result
  // code.
  store.on_command("a", kBadReply);
  Snapshot s;
  // Fills s with a copy, so after the indicators change it has to be fetched again to see the new
  // state.
  ASSERT_TRUE(store.by_unit(3, &s));
  EXPECT_EQ(s.config.id, "a");
  EXPECT_EQ(s.last_command, kBadReply);
  const std::uint64_t v = store.version();
  a.unit_id = 4;
  store.set_indicators({a});  // b removed, a kept with its counters
  // A new set of indicators counts as a change, so whoever waits on the version learns of the
  // removal.
  EXPECT_GT(store.version(), v);
  EXPECT_FALSE(store.get("b", &s));
  ASSERT_TRUE(store.by_unit(4, &s));
  EXPECT_EQ(s.last_command, kBadReply);
  // The old unit id must stop answering once the indicator has moved to 4, or a PLC could go on
  // reading it at the wrong address.
  EXPECT_FALSE(store.by_unit(3, &s));
  // The totals belong to the gateway and are not reset when its indicators are configured anew.
  EXPECT_EQ(store.commands().at(kBadReply), 1u);
}

// A reader of the store (the event stream) is woken by every change a page shows, a poll
// that starts or stops failing among them, and by nothing else.
TEST(Snapshots, WakeOnlyForWhatAPageShows) {
  Snapshots store;
  IndicatorConfig a;
  a.id = "a";
  store.set_indicators({a});
  const Topics topics("vx", "gw");
  IndicatorState state(a, topics, 1);
  // The steps run against one store and one state, so each result is judged against the one
  // before. Moving from one failure code to another is no change, since the poll was failing
  // already.
  struct Step {
    Result result;
    bool woken;
  };
  const Step steps[] = {
      {kBadReply, true},                   // starts failing
      {kBadReply, false},                  // still failing: nothing new to show
      {kWriteFailed, false}, {kOk, true},  // failing no more
      {kOk, false},
  };
  for (const Step& step : steps) {
    if (step.result != kOk) state.on_failure(step.result, "no reply", WallClock::now(), false);
    // Taken after the state has noted the failure and just before on_poll, so the difference is
    // the work of that one call.
    const std::uint64_t before = store.version();
    Poll poll;
    poll.result = step.result;
    store.on_poll(state, poll);
    EXPECT_EQ(store.version() > before, step.woken) << step.result;
  }
}

TEST(HttpHost, OnlyTheNamesOfThisGateway) {
  HttpConfig loopback;  // 127.0.0.1:8080
  // The name is given with capitals and asked for in lower case below, so the comparison must not
  // depend on case.
  loopback.allowed_hosts = {"GW.plant.local", "[fe80::1]", "10.1.2.3"};
  HttpConfig v6;
  // The listen address as written, then its host and its port.
  v6.listen = {"[::1]:8443", "::1", 8443};
  HttpConfig every;
  every.listen = {"0.0.0.0:8080", "0.0.0.0", 8080};
  const struct {
    // A reference, so the three configurations have to be declared before the table and outlive
    // it.
    const HttpConfig& config;
    const char* host;
    bool allowed;
  } kCases[] = {
      {loopback, "127.0.0.1:8080", true},
      {loopback, "127.0.0.1", true},
      {loopback, "localhost", true},
      {loopback, "localhost:8080", true},
      {loopback, "LocalHost:9000", true},  // a forwarded port
      {loopback, "localhost.", true},
      {loopback, "gw.plant.local:8080", true},
      {loopback, "gw.plant.local", true},
      {loopback, "[fe80::1]:8080", true},
      {loopback, "10.1.2.3", true},
      {loopback, "evil.example", false},  // a rebound name
      {loopback, "evil.example:8080", false},
      {loopback, "localhost.evil.example", false},
      {loopback, "127.0.0.2", false},
      {loopback, "", false},
      {loopback, "localhost:", false},
      {loopback, "localhost:80x", false},
      {loopback, "localhost:123456", false},
      {loopback, "localhost:8080:1", false},
      {loopback, "127.0.0.1 :8080", false},
      {loopback, "[fe80::1", false},
      {loopback, "fe80::1", false},
      {v6, "[::1]:8443", true},
      {v6, "[::1]", true},
      {v6, "[::2]:8443", false},
      {every, "10.9.8.7:8080", true},  // an address cannot be rebound
      {every, "[fe80::2]", true},
      {every, "0.0.0.0:8080", true},
      {every, "scale-room:8080", false},
      {every, "10.9.8.7.evil.example", false},
  };
  for (const auto& k : kCases) {
    // A port in the header is checked for its form only: 9000 passes for a listener on 8080, while
    // an empty, non-numeric or six-digit one is refused. Listening on all addresses admits any
    // literal address but still refuses names not in the list.
    EXPECT_EQ(host_allowed(k.host, k.config), k.allowed) << "\"" << k.host << "\"";
  }
}

// A gate the test opens: jobs that wait on it hold their thread.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mu);
    // The condition is tested before sleeping, so a job that arrives after the gate has opened
    // goes straight through. Nothing closes the gate again.
    m_cv.wait(lock, [this] { return m_open; });
  }
  void open() {
    {
      // Setting the flag under the lock keeps a waiter from missing the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard<std::mutex> lock(m_mu);
      m_open = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_open = false;
};

// Polls for about a second, 500 times 2 ms, and returns as soon as the condition holds. The last
// call decides, so a condition met during the final sleep still counts.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500 && !cond(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return cond();
}

TEST(BoundedPool, TakesWhatItsThreadsAndQueueHoldAndRefusesTheRest) {
  // Includes a pool with no queue at all, where a job is taken only if a thread is free for it.
  const struct { std::size_t threads, queue; } kCases[] = {{2, 1}, {1, 0}, {3, 3}};
  for (const auto& k : kCases) {
    BoundedPool pool(k.threads, k.queue);
    Gate gate;
    std::atomic<int> ran{0};
    const auto job = [&] {
      gate.wait();
      ++ran;
    };
    for (std::size_t i = 0; i < k.threads; ++i) ASSERT_TRUE(pool.try_submit(job)) << i;
    // Waits until each thread has picked up its job. Until then jobs could still be sitting in the
    // queue, and the submissions below would not measure the queue alone.
    ASSERT_TRUE(eventually([&] { return pool.busy() == k.threads; }));
    for (std::size_t i = 0; i < k.queue; ++i) EXPECT_TRUE(pool.try_submit(job)) << "queued " << i;
    EXPECT_FALSE(pool.try_submit(job)) << k.threads << " threads, " << k.queue << " queued";
    gate.open();
    const int all = static_cast<int>(k.threads + k.queue);
    // A job raises the count before its thread is free again, so the count alone would not show
    // that there is room for another.
    EXPECT_TRUE(eventually([&] { return ran.load() == all && pool.busy() == 0; }));
    EXPECT_TRUE(pool.try_submit(job)) << "room again once the jobs ended";
    // gate and ran are declared after the pool and so are destroyed before it. Waiting for this
    // last job makes sure it no longer uses them.
    EXPECT_TRUE(eventually([&] { return ran.load() == all + 1; }));
  }
}

TEST(BoundedPool, AStopDropsWhatWaitsAndLetsWhatRunsEnd) {
  BoundedPool pool(1, 2);
  Gate gate;
  // Its use count tells from outside whether the waiting job still exists, because the job holds a
  // copy: 2 while it waits, 1 once it has been destroyed.
  auto held = std::make_shared<int>(0);
  std::atomic<bool> first_ended{false};
  ASSERT_TRUE(pool.try_submit([&] {
    gate.wait();
    first_ended = true;
  }));
  // The only thread must be held by the first job before the second is submitted, so that the
  // second has to wait.
  ASSERT_TRUE(eventually([&] { return pool.busy() == 1; }));
  std::atomic<bool> second_ran{false};
  ASSERT_TRUE(pool.try_submit([&second_ran, held] { second_ran = true; }));
  EXPECT_EQ(held.use_count(), 2);
  // stop waits for the running job, and that job waits for the gate this thread opens further
  // down. Called here directly, it would never return.
  std::thread stopper([&] { pool.stop(); });
  // Also shows that the stop is under way, so the refusal checked next cannot run ahead of it.
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; })) << "the waiting job is dropped";
  EXPECT_FALSE(pool.try_submit([] {})) << "nothing is taken once stopping";
  gate.open();
  stopper.join();
  // Holds because the join comes after stop has returned, which it does only when the running job
  // has ended.
  EXPECT_TRUE(first_ended);
  EXPECT_FALSE(second_ran);
}

TEST(AcceptBackoff, DoublesToASecondAndStartsOver) {
  AcceptBackoff b;
  EXPECT_FALSE(b.failing());
  std::vector<long> waits;
  // Each call to next returns the wait and doubles the one after. 640 would lead to 1280, which is
  // capped at 1000.
  for (int i = 0; i < 9; ++i) waits.push_back(static_cast<long>(b.next().count()));
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_TRUE(b.failing());
  b.reset();
  EXPECT_FALSE(b.failing());
  // A reset takes the wait back to 10 ms, so an earlier shortage does not slow down the next one.
  EXPECT_EQ(b.next().count(), 10);
  // These mean the process or the system has run out of descriptors or memory, so trying again at
  // once would fail the same way. The second list concerns a single connection or an interrupted
  // call and needs no waiting.
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_TRUE(accept_wants_resources(e)) << e;
  for (int e : {ECONNABORTED, EINTR, EAGAIN, EPROTO}) EXPECT_FALSE(accept_wants_resources(e)) << e;
}

TEST(DescriptorBudget, CountsWhatEachListenerMayHold) {
  Config c;
  c.indicators.resize(3);
  // Both listeners are still off and must add nothing, whatever their default limits are.
  EXPECT_EQ(descriptors_needed(c), kBaseDescriptors + 3 * kDescriptorsPerIndicator);
  c.http.enabled = true;
  c.http.max_clients = 10;
  c.http.max_streams = 5;
  c.modbus.enabled = true;
  c.modbus.max_clients = 7;
  // With 10 clients and 5 streams HTTP adds 20 + 5 + 4 = 29, each client counting twice. Modbus
  // adds 7 + 2 = 9, one for each client and two of its own.
  EXPECT_EQ(descriptors_needed(c),
            kBaseDescriptors + 3 * kDescriptorsPerIndicator + (2 * 10 + 5 + 4) + (7 + 2));
}

}  // namespace
}  // namespace vx::gateway
