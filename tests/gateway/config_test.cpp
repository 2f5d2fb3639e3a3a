// The configuration as a user writes it: every key read, and each fault refused at its place
// with words that say what to write instead.
#include "gateway/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace vx::gateway {
namespace {

// Hands configuration text straight to parse_config and checks what comes back: on success the
// fields of Config, on refusal the file, line, column and message of ConfigError. Accepted texts
// go through parse_ok, whose path argument sets the folder that relative file names are resolved
// against. A refusal there marks the test failed but does not stop it, so the Config is returned
// and the checks after it still run. Refused texts come from two tables: one for faults within a
// text, run as separate parameterized cases, and one for clashes between two indicators. Tests
// that need a password file build a temporary folder and remove it at their end.
Config parse_ok(const std::string& text, const std::string& path = "/etc/vxd/vxd.toml") {
  Config c;
  ConfigError e;
  EXPECT_TRUE(parse_config(text, path, &c, &e)) << e.text();
  return c;
}

TEST(Config, DefaultsOfAnEmptyFile) {
  const Config c = parse_ok("");
  // Compared with host_name() rather than a literal, so the test holds on whatever machine runs
  // it; the default client id below is built from the same name.
  EXPECT_EQ(c.name, host_name());
  EXPECT_EQ(c.topic_prefix, "vx");
  EXPECT_EQ(c.mqtt.url, "mqtt://127.0.0.1:1883");
  EXPECT_EQ(c.mqtt.host, "127.0.0.1");
  EXPECT_EQ(c.mqtt.port, 1883);
  EXPECT_FALSE(c.mqtt.tls);
  EXPECT_EQ(c.mqtt.client_id, "vxd-" + host_name());
  EXPECT_EQ(c.mqtt.keepalive_s, 30);
  EXPECT_EQ(c.mqtt.qos, 1);
  EXPECT_FALSE(c.homeassistant.enabled);
  EXPECT_EQ(c.homeassistant.prefix, "homeassistant");
  EXPECT_FALSE(c.journal.enabled);
  EXPECT_EQ(c.journal.path, "/var/lib/vxd/journal.db");
  EXPECT_EQ(c.journal.retention_days, 90);
  EXPECT_TRUE(c.indicators.empty());
}

// A [journal] turns it on, even empty; a relative path is taken from the configuration's folder.
TEST(Config, JournalSection) {
  // Each row gives the text, then the resolved path and the days expected from it. The second
  // row's "w/j.db" joins the folder of parse_ok's default path and becomes /etc/vxd/w/j.db, while
  // the third is absolute and stays as written. The values 0 and 36500 are the two ends of the
  // accepted range.
  const struct {
    const char* text;
    const char* path;
    int days;
  } kCases[] = {
      {"[journal]\n", "/var/lib/vxd/journal.db", 90},
      {"[journal]\npath = \"w/j.db\"\nretention_days = 0\n", "/etc/vxd/w/j.db", 0},
      {"[journal]\npath = \"/srv/j.db\"\nretention_days = 36500\n", "/srv/j.db", 36500},
  };
  for (const auto& k : kCases) {
    const Config c = parse_ok(k.text);
    EXPECT_TRUE(c.journal.enabled) << k.text;
    EXPECT_EQ(c.journal.path, k.path);
    EXPECT_EQ(c.journal.retention_days, k.days);
    // The description has to show the resolved path, not the text the user wrote: for the second
    // row it must contain "journal /etc/vxd/w/j.db".
    EXPECT_NE(describe_config(c).find(std::string("journal ") + k.path), std::string::npos);
  }
}

// Needs a real folder because the password file is opened during the parse. client.pem and
// client.key are never created, so the parse must accept those names without the files being
// there. The first indicator sets its keys away from the defaults; the second gives just id and
// port, so that its defaults show.
TEST(Config, EveryKeyRead) {
  // mkdtemp writes the final name over the six X characters, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/vxd_config_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/vxd.toml";
  // The stream is a temporary, closed and flushed at the end of this statement, so the text is on
  // disk before parse_ok reads it. The newline is there to check that it is dropped from the
  // password.
  std::ofstream(std::string(dir) + "/secret") << "s3cret\n";
  const Config c = parse_ok(R"(
[gateway]
name = "line-4"
topic_prefix = "plant/weights"
[mqtt]
url = "mqtts://[::1]:8884"
client_id = "vxd-a"
username = "vxd"
password_file = "secret"
ca_file = "/etc/ssl/ca.pem"
cert_file = "client.pem"
key_file = "client.key"
keepalive_s = 10
qos = 2
[homeassistant]
enabled = true
prefix = "ha"
[[indicator]]
id = "silo_1"
name = "Silo 1, flour"
port = "/dev/ttyUSB0"
rate = 19200
address = 12
poll_ms = 250
deadband = 0.5
heartbeat_s = 60
[[indicator]]
id = "b"
port = "tcp://10.0.0.5:4001"
)",
                            path);
  EXPECT_EQ(c.name, "line-4");
  EXPECT_EQ(c.topic_prefix, "plant/weights");
  EXPECT_TRUE(c.mqtt.tls);
  // The brackets only separate an IPv6 address from its port in the URL: "[::1]:8884" has to split
  // into the host ::1 and the port 8884.
  EXPECT_EQ(c.mqtt.host, "::1");
  EXPECT_EQ(c.mqtt.port, 8884);
  EXPECT_EQ(c.mqtt.client_id, "vxd-a");
  EXPECT_EQ(c.mqtt.username, "vxd");
  EXPECT_EQ(c.mqtt.password_file, std::string(dir) + "/secret") << "beside the file";
  EXPECT_EQ(c.mqtt.password, "s3cret") << "the first line, without its end";
  EXPECT_EQ(c.mqtt.ca_file, "/etc/ssl/ca.pem");
  EXPECT_EQ(c.mqtt.cert_file, std::string(dir) + "/client.pem");
  EXPECT_EQ(c.mqtt.keepalive_s, 10);
  EXPECT_EQ(c.mqtt.qos, 2);
  EXPECT_TRUE(c.homeassistant.enabled);
  EXPECT_EQ(c.homeassistant.prefix, "ha");
  // ASSERT rather than EXPECT, because the lines below index elements 0 and 1 and must not run on
  // a shorter vector.
  ASSERT_EQ(c.indicators.size(), 2u);
  const IndicatorConfig& a = c.indicators[0];
  EXPECT_EQ(a.id, "silo_1");
  EXPECT_EQ(a.name, "Silo 1, flour");
  EXPECT_EQ(a.target.kind, serial::NameKind::kPath);
  EXPECT_EQ(a.rate, 19200);
  EXPECT_EQ(a.address, 12);
  EXPECT_EQ(a.poll_ms, 250);
  // 0.5 has an exact binary form, so comparing for equality needs no tolerance.
  EXPECT_EQ(a.deadband, 0.5);
  EXPECT_EQ(a.heartbeat_s, 60);
  const IndicatorConfig& b = c.indicators[1];
  EXPECT_EQ(b.target.kind, serial::NameKind::kTcp);
  EXPECT_EQ(b.rate, 9600);
  EXPECT_EQ(b.name, "b") << "the id, when no name is given";
  EXPECT_EQ(b.address, 1);
  EXPECT_EQ(b.poll_ms, 0);
  EXPECT_EQ(b.heartbeat_s, 30);
  // rmdir removes only an empty folder, so the secret has to go first.
  unlink((std::string(dir) + "/secret").c_str());
  rmdir(dir);
}

// One text that must be refused, with the place and the words expected. The name only labels the
// case in test output.
struct Refusal {
  const char* name;
  const char* text;
  // Line and column count from 1. A bad value is reported where the value starts: in "keepalive_s
  // = 4" eleven letters and " = " come first, so the column is 15. An unknown key is reported at
  // the key itself, and a missing one at the header of its table.
  int line;
  int column;
  const char* says;  // a part of the message
};

// GoogleTest finds this overload through the namespace of Refusal and uses it to print the
// parameter of a case; without it the struct would be shown as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.name;
}

const char kTwo[] = "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\n";

// Each text should hold a single fault, since one error is reported and its position is compared
// exactly. Adding a line or a space to a text moves the expected line or column with it. Numeric
// limits are probed just outside the range where possible, such as 4 for 5..65535 or 86401 for
// 1..86400.
const Refusal kRefusals[] = {
    {"not TOML", "[gateway\nname = 1\n", 1, 9, "see docs/vxd.md"},
    {"unknown section", "[mqt]\nurl = \"mqtt://x\"\n", 1, 2, "unknown key \"mqt\" at the top"},
    {"typo in a key", "[mqtt]\nurl = \"mqtt://x\"\nkeepalive = 5\n", 3, 1,
     "unknown key \"keepalive\" in [mqtt]; the keys there are url, client_id"},
    {"typo in an indicator", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\npoll = 5\n", 4, 1,
     "unknown key \"poll\" in [[indicator]]"},
    {"mqtt as a value", "mqtt = 3\n", 1, 8, "mqtt is a table"},
    {"url scheme", "[mqtt]\nurl = \"http://broker:1883\"\n", 2, 7, "mqtt:// or mqtts://"},
    {"url port", "[mqtt]\nurl = \"mqtt://broker:70000\"\n", 2, 7, "1 to 65535"},
    {"url path", "[mqtt]\nurl = \"mqtt://broker/x\"\n", 2, 7, "nothing after the port"},
    {"url not a string", "[mqtt]\nurl = 1883\n", 2, 7, "url is a string"},
    {"keepalive under 5", "[mqtt]\nkeepalive_s = 4\n", 2, 15, "give 5..65535"},
    {"qos 3", "[mqtt]\nqos = 3\n", 2, 7, "give 0..2"},
    {"ca without tls", "[mqtt]\nca_file = \"/ca.pem\"\n", 2, 11, "give an mqtts:// url"},
    {"cert without key", "[mqtt]\nurl = \"mqtts://b\"\ncert_file = \"/c.pem\"\n", 3, 13,
     "cert_file and key_file come together"},
    {"password without user", "[mqtt]\npassword_file = \"/etc/passwd\"\n", 2, 17,
     "needs a username"},
    {"password file missing", "[mqtt]\nusername = \"u\"\npassword_file = \"/nonexistent/pw\"\n", 3,
     17, "/nonexistent/pw cannot be read: No such file"},
    {"name with a slash", "[gateway]\nname = \"a/b\"\n", 2, 8, "one topic segment"},
    {"prefix with a wildcard", "[gateway]\ntopic_prefix = \"vx/#\"\n", 2, 16, "without + or #"},
    {"indicator without id", "[[indicator]]\nport = \"/dev/ttyS0\"\n", 1, 1, "needs an id"},
    {"id with capitals", "[[indicator]]\nid = \"Scale\"\nport = \"/dev/ttyS0\"\n", 2, 6,
     "a-z, 0-9, _ and -"},
    {"name with a newline", "[[indicator]]\nid = \"a\"\nname = \"a\\nb\"\nport = \"/dev/ttyS0\"\n",
     3, 8, "name holds a control character"},
    {"name too long",
     "[[indicator]]\nid = \"a\"\nname = "
     "\"0123456789012345678901234567890123456789012345678901234567890123456789\"\nport = "
     "\"/dev/ttyS0\"\n",
     3, 8, "name is at most 64 bytes"},
    {"indicator without port", "[[indicator]]\nid = \"a\"\n", 1, 1, "port is missing"},
    {"bad device server URL", "[[indicator]]\nid = \"a\"\nport = \"tcp://host\"\n", 3, 8,
     "rfc2217://HOST:PORT or tcp://HOST:PORT"},
    {"port number 0", "[[indicator]]\nid = \"a\"\nport = 0\n", 3, 8,
     "port 0: COM0 maps to no device: a port number is 1..255, or give a device path"},
    // A number and its text have the one range of serial/.
    {"port number 256", "[[indicator]]\nid = \"a\"\nport = 256\n", 3, 8,
     "port 256: COM256 maps to no device: a port number is 1..255"},
    {"port number 300", "[[indicator]]\nid = \"a\"\nport = 300\n", 3, 8,
     "COM300 maps to no device: a port number is 1..255"},
    {"port number 300 as text", "[[indicator]]\nid = \"a\"\nport = \"300\"\n", 3, 8,
     "port \"300\": COM300 maps to no device: a port number is 1..255"},
    {"port number beyond 32 bits", "[[indicator]]\nid = \"a\"\nport = 5000000000\n", 3, 8,
     "a port number is 1..255"},
    {"rate out of range", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nrate = 10\n", 4, 8,
     "rate 10 is outside 50..4000000, the range of a baud rate"},
    {"address out of range", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\naddress = 1000\n",
     4, 11, "address 1000 is outside 1..99: the frame carries the address in two digits"},
    {"address of three digits", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\naddress = 100\n",
     4, 11, "address 100 is outside 1..99: the frame carries the address in two digits"},
    // 123 would reach the indicator at 12: two lines naming 12 and 123 would be one indicator.
    {"address that would alias",
     "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\naddress = 123\n", 4, 11,
     "address 123 is outside 1..99: the frame carries the address in two digits"},
    {"address 0", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\naddress = 0\n", 4, 11,
     "address 0 is outside 1..99"},
    {"negative deadband", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ndeadband = -1\n", 4,
     12, "0 or more"},
    {"heartbeat 0", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nheartbeat_s = 0\n", 4, 15,
     "give 1..86400"},
    {"framing neither mode",
     "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nframing = \"fast\"\n", 4, 11,
     "framing \"fast\" is \"framed\" or \"gap\""},
    {"framing not a string", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\nframing = 1\n", 4,
     11, "framing is a string"},
    {"indicator as a table", "[indicator]\nid = \"a\"\n", 1, 1, "one [[indicator]] per indicator"},
    {"modbus idle time-out 0", "[modbus]\nidle_timeout_s = 0\n", 2, 18,
     "[modbus] idle_timeout_s 0 is outside its range; give 1..86400"},
    {"modbus idle time-out over a day", "[modbus]\nidle_timeout_s = 86401\n", 2, 18,
     "give 1..86400"},
    {"modbus idle time-out in quotes", "[modbus]\nwritable = true\nidle_timeout_s = \"60\"\n", 3,
     18, "[modbus] idle_timeout_s is a whole number"},
    {"journal key unknown", "[journal]\nfile = \"j.db\"\n", 2, 1, "unknown key"},
    {"journal path empty", "[journal]\npath = \"\"\n", 2, 8, "names the journal's file"},
    {"journal path a folder", "[journal]\npath = \"/var/lib/vxd/\"\n", 2, 8,
     "names the journal's file"},
    {"journal retention negative", "[journal]\nretention_days = -1\n", 2, 18,
     "[journal] retention_days -1 is outside its range; give 0..36500"},
    {"journal retention in quotes", "[journal]\nretention_days = \"90\"\n", 2, 18,
     "is a whole number"},
    {"journal as a value", "journal = \"/var/lib/vxd/journal.db\"\n", 1, 11,
     "journal is a table: [journal]"},
    {"journal max_inflight zero", "[journal]\nmax_inflight = 0\n", 2, 16,
     "[journal] max_inflight 0 is outside its range; give 1..1000"},
    {"capture neither word", "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ncapture = \"on\"\n",
     4, 11, "capture \"on\" is \"off\", \"request\" or \"auto\""},
    {"capture auto without its threshold",
     "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ncapture = \"auto\"\n", 4, 11,
     "capture = \"auto\" needs capture_threshold"},
    {"capture threshold a word",
     "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ncapture_threshold = \"50\"\n", 4, 21,
     "capture_threshold is a number"},
    {"capture time-out too short",
     "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ncapture_timeout_ms = 10\n", 4, 22,
     "capture_timeout_ms 10 is outside its range; give 100..600000"},
    {"capture on print not a boolean",
     "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ncapture_on_print = 1\n", 4, 20,
     "capture_on_print is true or false"},
};

// Carries no state of its own; it only ties the Refusal parameter to the TEST_P below.
class ConfigRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ConfigRefusal, SaysWhereAndWhat) {
  const Refusal& r = GetParam();
  Config c;
  // A marker set before the call: if parse_config wrote its results as it went, a text with its
  // fault in a later line could already have replaced this name or reset it to the default.
  c.name = "untouched";
  ConfigError e;
  // Stops here if the text is accepted, as the error's fields would then say nothing about the
  // row.
  ASSERT_FALSE(parse_config(r.text, "vxd.toml", &c, &e));
  EXPECT_EQ(e.file, "vxd.toml");
  EXPECT_EQ(e.line, r.line) << e.text();
  EXPECT_EQ(e.column, r.column) << e.text();
  EXPECT_NE(e.message.find(r.says), std::string::npos) << e.text();
  // rfind with position 0 can match only at the very start, so this is a prefix test: the row "qos
  // 3" must give a text that begins with "vxd.toml:2:".
  EXPECT_EQ(e.text().rfind("vxd.toml:" + std::to_string(r.line) + ":", 0), 0u) << e.text();
  EXPECT_EQ(c.name, "untouched") << "nothing of a refused file is taken";
}

// Makes one case per row, so a new row in the table is run without further code. The cases are
// numbered by their position, so inserting a row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Table, ConfigRefusal, ::testing::ValuesIn(kRefusals));

// [sparkplug] takes [mqtt]'s connection as [mqtt] found it (its file names resolved once),
// overrides what it gives, and has a client id of its own.
TEST(Config, SparkplugOverMqtt) {
  // The relative path "conf/vxd.toml" matters: resolving an inherited name twice would give
  // conf/conf/client.pem, whereas with an absolute folder a second resolution would change nothing
  // and the mistake would go unseen.
  const Config c = parse_ok(R"(
[gateway]
name = "line-4"
[mqtt]
url = "mqtts://broker:8883"
username = "vxd"
cert_file = "client.pem"
key_file = "client.key"
keepalive_s = 10
[sparkplug]
group_id = "plant"
ca_file = "spb-ca.pem"
state_file = "bdseq"
)",
                            "conf/vxd.toml");
  const SparkplugConfig& s = c.sparkplug;
  EXPECT_TRUE(s.enabled);
  // No edge_node_id is written, so the gateway's name stands in for it.
  EXPECT_EQ(s.edge_node_id, "line-4");
  // Built as "vxd-", the gateway's name and "-spb". It must differ from the [mqtt] client id,
  // because an MQTT broker drops the older connection when a second one arrives with the same id.
  EXPECT_EQ(s.mqtt.client_id, "vxd-line-4-spb");
  EXPECT_EQ(s.mqtt.host, "broker");
  EXPECT_TRUE(s.mqtt.tls);
  EXPECT_EQ(s.mqtt.username, "vxd");
  EXPECT_EQ(s.mqtt.keepalive_s, 10);
  EXPECT_EQ(s.mqtt.cert_file, "conf/client.pem");
  EXPECT_EQ(s.mqtt.ca_file, "conf/spb-ca.pem");
  // The override works on a copy: a ca_file given in [sparkplug] must not find its way back into
  // [mqtt].
  EXPECT_EQ(c.mqtt.ca_file, "");
  EXPECT_EQ(s.state_file, "conf/bdseq");
  EXPECT_EQ(s.mqtt.section, "[sparkplug]");
  // The text above has no key that enables it; the presence of the section does, and without one
  // it stays off.
  EXPECT_FALSE(parse_ok("").sparkplug.enabled);
}

// Reads are framed unless an indicator asks for the gap; a change of it is a change of the
// indicator, which a reload hands to its worker.
TEST(Config, FramingPerIndicator) {
  // The three share a port, so each needs an address of its own (1 by default, then 2 and 3), or
  // the text would be refused as a clash. The third spells out the default, which must read the
  // same as leaving it out.
  const Config c = parse_ok(
      "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\n"
      "[[indicator]]\nid = \"b\"\nport = \"/dev/ttyS0\"\naddress = 2\nframing = \"gap\"\n"
      "[[indicator]]\nid = \"c\"\nport = \"/dev/ttyS0\"\naddress = 3\nframing = \"framed\"\n");
  ASSERT_EQ(c.indicators.size(), 3u);
  EXPECT_FALSE(c.indicators[0].gap_reads);
  EXPECT_TRUE(c.indicators[1].gap_reads);
  EXPECT_FALSE(c.indicators[2].gap_reads);
  // The copy differs from its source in gap_reads alone, so the comparison fails only if
  // operator== takes that field into account.
  IndicatorConfig other = c.indicators[1];
  other.gap_reads = false;
  EXPECT_FALSE(other == c.indicators[1]);
}

// Weighings: off unless asked for; an indicator that captures turns the journal on, and a
// change of its capture keys is a change of the indicator.
TEST(Config, CapturePerIndicator) {
  // Indicator "a" shows the capture defaults and "b" sets the keys. The [journal] section already
  // turns the journal on here, so the effect of capture on it is checked at the end with texts
  // that have no such section.
  const Config c = parse_ok(
      "[journal]\nmax_inflight = 64\n"
      "[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\n"
      "[[indicator]]\nid = \"b\"\nport = \"/dev/ttyS0\"\naddress = 2\ncapture = \"auto\"\n"
      "capture_threshold = 50.5\ncapture_timeout_ms = 2000\ncapture_on_print = true\n");
  ASSERT_EQ(c.indicators.size(), 2u);
  EXPECT_EQ(c.journal.max_inflight, 64);
  const IndicatorConfig& a = c.indicators[0];
  EXPECT_EQ(a.capture, IndicatorConfig::Capture::kOff);
  EXPECT_EQ(a.capture_timeout_ms, 5000);
  EXPECT_FALSE(a.capture_on_print);
  const IndicatorConfig& b = c.indicators[1];
  EXPECT_EQ(b.capture, IndicatorConfig::Capture::kAuto);
  EXPECT_EQ(b.capture_threshold, 50.5);
  EXPECT_EQ(b.capture_timeout_ms, 2000);
  EXPECT_TRUE(b.capture_on_print);
  IndicatorConfig other = b;
  other.capture_threshold = 60;
  EXPECT_FALSE(other == b);
  EXPECT_EQ(parse_ok("").journal.max_inflight, 16);
  // A pair that differs only in the capture key: without it the journal stays off, with "request"
  // it comes on although no [journal] is written.
  EXPECT_FALSE(parse_ok("[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\n").journal.enabled);
  EXPECT_TRUE(parse_ok("[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\ncapture = \"request\"\n")
                  .journal.enabled);
}

// The checks across indicators name both and the line of the first.
TEST(Config, ClashesBetweenIndicators) {
  // Each row is a second indicator to append to kTwo: the same id on another port, then the same
  // port at the same default address, then a free address but a rate of 19200 against the first
  // one's 9600.
  const struct {
    const char* second;
    const char* says;
  } kCases[] = {
      {"[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS1\"\n", "id \"a\" is taken already (line 1)"},
      {"[[indicator]]\nid = \"b\"\nport = \"/dev/ttyS0\"\n",
       "\"b\" and \"a\" (line 1) are both /dev/ttyS0 at address 1"},
      {"[[indicator]]\nid = \"b\"\nport = \"/dev/ttyS0\"\naddress = 2\nrate = 19200\n",
       "the indicators of one line share its rate"},
  };
  for (const auto& k : kCases) {
    Config c;
    ConfigError e;
    ASSERT_FALSE(parse_config(std::string(kTwo) + k.second, "f", &c, &e)) << k.second;
    EXPECT_EQ(e.line, 4) << e.text();
    EXPECT_NE(e.message.find(k.says), std::string::npos) << e.text();
  }
  // The last row again without its rate, which shows that sharing a port is accepted once the
  // addresses differ and the rates agree.
  const Config ok = parse_ok(std::string(kTwo) +
                             "[[indicator]]\nid = \"b\"\nport = \"/dev/ttyS0\"\naddress = 2\n");
  // line() here identifies the serial line an indicator hangs on, not a line of the file; it
  // leaves the address out, so both indicators give the same value.
  EXPECT_EQ(ok.indicators[0].line(), ok.indicators[1].line()) << "one line, two addresses";
}

// Topics are joined from the prefix, the gateway's name and the indicator's id: "vx", "gw" and "a"
// give vx/gw/a/state. The parts are searched for one by one, so their order and layout in the
// description may change without breaking the test.
TEST(Config, CheckedFileIsDescribedWithItsTopics) {
  const Config c = parse_ok(
      "[gateway]\nname = \"gw\"\n[[indicator]]\nid = \"a\"\nport = \"/dev/ttyS0\"\n"
      "poll_ms = 100\n");
  const std::string d = describe_config(c);
  for (const char* part :
       {"gateway gw on mqtt://127.0.0.1:1883 as vxd-gw", "vx/gw/status", "vx/gw/indicators",
        "indicator a: /dev/ttyS0 at 9600 baud, address 1, polled every 100 ms", "vx/gw/a/state",
        "vx/gw/a/availability", "vx/gw/a/error", "vx/gw/a/cmd"}) {
    EXPECT_NE(d.find(part), std::string::npos) << part << " in\n" << d;
  }
}

TEST(Config, PasswordNeverInTheDescription) {
  char dir[] = "/tmp/vxd_pw_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pw = std::string(dir) + "/pw";
  std::ofstream(pw) << "hunter2-secret\n";
  const Config c = parse_ok("[mqtt]\nusername = \"u\"\npassword_file = \"" + pw + "\"\n");
  EXPECT_EQ(c.mqtt.password, "hunter2-secret");
  // Looks for the first part of the password only, so a description that cut it short after
  // "hunter2" would be caught as well.
  EXPECT_EQ(describe_config(c).find("hunter2"), std::string::npos);
  // Readable by every user: accepted, with a warning that says how to fix it.
  chmod(pw.c_str(), 0644);
  // Parsed anew because the warning depends on the file's mode at the time of the parse; 0644 lets
  // every user read it.
  const Config open_to_all = parse_ok("[mqtt]\nusername = \"u\"\npassword_file = \"" + pw + "\"\n");
  // Must stop the test if there is no warning, since element 0 is read next.
  ASSERT_EQ(open_to_all.warnings.size(), 1u);
  EXPECT_NE(open_to_all.warnings[0].find("can be read by every user; make it 0640"),
            std::string::npos);
  // Applies the very mode the warning advises: it takes away reading by others and keeps it for
  // the group, and the warning has to disappear.
  chmod(pw.c_str(), 0640);
  EXPECT_TRUE(
      parse_ok("[mqtt]\nusername = \"u\"\npassword_file = \"" + pw + "\"\n").warnings.empty());
  unlink(pw.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace vx::gateway
