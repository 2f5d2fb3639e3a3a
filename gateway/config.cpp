/*
 * Turns the gateway's TOML text into a checked Config, or into one ConfigError that points at a
 * line and column. load_config reads the file and hands its text to parse_config, which takes the
 * sections in a fixed order because later ones use values from earlier ones: the gateway's name
 * feeds the MQTT client id, and [sparkplug] starts from a copy of [mqtt]. A Reader carries the
 * path and the error through the section readers, which return false at the first problem.
 * check_indicators then compares the indicators with one another. The equality operators and
 * describe_config work on finished configurations.
 */
#include "gateway/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <sstream>

#include "gateway/log.h"
#include "gateway/topics.h"
#include "protocol/fields.h"

namespace vx::gateway {

// Compares the password itself and not password_file, so a new secret in the same file makes two
// configurations differ. host, port and tls need no comparing of their own: parse_mqtt_url derives
// them from url.
bool MqttConfig::operator==(const MqttConfig& o) const {
  return url == o.url && client_id == o.client_id && username == o.username &&
         password == o.password && ca_file == o.ca_file && cert_file == o.cert_file &&
         key_file == o.key_file && keepalive_s == o.keepalive_s && qos == o.qos;
}

// Compares the resolved target.device and not port as it was written, so two spellings of one
// device count as equal. line_no and column_no take no part either: moving an entry within the
// file does not change it.
bool IndicatorConfig::operator==(const IndicatorConfig& o) const {
  return id == o.id && name == o.name && target.device == o.target.device && rate == o.rate &&
         address == o.address && poll_ms == o.poll_ms && deadband == o.deadband &&
         heartbeat_s == o.heartbeat_s && gap_reads == o.gap_reads && capture == o.capture &&
         capture_threshold == o.capture_threshold && capture_timeout_ms == o.capture_timeout_ms &&
         capture_on_print == o.capture_on_print;
}

bool HomeAssistantConfig::operator==(const HomeAssistantConfig& o) const {
  return enabled == o.enabled && prefix == o.prefix;
}

bool ModbusConfig::operator==(const ModbusConfig& o) const {
  return enabled == o.enabled && listen == o.listen && word_order == o.word_order &&
         writable == o.writable && max_clients == o.max_clients &&
         idle_timeout_s == o.idle_timeout_s && offline_exception == o.offline_exception;
}

// The token is compared by its content, like the MQTT password; token_file takes no part.
bool HttpConfig::operator==(const HttpConfig& o) const {
  return enabled == o.enabled && listen == o.listen && token == o.token &&
         max_clients == o.max_clients && max_streams == o.max_streams &&
         allowed_hosts == o.allowed_hosts;
}

bool JournalConfig::operator==(const JournalConfig& o) const {
  return enabled == o.enabled && path == o.path && retention_days == o.retention_days &&
         max_inflight == o.max_inflight;
}

// True without a [journal] section too, when STATE_DIRECTORY is set and not empty. That makes the
// answer depend on the environment of the process as well as on the configuration.
bool journal_wanted(const Config& config) {
  const char* state = std::getenv("STATE_DIRECTORY");
  return config.journal.enabled || (state != nullptr && *state != '\0');
}

// The nested mqtt comparison covers the connection, including what read_sparkplug copied from
// [mqtt]. A new broker url in [mqtt] that this section inherits therefore makes it differ as well.
bool SparkplugConfig::operator==(const SparkplugConfig& o) const {
  return enabled == o.enabled && group_id == o.group_id && edge_node_id == o.edge_node_id &&
         primary_host_id == o.primary_host_id && state_file == o.state_file && mqtt == o.mqtt;
}

// A line of 0 means the error has no place in the text, as when load_config cannot open the file;
// the position is then left out. Otherwise the result has the form file:12:5: message.
std::string ConfigError::text() const {
  if (line <= 0) return file + ": " + message;
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

std::string host_name() {
  // The buffer starts zeroed and gethostname is told it is one byte shorter, so the last byte
  // stays 0 even when a long name is cut off without a terminator.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "vxd";
  return name;
}

// Falls back to the first row of kWordOrders for a value no row holds, so the returned reference
// is valid for any argument; the table must keep at least one row.
const WordOrderRow& word_order_row(WordOrder order) {
  for (const WordOrderRow& w : kWordOrders) {
    if (w.order == order) return w;
  }
  return kWordOrders[0];
}

namespace {

// Null when a name fits a tile and a log line: printable, well-formed UTF-8, at most 64 bytes.
const char* name_problem(const std::string& name) {
  if (name.size() > 64) return "is at most 64 bytes long";
  // Backslashes are dropped before the comparison, so one in a name cannot by itself make
  // escaped() differ from its input and have the name refused.
  std::string plain = name;
  plain.erase(std::remove(plain.begin(), plain.end(), '\\'), plain.end());
  if (escaped(plain) != plain) return "holds a control character or a byte that is not UTF-8";
  return nullptr;
}

// The lists of keys from here on are what known_keys accepts for each section. The section readers
// run that check first, so a key that is read but not listed is refused as unknown: a new key goes
// in both places.
const std::initializer_list<const char*> kGatewayKeys = {"name", "topic_prefix"};
const std::initializer_list<const char*> kMqttKeys = {"url",           "client_id",   "username",
                                                      "password_file", "ca_file",     "cert_file",
                                                      "key_file",      "keepalive_s", "qos"};
const std::initializer_list<const char*> kHomeAssistantKeys = {"enabled", "prefix"};
const std::initializer_list<const char*> kIndicatorKeys = {"id",
                                                           "name",
                                                           "port",
                                                           "rate",
                                                           "address",
                                                           "poll_ms",
                                                           "deadband",
                                                           "heartbeat_s",
                                                           "unit_id",
                                                           "framing",
                                                           "capture",
                                                           "capture_threshold",
                                                           "capture_timeout_ms",
                                                           "capture_on_print"};
// There is no enabled key here, nor for [http], [sparkplug] and [journal]: the presence of the
// section switches it on. [homeassistant] does have such a key.
const std::initializer_list<const char*> kModbusKeys = {
    "listen", "word_order", "writable", "max_clients", "idle_timeout_s", "offline_exception"};
const std::initializer_list<const char*> kHttpKeys = {"listen", "token_file", "max_clients",
                                                      "max_streams", "allowed_hosts"};
// These are the connection keys of [mqtt] without qos, plus the section's own. read_connection
// would read a qos, but known_keys refuses it here first, so the value set by read_sparkplug
// stands.
const std::initializer_list<const char*> kSparkplugKeys = {
    "group_id", "edge_node_id",  "primary_host_id", "state_file", "url",      "client_id",
    "username", "password_file", "ca_file",         "cert_file",  "key_file", "keepalive_s"};
const std::initializer_list<const char*> kJournalKeys = {"path", "retention_days", "max_inflight"};
// parse_config checks the top-level keys against this list. Its error message spells the same
// names out, so a new section changes both.
const std::initializer_list<const char*> kSections = {
    "gateway", "mqtt", "homeassistant", "modbus", "http", "sparkplug", "journal", "indicator"};

std::string list(std::initializer_list<const char*> words) {
  std::string s;
  for (const char* w : words) s += (s.empty() ? "" : ", ") + std::string(w);
  return s;
}

// A topic segment (or, with slashes, a prefix of several) that subscriptions cannot misread.
bool topic_safe(const std::string& s, bool slashes) {
  // The test for empty comes first because front() and back() on an empty string are undefined.
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  for (char c : s) {
    // + and # are the MQTT wildcards, and a topic may not hold a null character. A slash is
    // refused only where a single level is wanted.
    if (c == '+' || c == '#' || c == '\0' || (!slashes && c == '/')) return false;
  }
  // A double slash would make an empty level: with slashes allowed, plant/hall1 passes and
  // plant//hall1 does not.
  return s.find("//") == std::string::npos;
}

// Upper case, dots, spaces and slashes are all refused, so an id that passes is also one topic
// level without wildcards.
bool id_ok(const std::string& id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Keeps the trailing slash so that a file name can be appended directly: /etc/vxd/vxd.toml gives
// /etc/vxd/, and a bare vxd.toml gives an empty string, which leaves names relative to the working
// directory.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// mqtt://host[:port] or mqtts://host[:port]; an IPv6 host in brackets. problem says why not.
bool parse_mqtt_url(const std::string& url, MqttConfig* m, std::string* problem) {
  std::string rest;
  // tls and the default port are stored before the remainder is checked, so a refused url can
  // leave them changed in m. That does no lasting harm, as parse_config hands out its Config only
  // on success.
  if (url.rfind("mqtt://", 0) == 0) {
    m->tls = false;
    m->port = 1883;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    m->tls = true;
    m->port = 8883;
    rest = url.substr(8);
  } else {
    *problem = "the scheme is mqtt:// or mqtts://";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    // The closing bracket is looked for before any port, because the colons inside an IPv6 address
    // would otherwise be taken for the one that separates the port.
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      *problem = "an IPv6 address ends with ]";
      return false;
    }
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') {
        *problem = "after the host comes :port";
        return false;
      }
      port = after.substr(1);
    }
  } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // An @ is refused, so credentials cannot be written into the url; they come from username and
  // password_file. A slash still in the host means a path was given, as in broker/x.
  if (host.empty() || host.find_first_of("/@?# ") != std::string::npos) {
    *problem = "give a host name or address, and nothing after the port";
    return false;
  }
  // An empty port text keeps the scheme's default of 1883 or 8883.
  if (!port.empty()) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not reset it on success, so an old value
    // would make a good port look bad. A path after the port, as in 1883/x, is caught by end not
    // being at the terminator.
    errno = 0;
    const long p = std::strtol(port.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || p < 1 || p > 65535 || port[0] == '+' || port[0] == '-') {
      *problem = "the port is a number from 1 to 65535";
      return false;
    }
    m->port = static_cast<int>(p);
  }
  m->host = host;
  return true;
}

// Typed access to the keys of a table. The value readers share one contract: an absent key returns
// true and leaves the output as it was, so defaults survive; a wrong type or value records an
// error and returns false. Callers chain them with || or && and stop at the first false. The path
// is copied, but the error is only pointed to and must outlive the Reader.
class Reader {
 public:
  Reader(const std::string& path, ConfigError* error) : m_path(path), m_error(error) {}

  // Returns false so that a caller can report and leave in one statement. There is a single error
  // and each call overwrites it, so reading must stop after a failure for the first message to
  // survive.
  bool fail(const toml::source_region& at, const std::string& message) {
    m_error->file = m_path;
    m_error->line = static_cast<int>(at.begin.line);
    m_error->column = static_cast<int>(at.begin.column);
    m_error->message = message;
    return false;
  }

  // Every key of t must be one of known: a typo must not pass silently.
  bool known_keys(const toml::table& t, const std::string& where,
                  std::initializer_list<const char*> known) {
    for (auto&& [key, value] : t) {
      bool found = false;
      for (const char* k : known) found = found || key.str() == k;
      if (!found) {
        // The position is the key's own and not its value's, since the key is what is misspelt.
        return fail(key.source(), "unknown key \"" + std::string(key.str()) + "\" in " + where +
                                      "; the keys there are " + list(known));
      }
    }
    return true;
  }

  // where is put directly in front of the key in messages, so it has to end in a space, as
  // "[gateway] " does.
  bool string(const toml::table& t, const char* key, const std::string& where, std::string* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* s = n->as_string();
    if (s == nullptr) return fail(n->source(), where + key + " is a string, in quotes");
    *out = s->get();
    return true;
  }

  // Both lo and hi are allowed values. The range is applied only to a value that was given; a
  // default already in place is not checked.
  bool integer(const toml::table& t, const char* key, const std::string& where, long long lo,
               long long hi, long long* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* i = n->as_integer();
    if (i == nullptr) return fail(n->source(), where + key + " is a whole number");
    if (i->get() < lo || i->get() > hi) {
      return fail(n->source(), where + key + " " + std::to_string(i->get()) +
                                   " is outside its range; give " + std::to_string(lo) + ".." +
                                   std::to_string(hi));
    }
    *out = i->get();
    return true;
  }

  // Lets integer() work on a field of any integer type. v starts from the field's present value
  // because integer() leaves it untouched for an absent key, and that same value is then written
  // back. lo..hi must fit in Int, or the cast would change an accepted value.
  template <typename Int>
  bool integer_into(const toml::table& t, const char* key, const std::string& where, long long lo,
                    long long hi, Int* out) {
    long long v = *out;
    if (!integer(t, key, where, lo, hi, &v)) return false;
    *out = static_cast<Int>(v);
    return true;
  }

  // A field of the indicator checked by the core's own rule for it.
  bool field(const toml::table& t, const char* key, const std::string& where, protocol::Field field,
             std::int32_t* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* i = n->as_integer();
    if (i == nullptr) return fail(n->source(), where + key + " is a whole number");
    // The check runs on the number as TOML gives it, before the cast to 32 bits further down, so a
    // value too large for the field is not cut short first.
    const protocol::FieldCheck check = protocol::check_field(field, i->get());
    if (!check.ok) {
      const protocol::FieldRule& rule = protocol::field_rule(field);
      // A rule with a reason explains itself after the range; one whose reason is empty gets a
      // general phrase built from its noun.
      const std::string why = *rule.reason != '\0' ? std::string(": ") + rule.reason
                                                   : std::string(", the range of a ") + rule.noun;
      return fail(n->source(), where + key + " " + std::to_string(i->get()) + " is outside " +
                                   std::to_string(check.min) + ".." + std::to_string(check.max) +
                                   why);
    }
    *out = static_cast<std::int32_t>(i->get());
    return true;
  }

  // Takes whole numbers as well as floating ones, because TOML keeps the two types apart: without
  // the integer branch, deadband = 5 would be refused and only 5.0 accepted.
  bool number(const toml::table& t, const char* key, const std::string& where, double* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    double v = 0;
    if (const auto* i = n->as_integer()) {
      v = static_cast<double>(i->get());
    } else if (const auto* f = n->as_floating_point()) {
      v = f->get();
    } else {
      return fail(n->source(), where + key + " is a number");
    }
    // Written as !(v >= 0) and not v < 0 so that NaN, which TOML allows and which compares false
    // with everything, is refused too. isfinite then catches infinity.
    if (!(v >= 0) || !std::isfinite(v)) {
      return fail(n->source(), where + key + " is a number of 0 or more");
    }
    *out = v;
    return true;
  }

  // A list of strings, each checked by ok (which says what is wrong, or nothing).
  bool strings(const toml::table& t, const char* key, const std::string& where,
               const std::string& example, std::string (*ok)(const std::string&),
               std::vector<std::string>* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* list = n->as_array();
    if (list == nullptr) {
      return fail(n->source(), where + key + " is a list of strings, as in " + example);
    }
    // A list in the file replaces the default instead of adding to it. It is cleared before the
    // items are checked, so a failure part way leaves a partial list behind.
    out->clear();
    for (const toml::node& item : *list) {
      const auto* s = item.as_string();
      if (s == nullptr) {
        return fail(item.source(), where + key + " holds strings in quotes, as in " + example);
      }
      // The checker returns the text of the problem; an empty string means the item is accepted.
      const std::string problem = ok(s->get());
      if (!problem.empty()) {
        return fail(item.source(), where + key + " \"" + s->get() + "\": " + problem);
      }
      out->push_back(s->get());
    }
    return true;
  }

  bool boolean(const toml::table& t, const char* key, const std::string& where, bool* out) {
    const toml::node* n = t.get(key);
    if (n == nullptr) return true;
    const auto* b = n->as_boolean();
    if (b == nullptr) return fail(n->source(), where + key + " is true or false");
    *out = b->get();
    return true;
  }

  // A file name as written, taken from the configuration's folder when relative.
  std::string beside(const std::string& name) const {
    // An empty name stays empty, so that "not given" does not turn into the path of the folder.
    if (name.empty() || name.front() == '/') return name;
    return folder_of(m_path) + name;
  }

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  ConfigError* m_error;
};

// Null has two meanings: the section is absent, with ok left alone, or it is not a table, with ok
// set to false and the error recorded. A caller must therefore look at ok even when it gets no
// table. ok is not set back to true here.
const toml::table* section(const toml::table& root, const char* name, Reader& r, bool* ok) {
  const toml::node* n = root.get(name);
  if (n == nullptr) return nullptr;
  const toml::table* t = n->as_table();
  if (t == nullptr) *ok = r.fail(n->source(), std::string(name) + " is a table: [" + name + "]");
  return t;
}

bool read_gateway(const toml::table& t, Reader& r, Config* c) {
  const std::string where = "[gateway] ";
  if (!r.known_keys(t, "[gateway]", kGatewayKeys) || !r.string(t, "name", where, &c->name) ||
      !r.string(t, "topic_prefix", where, &c->topic_prefix)) {
    return false;
  }
  // Checked only when given. Without a name the field is still empty here, and parse_config fills
  // in the host's name afterwards.
  if (t.get("name") != nullptr && !topic_safe(c->name, false)) {
    return r.fail(
        t.get("name")->source(),
        "[gateway] name \"" + c->name + "\" is one topic segment: not empty, without /, + or #");
  }
  // Checked whether or not the key was given, while the error takes its position from the key. The
  // built-in default must therefore pass topic_safe, or the lookup would give null and be
  // dereferenced.
  if (!topic_safe(c->topic_prefix, true)) {
    return r.fail(t.get("topic_prefix")->source(),
                  "[gateway] topic_prefix \"" + c->topic_prefix +
                      "\" is a topic without + or #, not empty, not starting or ending with /");
  }
  return true;
}

// A secret kept in a file of its own, on its first line: never in the main file, and a file
// every user can read is warned of.
bool read_secret(const toml::node& n, Reader& r, const std::string& key, const std::string& file,
                 const char* what, std::string* out, std::vector<std::string>* warnings) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return r.fail(n.source(), key + " " + file + " cannot be read: " + std::strerror(errno) +
                                  "; it holds the " + what + " on its first line");
  }
  std::getline(in, *out);
  // getline removes the line feed only, so a file with CRLF line ends would leave a carriage
  // return as the last character of the secret.
  if (!out->empty() && out->back() == '\r') out->pop_back();
  if (out->empty()) {
    return r.fail(n.source(), key + " " + file + " holds no " + what + " on its first line");
  }
  struct stat st {};
  // Being readable by others is a warning and not an error: the secret is still used, and the text
  // reaches the caller through Config's warnings.
  if (stat(file.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0) {
    warnings->push_back(key + " " + file +
                        " can be read by every user; make it 0640, owner root, group vxd");
  }
  return true;
}

// Runs after the other connection keys, because it needs the final username. For [sparkplug] that
// may be the one copied from [mqtt]; with no password_file of its own, the section also keeps the
// password already read for [mqtt].
bool read_password(const toml::table& t, Reader& r, MqttConfig* m,
                   std::vector<std::string>* warnings) {
  const toml::node* n = t.get("password_file");
  if (n == nullptr) return true;
  m->password_file = r.beside(m->password_file);
  if (m->username.empty()) {
    return r.fail(n->source(), m->section + " password_file needs a username beside it");
  }
  return read_secret(*n, r, m->section + " password_file", m->password_file, "password",
                     &m->password, warnings);
}

// host:port, an IPv6 host in brackets.
bool read_listen(const toml::table& t, Reader& r, const std::string& where, Listen* out) {
  const toml::node* n = t.get("listen");
  if (n == nullptr) return true;
  std::string text;
  if (!r.string(t, "listen", where, &text)) return false;
  // The last colon separates the port, so the colons of an IPv6 host stay in the host: [::1]:1502
  // gives [::1] and 1502, and the brackets come off next. Without a colon both parts stay empty
  // and the check below refuses the text.
  const std::size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  errno = 0;
  // end is still null when the port is empty, so the condition below must test port.empty() before
  // it reads *end. Unlike in an MQTT url, the port is required here.
  const long p = port.empty() ? 0 : std::strtol(port.c_str(), &end, 10);
  if (host.empty() || host.find_first_of("/[] ") != std::string::npos || port.empty() ||
      errno != 0 || *end != '\0' || p < 1 || p > 65535 || port[0] == '+' || port[0] == '-') {
    return r.fail(n->source(), where + "listen \"" + text +
                                   "\" is host:port, as in 127.0.0.1:1502, or 0.0.0.0:502 "
                                   "for every interface");
  }
  *out = Listen{text, host, static_cast<int>(p)};
  return true;
}

bool read_modbus(const toml::table& t, Reader& r, ModbusConfig* m) {
  const std::string where = "[modbus] ";
  m->enabled = true;
  // Starts from the default so that an absent key goes through the same lookup. The name must stay
  // in kWordOrders: the error at the end takes its position from the word_order key, which would
  // be null for a default that matched nothing.
  std::string order = "ABCD";
  if (!r.known_keys(t, "[modbus]", kModbusKeys) || !read_listen(t, r, where, &m->listen) ||
      !r.string(t, "word_order", where, &order) || !r.boolean(t, "writable", where, &m->writable) ||
      !r.integer_into(t, "max_clients", where, 1, 1024, &m->max_clients) ||
      !r.integer_into(t, "idle_timeout_s", where, 1, 86400, &m->idle_timeout_s) ||
      !r.boolean(t, "offline_exception", where, &m->offline_exception)) {
    return false;
  }
  for (const WordOrderRow& w : kWordOrders) {
    if (order == w.name) {
      m->word_order = w.order;
      return true;
    }
  }
  // Reached only for an unknown word order. The choices come from the table, so a new row shows up
  // in the message by itself; the separators read as "a", "b" or "c", with the meaning of each in
  // parentheses.
  std::string choices;
  for (std::size_t i = 0; i < std::size(kWordOrders); ++i) {
    const WordOrderRow& w = kWordOrders[i];
    choices += std::string(i == 0                            ? ""
                           : i + 1 == std::size(kWordOrders) ? " or "
                                                             : ", ") +
               "\"" + w.name + "\" (" + w.meaning + ")";
  }
  return r.fail(t.get("word_order")->source(),
                where + "word_order \"" + order + "\" is " + choices);
}

// A name a Host header may carry: a DNS name or an address, without scheme, port or path.
std::string host_name_problem(const std::string& name) {
  std::string bare = name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  in6_addr v6{};
  // Only a text with a colon can be an IPv6 address. If it does not parse as one, as with
  // gw.plant.local:8080, it goes on to the character check, which refuses the colon. An IPv4
  // address passes that check as plain digits and dots.
  if (bare.find(':') != std::string::npos && inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return "";
  const bool ok = !bare.empty() && bare.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyz"
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789.-_") == std::string::npos;
  return ok ? ""
            : "a host name is made of letters, digits, '.', '-' and '_', without a scheme, a "
              "port or a path, as in \"gw.plant.local\"";
}

bool read_http(const toml::table& t, Reader& r, HttpConfig* h, std::vector<std::string>* warnings) {
  const std::string where = "[http] ";
  h->enabled = true;
  if (!r.known_keys(t, "[http]", kHttpKeys) || !read_listen(t, r, where, &h->listen) ||
      !r.string(t, "token_file", where, &h->token_file) ||
      !r.integer_into(t, "max_clients", where, 1, 4096, &h->max_clients) ||
      !r.integer_into(t, "max_streams", where, 1, 4096, &h->max_streams) ||
      !r.strings(t, "allowed_hosts", where, "[\"gw.plant.local\", \"10.1.2.3\"]", host_name_problem,
                 &h->allowed_hosts)) {
    return false;
  }
  // The token file is optional. Without it the token stays as it was, and with an empty token
  // describe_config reports that commands are refused.
  const toml::node* n = t.get("token_file");
  if (n == nullptr) return true;
  h->token_file = r.beside(h->token_file);
  return read_secret(*n, r, "[http] token_file", h->token_file, "token", &h->token, warnings);
}

// A retention_days of 0 is allowed and stands for no limit; describe_config prints it as every
// record kept.
bool read_journal(const toml::table& t, Reader& r, JournalConfig* j) {
  const std::string where = "[journal] ";
  j->enabled = true;
  if (!r.known_keys(t, "[journal]", kJournalKeys) || !r.string(t, "path", where, &j->path) ||
      !r.integer_into(t, "retention_days", where, 0, 36500, &j->retention_days) ||
      !r.integer_into(t, "max_inflight", where, 1, 1000, &j->max_inflight)) {
    return false;
  }
  // A path ending in a slash names a folder, not a file. This also tests the default when no path
  // is given, so the default must pass: the error looks up the path key for its position.
  if (j->path.empty() || j->path.back() == '/') {
    return r.fail(t.get("path")->source(),
                  where + "path \"" + j->path +
                      "\" names the journal's file, as in \"/var/lib/vxd/journal.db\"");
  }
  j->path = r.beside(j->path);
  return true;
}

// The keys of a connection, in m->section ([mqtt], or [sparkplug] over [mqtt]'s values).
bool read_connection(const toml::table& t, Reader& r, MqttConfig* m,
                     std::vector<std::string>* warnings) {
  // The section's own name goes into the messages, so the same code reports [mqtt] for one caller
  // and [sparkplug] for the other.
  const std::string where = m->section + " ";
  if (!r.string(t, "url", where, &m->url) || !r.string(t, "client_id", where, &m->client_id) ||
      !r.string(t, "username", where, &m->username) ||
      !r.string(t, "password_file", where, &m->password_file) ||
      !r.string(t, "ca_file", where, &m->ca_file) ||
      !r.string(t, "cert_file", where, &m->cert_file) ||
      !r.string(t, "key_file", where, &m->key_file) ||
      // libmosquitto refuses a keepalive under 5 s.
      !r.integer_into(t, "keepalive_s", where, 5, 65535, &m->keepalive_s) ||
      !r.integer_into(t, "qos", where, 0, 2, &m->qos)) {
    return false;
  }
  std::string problem;
  // Parsed only when given here. Otherwise host, port and tls keep what m held on entry, which for
  // [sparkplug] are the values of [mqtt]. It has to come before the TLS checks below, because it
  // is what sets tls.
  if (t.get("url") != nullptr && !parse_mqtt_url(m->url, m, &problem)) {
    return r.fail(t.get("url")->source(), where + "url \"" + m->url + "\": " + problem +
                                              ", as in mqtt://broker:1883 or mqtts://broker:8883");
  }
  // An empty id is an error only when it was written out. read_sparkplug clears the field on
  // purpose before calling, and fills it in after this returns.
  if (t.get("client_id") != nullptr && m->client_id.empty()) {
    return r.fail(t.get("client_id")->source(),
                  where + "client_id is not empty; leave it out for its default");
  }
  for (const char* key : {"ca_file", "cert_file", "key_file"}) {
    if (t.get(key) != nullptr && !m->tls) {
      return r.fail(t.get(key)->source(),
                    where + key + " is for TLS: give an mqtts:// url with it");
    }
  }
  // Only those given here: [sparkplug] keeps [mqtt]'s as they were found.
  if (t.get("ca_file") != nullptr) m->ca_file = r.beside(m->ca_file);
  // Joining an inherited path a second time would double its folder: with conf/vxd.toml,
  // client.pem becomes conf/client.pem for [mqtt] and would become conf/conf/client.pem here.
  if (t.get("cert_file") != nullptr) m->cert_file = r.beside(m->cert_file);
  if (t.get("key_file") != nullptr) m->key_file = r.beside(m->key_file);
  if (m->cert_file.empty() != m->key_file.empty()) {
    const toml::node* n = t.get(m->cert_file.empty() ? "key_file" : "cert_file");
    return r.fail(n->source(), where + "cert_file and key_file come together");
  }
  return read_password(t, r, m, warnings);
}

// The keys are checked here and not in read_connection, because [sparkplug] shares that function
// but accepts a different set.
bool read_mqtt(const toml::table& t, Reader& r, MqttConfig* m, std::vector<std::string>* warnings) {
  return r.known_keys(t, "[mqtt]", kMqttKeys) && read_connection(t, r, m, warnings);
}

// The folder systemd gives as StateDirectory (the first, when it names several).
std::string state_folder() {
  const char* given = std::getenv("STATE_DIRECTORY");
  if (given == nullptr || *given == '\0') return kDefaultStateFolder;
  const std::string all = given;
  // With no colon, find gives npos and substr returns the whole text. For /var/lib/a:/var/lib/b
  // the result is /var/lib/a.
  return all.substr(0, all.find(':'));
}

// [sparkplug] over a copy of [mqtt]: group and node ids that are one topic level each, and a
// client id of its own, since the broker keeps one connection per id.
bool read_sparkplug(const toml::table& t, Reader& r, const Config& c, SparkplugConfig* s,
                    std::vector<std::string>* warnings) {
  const std::string where = "[sparkplug] ";
  s->enabled = true;
  // The copy needs [mqtt] to be fully read and its client id settled, which is why parse_config
  // handles this section later. After it, read_connection overwrites only the keys given here.
  s->mqtt = c.mqtt;
  s->mqtt.section = "[sparkplug]";
  // Cleared so that an inherited id is not mistaken for one given in this section; an id still
  // empty after reading gets the -spb default.
  s->mqtt.client_id.clear();
  s->mqtt.qos = 1;
  // The gateway's name is the default node id. c.name has been filled in by now, from the file or
  // from the host.
  s->edge_node_id = c.name;
  if (!r.known_keys(t, "[sparkplug]", kSparkplugKeys) ||
      !r.string(t, "group_id", where, &s->group_id) ||
      !r.string(t, "edge_node_id", where, &s->edge_node_id) ||
      !r.string(t, "primary_host_id", where, &s->primary_host_id) ||
      !r.string(t, "state_file", where, &s->state_file) ||
      !read_connection(t, r, &s->mqtt, warnings)) {
    return false;
  }
  if (t.get("group_id") == nullptr) {
    return r.fail(t.source(), where + "needs a group_id, such as group_id = \"plant1\"");
  }
  // Only the keys present are checked, so an absent primary_host_id is fine while an empty one is
  // refused. r.string has already made sure each is a string, so value_or does not hide a wrong
  // type.
  for (const char* key : {"group_id", "edge_node_id", "primary_host_id"}) {
    const toml::node* n = t.get(key);
    if (n == nullptr) continue;
    const std::string v = n->value<std::string>().value_or("");
    if (!topic_safe(v, false)) {
      return r.fail(n->source(), where + key + " \"" + v +
                                     "\" is one topic level: not empty, without /, + or #");
    }
  }
  // Catches what the loop cannot: an edge_node_id left at the gateway's name, which may be a host
  // name nobody checked as a topic level. No key exists to point at, so the error points at the
  // table.
  if (!topic_safe(s->edge_node_id, false)) {
    return r.fail(t.source(), where + "the gateway's name \"" + s->edge_node_id +
                                  "\" cannot be the edge node's id; give an edge_node_id");
  }
  // With the gateway named gw1 and no ids given, [mqtt] connects as vxd-gw1 and this section as
  // vxd-gw1-spb.
  if (s->mqtt.client_id.empty()) s->mqtt.client_id = c.mqtt.client_id + "-spb";
  // The same id is allowed on a different host or port, since the clash exists only within one
  // broker. The default cannot equal [mqtt]'s id because of its suffix, so when this fails the
  // client_id key is present.
  if (s->mqtt.client_id == c.mqtt.client_id && s->mqtt.host == c.mqtt.host &&
      s->mqtt.port == c.mqtt.port) {
    return r.fail(t.get("client_id")->source(),
                  where + "client_id \"" + s->mqtt.client_id +
                      "\" is [mqtt]'s: the broker would drop one connection for the other; give "
                      "another, or leave it out for [mqtt]'s with -spb");
  }
  // Without a state_file, the name goes into the service's state folder and not beside the
  // configuration; a relative one that is given does go beside it.
  s->state_file =
      s->state_file.empty() ? state_folder() + "/" + kBdSeqFile : r.beside(s->state_file);
  return true;
}

// The section alone switches nothing on or off, as enabled is a key here. The prefix is checked
// even when enabled is false, and its default must pass, since the error looks up the key.
bool read_homeassistant(const toml::table& t, Reader& r, HomeAssistantConfig* h) {
  const std::string where = "[homeassistant] ";
  if (!r.known_keys(t, "[homeassistant]", kHomeAssistantKeys) ||
      !r.boolean(t, "enabled", where, &h->enabled) || !r.string(t, "prefix", where, &h->prefix)) {
    return false;
  }
  if (!topic_safe(h->prefix, true)) {
    return r.fail(t.get("prefix")->source(),
                  "[homeassistant] prefix \"" + h->prefix + "\" is a topic without + or #");
  }
  return true;
}

// "framed" (the default): a read ends as soon as the reply is whole; "gap": as the COM
// server reads, to the 20 ms gap after the last byte.
bool read_framing(const toml::table& t, Reader& r, const std::string& where, IndicatorConfig* ind) {
  // Starting from the default word means an absent key sets gap_reads to false, and that the error
  // below can only arise from a key that is present.
  std::string framing = "framed";
  if (!r.string(t, "framing", where, &framing)) return false;
  if (framing != "framed" && framing != "gap") {
    return r.fail(t.get("framing")->source(),
                  where + "framing \"" + framing + "\" is \"framed\" or \"gap\"");
  }
  ind->gap_reads = framing == "gap";
  return true;
}

// capture = "off" (the default), "request" or "auto"; auto needs its threshold.
bool read_capture(const toml::table& t, Reader& r, const std::string& where, IndicatorConfig* ind) {
  struct Word {
    const char* word;
    IndicatorConfig::Capture capture;
  };
  static const Word kWords[] = {{"off", IndicatorConfig::Capture::kOff},
                                {"request", IndicatorConfig::Capture::kRequest},
                                {"auto", IndicatorConfig::Capture::kAuto}};
  // An absent key goes through the table as off. An unknown word, and later auto, can thus come
  // only from the file, so the errors below may take their position from the capture key.
  std::string word = "off";
  if (!r.string(t, "capture", where, &word)) return false;
  const Word* found = nullptr;
  for (const Word& w : kWords) {
    if (word == w.word) found = &w;
  }
  if (found == nullptr) {
    return r.fail(t.get("capture")->source(),
                  where + "capture \"" + word + "\" is \"off\", \"request\" or \"auto\"");
  }
  ind->capture = found->capture;
  // These three are read whatever the capture word is, so they are checked for type and range even
  // with capture off.
  if (!r.number(t, "capture_threshold", where, &ind->capture_threshold) ||
      !r.integer_into(t, "capture_timeout_ms", where, 100, 600000, &ind->capture_timeout_ms) ||
      !r.boolean(t, "capture_on_print", where, &ind->capture_on_print)) {
    return false;
  }
  // Asks whether the key was given, not whether the value is above zero: an explicit
  // capture_threshold = 0 is accepted.
  if (ind->capture == IndicatorConfig::Capture::kAuto && t.get("capture_threshold") == nullptr) {
    return r.fail(t.get("capture")->source(),
                  where +
                      "capture = \"auto\" needs capture_threshold, the weight above which a load "
                      "is taken, in the reading's unit (capture_threshold = 50)");
  }
  return true;
}

bool read_indicator(const toml::table& t, Reader& r, IndicatorConfig* ind) {
  // The position is kept because check_indicators runs after the whole list is read, when the TOML
  // tables are no longer at hand.
  ind->line_no = static_cast<int>(t.source().begin.line);
  ind->column_no = static_cast<int>(t.source().begin.column);
  if (!r.known_keys(t, "[[indicator]]", kIndicatorKeys)) return false;
  const toml::node* id = t.get("id");
  if (id == nullptr)
    return r.fail(t.source(), "[[indicator]] needs an id, such as id = \"scale1\"");
  // The id is read before the remaining keys so that their messages can name the indicator they
  // belong to.
  if (!r.string(t, "id", "[[indicator]] ", &ind->id)) return false;
  if (!id_ok(ind->id)) {
    return r.fail(id->source(), "[[indicator]] id \"" + ind->id +
                                    "\" is made of a-z, 0-9, _ and - only, and not empty");
  }
  const std::string where = "[[indicator]] " + ind->id + ": ";
  const toml::node* port = t.get("port");
  if (port == nullptr) {
    return r.fail(t.source(), where +
                                  "port is missing: a device path, a port number, "
                                  "rfc2217://host:port or tcp://host:port");
  }
  if (const auto* n = port->as_integer()) {
    // serial/ holds the range of a port number, for a number and for its text alike.
    ind->port = std::to_string(n->get());
    // Clamped before the cast so that a huge number stays out of range and does not wrap to a
    // small one: 4294967297 becomes 2147483647, where a plain cast would give 1. The message still
    // shows the number as written, from ind->port.
    ind->target = serial::resolve_port(static_cast<std::int32_t>(
        std::clamp<std::int64_t>(n->get(), INT32_MIN, std::int64_t{INT32_MAX})));
    if (ind->target.kind == serial::NameKind::kBadName) {
      return r.fail(port->source(), where + "port " + ind->port + ": " + ind->target.problem +
                                        ", or give a device path");
    }
  } else if (const auto* s = port->as_string()) {
    ind->port = s->get();
    ind->target = serial::resolve_name(ind->port);
  } else {
    return r.fail(port->source(), where + "port is a device path or URL in quotes, or a number");
  }
  if (ind->target.kind == serial::NameKind::kBadName) {
    return r.fail(port->source(), where + "port \"" + ind->port + "\": " + ind->target.problem);
  }
  if (!r.string(t, "name", where, &ind->name)) return false;
  // A name that is absent and one given as an empty string both fall back to the id, which needs
  // no further check here because id_ok has passed it.
  if (ind->name.empty()) {
    ind->name = ind->id;
  } else if (const char* bad = name_problem(ind->name)) {
    return r.fail(t.get("name")->source(), where + "name " + bad);
  }
  // Stops at the first failure. poll_ms may be 0, which describe_config words as polling as fast
  // as the line allows. unit_id starts at 1 because 0 is kept for "none given", which is how
  // check_indicators and describe_config read it.
  return r.field(t, "rate", where, protocol::Field::kRate, &ind->rate) &&
         r.field(t, "address", where, protocol::Field::kAddress, &ind->address) &&
         r.integer_into(t, "poll_ms", where, 0, 3600000, &ind->poll_ms) &&
         r.number(t, "deadband", where, &ind->deadband) &&
         r.integer_into(t, "heartbeat_s", where, 1, 86400, &ind->heartbeat_s) &&
         r.integer_into(t, "unit_id", where, 1, 247, &ind->unit_id) &&
         read_framing(t, r, where, ind) && read_capture(t, r, where, ind);
}

}  // namespace

// Checks what cannot be seen from one entry: ids, addresses, rates and unit ids across the list.
// Sections must be complete before it runs, since modbus.enabled decides whether a unit_id is
// required. The error points at the later indicator of a clashing pair, and the message names the
// earlier one.
bool check_indicators(const Config& config, const std::string& path, ConfigError* error) {
  const auto fail = [&](const IndicatorConfig& at, const std::string& message) {
    *error = {path, at.line_no, at.column_no, message};
    return false;
  };
  // An indicator without a known line gets no "(line N)" in the message.
  const auto where = [&](const IndicatorConfig& i) {
    return i.line_no > 0 ? " (line " + std::to_string(i.line_no) + ")" : std::string();
  };
  for (std::size_t i = 0; i < config.indicators.size(); ++i) {
    const IndicatorConfig& a = config.indicators[i];
    if (config.modbus.enabled && a.unit_id == 0) {
      return fail(
          a, "\"" + a.id + "\" needs a unit_id (1..247) for [modbus]: the unit a PLC reads it at");
    }
    // Looking only at earlier entries compares each pair once and no entry with itself; three
    // indicators make three comparisons.
    for (std::size_t j = 0; j < i; ++j) {
      const IndicatorConfig& b = config.indicators[j];
      if (a.id == b.id) {
        return fail(a, "id \"" + a.id + "\" is taken already" + where(b) +
                           "; give every indicator an id of its own");
      }
      // Tested before the rate, so two entries that share both line and address are reported as
      // duplicates even when their rates differ as well.
      if (a.line() == b.line() && a.address == b.address) {
        return fail(a, "\"" + a.id + "\" and \"" + b.id + "\"" + where(b) + " are both " +
                           a.line() + " at address " + std::to_string(a.address) +
                           "; give each its own address on a shared line");
      }
      // Different addresses may share a line only at one rate: 9600 for address 1 and 19200 for
      // address 2 on the same line is refused.
      if (a.line() == b.line() && a.rate != b.rate) {
        return fail(a, "\"" + a.id + "\" is on " + a.line() + " at " + std::to_string(a.rate) +
                           " baud, but \"" + b.id + "\"" + where(b) + " at " +
                           std::to_string(b.rate) + "; the indicators of one line share its rate");
      }
      // Applies even when [modbus] is off: unit ids may then be left out, but those that are given
      // must still be distinct.
      if (a.unit_id != 0 && a.unit_id == b.unit_id) {
        return fail(a, "\"" + a.id + "\" and \"" + b.id + "\"" + where(b) + " both have unit_id " +
                           std::to_string(a.unit_id) + "; give every indicator a unit of its own");
      }
    }
  }
  return true;
}

// Everything is gathered in a local Config and moved to out at the very end, so a failure leaves
// out as it was. That lets a caller keep its present configuration when new text is refused.
bool parse_config(std::string_view text, const std::string& path, Config* out, ConfigError* error) {
  Reader r(path, error);
  toml::table root;
  // toml++ reports bad syntax by throwing; it is turned into the same ConfigError as the other
  // problems, with the parser's own position.
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return r.fail(e.source(), std::string(e.description()) + "; see docs/vxd.md for the format");
  }
  Config c;
  bool ok = true;
  // Unknown sections are refused before any is read. Otherwise a misspelt one, such as [modbuss],
  // would look like an absent section and its defaults would be used silently.
  for (auto&& [key, value] : root) {
    bool found = false;
    for (const char* s : kSections) found = found || key.str() == s;
    if (!found) {
      return r.fail(key.source(), "unknown key \"" + std::string(key.str()) +
                                      "\" at the top; the sections are [gateway], [mqtt], "
                                      "[homeassistant], [modbus], [http], [sparkplug], "
                                      "[journal] and "
                                      "[[indicator]]");
    }
  }
  if (const toml::table* t = section(root, "gateway", r, &ok)) ok = ok && read_gateway(*t, r, &c);
  if (!ok) return false;
  // Has to happen before [mqtt] and [sparkplug] are read, as both build defaults from the name.
  if (c.name.empty()) c.name = host_name();
  if (const toml::table* t = section(root, "mqtt", r, &ok))
    ok = ok && read_mqtt(*t, r, &c.mqtt, &c.warnings);
  if (!ok) return false;
  // Settled before [sparkplug], which derives its own id from this one and compares the two.
  if (c.mqtt.client_id.empty()) c.mqtt.client_id = "vxd-" + c.name;
  if (const toml::table* t = section(root, "homeassistant", r, &ok)) {
    ok = ok && read_homeassistant(*t, r, &c.homeassistant);
  }
  if (!ok) return false;
  if (const toml::table* t = section(root, "modbus", r, &ok))
    ok = ok && read_modbus(*t, r, &c.modbus);
  // Once ok is false, the remaining sections are not even looked up, since a second failure would
  // overwrite the error of the first.
  if (const toml::table* t = ok ? section(root, "http", r, &ok) : nullptr) {
    ok = ok && read_http(*t, r, &c.http, &c.warnings);
  }
  if (const toml::table* t = ok ? section(root, "sparkplug", r, &ok) : nullptr) {
    ok = ok && read_sparkplug(*t, r, c, &c.sparkplug, &c.warnings);
  }
  if (const toml::table* t = ok ? section(root, "journal", r, &ok) : nullptr) {
    ok = ok && read_journal(*t, r, &c.journal);
  }
  if (!ok) return false;
  if (const toml::node* n = root.get("indicator")) {
    const toml::array* list = n->as_array();
    // A single [indicator] is a table and not a list, so it is refused here. The check also
    // ensures that as_table below does not return null.
    if (list == nullptr || !list->is_array_of_tables()) {
      return r.fail(n->source(), "indicator is a list of tables: one [[indicator]] per indicator");
    }
    for (const toml::node& item : *list) {
      IndicatorConfig ind;
      if (!read_indicator(*item.as_table(), r, &ind)) return false;
      c.indicators.push_back(std::move(ind));
    }
  }
  if (!check_indicators(c, path, error)) return false;
  // An indicator with capture in use, or with capture_on_print, switches the journal on even
  // without a [journal] section. It is done last because it needs the finished list.
  for (const IndicatorConfig& i : c.indicators) {
    c.journal.enabled =
        c.journal.enabled || i.capture != IndicatorConfig::Capture::kOff || i.capture_on_print;
  }
  *out = std::move(c);
  return true;
}

bool load_config(const std::string& path, Config* out, ConfigError* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = {path, 0, 0,
              std::string("cannot be read: ") + std::strerror(errno) +
                  "; give the configuration with --config FILE (docs/vxd.md)"};
    return false;
  }
  std::ostringstream text;
  // An empty file puts nothing into text, and the parser then sees an empty document: each section
  // is absent and the defaults apply.
  text << in.rdbuf();
  return parse_config(text.str(), path, out, error);
}

// Describes the values after defaults and resolution, not the file's own wording. The password and
// the token do not appear in it, only the user's name and whether a token is set; keep it so when
// adding fields, as the text is meant to be read.
std::string describe_config(const Config& c) {
  const Topics topics(c.topic_prefix, c.name);
  std::ostringstream s;
  s << "gateway " << c.name << " on " << c.mqtt.url << " as " << c.mqtt.client_id;
  if (!c.mqtt.username.empty()) s << ", user " << c.mqtt.username;
  s << "\n  " << topics.status() << "\n  " << topics.indicators() << "\n";
  if (c.homeassistant.enabled) s << "  discovery under " << c.homeassistant.prefix << "/\n";
  if (c.modbus.enabled) {
    s << "modbus on " << c.modbus.listen.text << (c.modbus.writable ? ", coils writable" : "")
      << "\n";
  }
  if (c.http.enabled) {
    s << "http on " << c.http.listen.text
      << (c.http.token.empty() ? ", commands refused (no token_file)" : ", commands with the token")
      << "\n";
  }
  if (c.journal.enabled) {
    s << "journal " << c.journal.path << ", ";
    if (c.journal.retention_days == 0) {
      s << "every record kept\n";
    } else {
      s << "records kept " << c.journal.retention_days << " days\n";
    }
  }
  if (c.sparkplug.enabled) {
    const SparkplugConfig& p = c.sparkplug;
    s << "sparkplug on " << p.mqtt.url << " as " << p.mqtt.client_id << ", node spBv1.0/"
      << p.group_id << "/+/" << p.edge_node_id;
    if (!p.primary_host_id.empty()) s << ", births while " << p.primary_host_id << " is online";
    s << ", bdSeq in " << p.state_file << "\n";
  }
  for (const IndicatorConfig& i : c.indicators) {
    s << "indicator " << i.id << ": " << i.port;
    // The resolved device is added only when it differs from the port as written, for instance
    // when the port was given as a number.
    if (i.port != i.target.device) s << " (" << i.target.device << ")";
    s << " at " << i.rate << " baud, address " << i.address << ", ";
    if (i.poll_ms == 0) {
      s << "polled as fast as the line allows";
    } else {
      s << "polled every " << i.poll_ms << " ms";
    }
    s << ", heartbeat " << i.heartbeat_s << " s";
    // A deadband or unit id of 0 counts as not set and is left out of the line.
    if (i.deadband > 0) s << ", deadband " << i.deadband;
    if (i.unit_id != 0) s << ", modbus unit " << i.unit_id;
    s << "\n";
    for (const std::string& t :
         {topics.state(i.id), topics.availability(i.id), topics.error(i.id), topics.cmd(i.id)}) {
      s << "  " << t << "\n";
    }
  }
  if (c.indicators.empty()) s << "no indicators\n";
  return s.str();
}

}  // namespace vx::gateway
