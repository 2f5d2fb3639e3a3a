// vxd's configuration: the TOML file read into plain values, every key checked. A file that
// names a key we do not know, a value outside its range or two indicators on one place is
// refused whole, with the file, line and column of the first fault and how to fix it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serial/open.h"

namespace vx::gateway {

struct MqttConfig {
  std::string url = "mqtt://127.0.0.1:1883";
  bool tls = false;  // mqtts://
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;  // default "vxd-<gateway name>"
  std::string username;
  std::string password_file;
  std::string password;  // read from password_file; never logged, never published
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  int keepalive_s = 30;
  int qos = 1;
  // The section the keys came from, for the words of a failure ("[mqtt]", "[sparkplug]").
  std::string section = "[mqtt]";
  bool operator==(const MqttConfig& o) const;
};

struct IndicatorConfig {
  std::string id;
  std::string name;  // for people (the page, the indicators list); the id when not given
  std::string port;  // as written: a device path, a port number, or a device server's URL
  serial::Target target;
  std::int32_t rate = 9600;
  std::int32_t address = 1;
  int poll_ms = 0;  // 0: as fast as the line allows
  double deadband = 0;
  int heartbeat_s = 30;
  int unit_id = 0;  // its Modbus unit, 1..247; 0 when no [modbus] is configured
  int line_no = 0;  // where its table starts in the file, for the checks across indicators
  int column_no = 0;
  // framing = "gap": its reads end on the 20 ms gap after the last byte, as the COM server's.
  bool gap_reads = false;
  // Weighings: taken on request (and with capture_on_print after print-result), or also
  // automatically once per load above capture_threshold.
  enum class Capture : unsigned char { kOff, kRequest, kAuto };
  Capture capture = Capture::kOff;
  double capture_threshold = 0;  // in the reading's unit; required with kAuto
  int capture_timeout_ms = 5000;
  bool capture_on_print = false;
  // Equal when nothing a worker uses differs; the place in the file does not count.
  bool operator==(const IndicatorConfig& o) const;
  // The line this indicator is on: indicators that share it share one worker.
  const std::string& line() const { return target.device; }
};

struct HomeAssistantConfig {
  bool enabled = false;
  std::string prefix = "homeassistant";
  bool operator==(const HomeAssistantConfig& o) const;
};

// A listener's address, "host:port" as written and read apart.
struct Listen {
  std::string text;
  std::string host;
  int port = 0;
  bool operator==(const Listen& o) const { return text == o.text; }
};

// How a 32-bit value lies in two registers; A is its most significant byte. The name is the
// bytes in the order they go out: registers first to last, each register high byte first.
enum class WordOrder : unsigned char { kABCD, kCDAB, kBADC, kDCBA };
struct WordOrderRow {
  WordOrder order;
  const char* name;     // "ABCD"
  const char* meaning;  // "high word first"
};
inline constexpr WordOrderRow kWordOrders[] = {
    {WordOrder::kABCD, "ABCD", "high word first"},
    {WordOrder::kCDAB, "CDAB", "low word first"},
    {WordOrder::kBADC, "BADC", "high word first, the bytes of each register swapped"},
    {WordOrder::kDCBA, "DCBA", "low word first, the bytes of each register swapped"},
};
const WordOrderRow& word_order_row(WordOrder order);

struct ModbusConfig {
  bool enabled = false;  // a [modbus] section turns the server on
  Listen listen{"127.0.0.1:1502", "127.0.0.1", 1502};
  WordOrder word_order = WordOrder::kABCD;
  bool writable = false;  // coils press keys only when true
  int max_clients = 64;
  int idle_timeout_s = 60;         // a connection with no request for this long is closed
  bool offline_exception = false;  // 0x0B in place of the kept value of an offline indicator
  bool operator==(const ModbusConfig& o) const;
};

struct HttpConfig {
  bool enabled = false;  // an [http] section turns the server on
  Listen listen{"127.0.0.1:8080", "127.0.0.1", 8080};
  std::string token_file;
  std::string token;  // read from token_file; never logged
  int max_clients = 256;
  int max_streams = 64;                    // event streams at once, each on a thread of its own
  std::vector<std::string> allowed_hosts;  // names a Host header may carry beside the listen host
  bool operator==(const HttpConfig& o) const;
};

inline constexpr const char* kDefaultJournalPath = "/var/lib/vxd/journal.db";

struct JournalConfig {
  // A [journal] section turns the journal on; without one it is on only under the unit (see
  // journal_wanted).
  bool enabled = false;
  std::string path = kDefaultJournalPath;  // relative: from the configuration's folder
  int retention_days = 90;                 // 0 keeps every record
  int max_inflight = 16;                   // records handed to the broker unacknowledged, at most
  bool operator==(const JournalConfig& o) const;
};

// Sparkplug B: vxd as an edge node, on when the section is given. Its connection is one of its
// own, each key defaulting to [mqtt]'s (the client id with -spb).
struct SparkplugConfig {
  bool enabled = false;
  std::string group_id;
  std::string edge_node_id;     // default the gateway's name
  std::string primary_host_id;  // empty: births at once on every connection
  std::string state_file;       // where bdSeq is kept across restarts
  MqttConfig mqtt;
  bool operator==(const SparkplugConfig& o) const;
};

// Where bdSeq is kept when no state_file is given: in systemd's StateDirectory, else here.
inline constexpr const char* kDefaultStateFolder = "/var/lib/vxd";
inline constexpr const char* kBdSeqFile = "sparkplug-bdseq";
// Beside it: the last journal id sent as a weighing DDATA.
inline constexpr const char* kWeighingMarkFile = "sparkplug-weighings";

struct Config {
  std::string name;  // the topic segment; default the host name
  std::string topic_prefix = "vx";
  MqttConfig mqtt;
  HomeAssistantConfig homeassistant;
  ModbusConfig modbus;
  HttpConfig http;
  JournalConfig journal;
  SparkplugConfig sparkplug;
  std::vector<IndicatorConfig> indicators;
  std::vector<std::string> warnings;  // what is accepted but should be fixed
};

struct ConfigError {
  std::string file;
  int line = 0;
  int column = 0;
  std::string message;       // what is wrong, then how to fix it
  std::string text() const;  // "file:line:column: message"
};

inline constexpr int kExitConfig = 78;  // sysexits' EX_CONFIG
inline constexpr const char* kDefaultConfigPath = "/etc/vxd/vxd.toml";

// Reads text as the file at path (path names it in errors; relative file names in it are
// taken from path's folder). False with *error set on the first fault.
bool parse_config(std::string_view text, const std::string& path, Config* out, ConfigError* error);
bool load_config(const std::string& path, Config* out, ConfigError* error);

// The checks that span indicators (unique ids, one place per line and address, one rate per
// line), also run after --sim adds its own.
bool check_indicators(const Config& config, const std::string& path, ConfigError* error);

// What --check-config prints: the indicators and the topics they are served on.
std::string describe_config(const Config& config);

std::string host_name();

// Whether vxd keeps a journal: with a [journal] section, or when systemd gives it a state
// folder (the unit's StateDirectory=vxd sets STATE_DIRECTORY), at the default path then.
bool journal_wanted(const Config& config);

}  // namespace vx::gateway
