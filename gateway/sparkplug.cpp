/*
 * Presents the gateway to a Sparkplug host as one edge node with a device for each indicator. The
 * MQTT client asks for a will before each CONNECT, then reports the connection; births follow at
 * once, or when the configured primary host says it is online. From then on the node thread
 * compares the snapshots with what was last sent and queues births, deaths, changed readings and
 * journalled weighings in the outbox, while incoming messages ask for rebirths or press keys. One
 * mutex guards the shared state and keeps sequence numbers in outbox order. Two small files carry
 * the bdSeq and the weighing mark over a restart.
 */
#include "gateway/sparkplug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "gateway/daemon.h"
#include "gateway/mqtt.h"
#include "gateway/outbox.h"
#include "gateway/snapshot.h"
#include "gateway/sparkplug.pb.h"
#include "gateway/state.h"
#include "gateway/weighings.h"
#include "indicator/json.h"

namespace vx::gateway {

using sparkplug::DataType;
using Payload = sparkplug::Payload;
using Metric = sparkplug::Payload::Metric;

// --- the bdSeq file ---

bool write_durably(const std::string& path, const std::string& text, std::string* error) {
  // The text goes to a neighbour file first and is renamed over the real one at the end, so a
  // crash in between leaves the old content readable. Being in the same folder keeps the rename on
  // one filesystem.
  const std::string temp = path + ".new";
  const auto failed = [&](const std::string& what) {
    *error = "cannot " + what + " " + temp + ": " + std::strerror(errno);
    return false;
  };
  // O_TRUNC lets a leftover from an interrupted write be reused instead of blocking the next one.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed("create");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The data has to reach the disk before the rename does; otherwise a power cut could leave the
  // final name on an empty file.
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) return failed("write");
  if (!synced) return failed("fsync");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    return false;
  }
  // The rename itself lasts once the folder's entry is on the disk.
  const std::size_t slash = path.rfind('/');
  // The slash is kept in the folder, so "/mark" gives "/" and not an empty string; a bare file
  // name means the working folder.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new text is already under its final name here, so a folder that can't be opened or synced
  // doesn't turn the call into a failure.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Reads the number the next connection is to use. A file that can't be opened for reading leaves
// m_next as constructed, and unreadable content gives a warning and 0; only a failed write makes
// this return false.
bool BdSeqStore::open(std::string* error, std::string* warning) {
  std::ifstream in(m_path);
  if (in) {
    std::string text;
    std::getline(in, text);
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    // The whole first line must be one number from 0 to 255: "17" is taken, while "17x" stops at
    // the x and "256" is out of range, and both start again from 0.
    if (text.empty() || errno != 0 || *end != '\0' || v > 255) {
      *warning = "[sparkplug] state_file " + m_path + " holds no bdSeq (\"" + text.substr(0, 40) +
                 "\"); starting again from 0";
      m_next = 0;
    } else {
      m_next = v;
    }
  }
  // Writing the value straight back proves at start that the folder can be written, rather than at
  // the first connect.
  if (keep(error)) return true;
  *error += "; give [sparkplug] state_file a file in a folder vxd can write";
  return false;
}

bool BdSeqStore::keep(std::string* error) const {
  return write_durably(m_path, std::to_string(m_next) + "\n", error);
}

// Hands out the current number and stores its successor before the caller uses it, so a restart
// goes on with the next one: 254 leaves 255 in the file, and 255 leaves 0. A failed write still
// returns the number; the caller learns of it through a non-empty error.
std::uint64_t BdSeqStore::take(std::string* error) {
  const std::uint64_t now = m_next;
  m_next = (m_next + 1) % 256;
  keep(error);
  return now;
}

bool WeighingMark::open(std::uint64_t last_id, std::string* error, std::string* warning) {
  std::ifstream in(m_path);
  // Without a file the mark starts at the journal's end, so a first run doesn't send the weighings
  // booked before it.
  m_value = last_id;
  if (in) {
    std::string text;
    std::getline(in, text);
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The minus sign is tested by hand because strtoull accepts one and wraps the result into a
    // large positive number.
    if (text.empty() || text[0] == '-' || errno != 0 || *end != '\0') {
      *warning = "sparkplug: " + m_path + " holds no journal id (\"" + text.substr(0, 40) +
                 "\"); every weighing in the journal goes again as DDATA";
      m_value = 0;
    } else if (v > last_id) {
      *warning = "sparkplug: " + m_path + " says weighings through id " + std::to_string(v) +
                 " were sent, but the journal ends at " + std::to_string(last_id) +
                 " (a new journal?); every weighing in it goes as DDATA";
      m_value = 0;
    } else {
      m_value = v;
    }
  }
  if (keep(m_value, error)) return true;
  *error += "; give [sparkplug] state_file a file in a folder vxd can write";
  return false;
}

// m_value moves only after the file holds the new mark, so value() doesn't run ahead of the disk
// and a failed write is tried again by the next caller that compares against it.
bool WeighingMark::keep(std::uint64_t mark, std::string* error) {
  if (!write_durably(m_path, std::to_string(mark) + "\n", error)) return false;
  m_value = mark;
  return true;
}

// Puts the mark beside the bdSeq file: "/data/seq" gives "/data/" plus the mark's file name, and a
// name without a slash gives the mark's file name alone.
std::string weighing_mark_path(const std::string& bdseq_file) {
  const std::size_t slash = bdseq_file.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : bdseq_file.substr(0, slash + 1);
  return folder + kWeighingMarkFile;
}

// --- the metrics ---

namespace {

std::uint64_t ms_of(WallClock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

std::uint64_t now_ms() {
  return ms_of(WallClock::now());
}

// A journal record's time, "2026-12-25T10:11:00.123Z", in ms since the epoch; 0 when it is
// none.
std::uint64_t record_ms(const std::string& iso) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7) {
    return 0;
  }
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm then
  // reads the fields as UTC, where mktime would apply the local zone; the example above comes to
  // 1798193460123.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  const std::int64_t seconds = timegm(&t);
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds) * 1000 + static_cast<unsigned>(ms);
}

// A metric's value as vxd holds it; `null` for none.
struct Value {
  bool null = true;
  double number = 0;
  std::int64_t whole = 0;
  bool boolean = false;
  std::string text;
  // Compares every field, which works because the makers below fill only the field of their type
  // and leave the others at their defaults. The doubles are compared exactly; the deadband is
  // applied earlier, in sync.
  bool operator==(const Value& o) const {
    return null == o.null && number == o.number && whole == o.whole && boolean == o.boolean &&
           text == o.text;
  }
};

Value of_double(double v) {
  Value x;
  x.null = false;
  x.number = v;
  return x;
}
Value of_text(std::string v) {
  Value x;
  x.null = false;
  x.text = std::move(v);
  return x;
}
Value of_bool(bool v) {
  Value x;
  x.null = false;
  x.boolean = v;
  return x;
}
Value of_whole(std::int64_t v) {
  Value x;
  x.null = false;
  x.whole = v;
  return x;
}

// Where a device metric's value comes from.
enum class From : unsigned char {
  kWeight,
  kWeightText,
  kUnit,
  kFlag,
  kOverload,
  kUnderload,
  kAge,
  kResult,
  kError,
  kKey,
  kCode,
  kWeighing  // a journalled weighing's, sent on its own
};

struct MetricRow {
  const char* name;
  DataType type;
  From from;
  indicator::Flag flag;  // kFlag
  const char* key;       // kKey: the key's word in a request
};

using F = indicator::Flag;
// Every metric a device ever sends, in the order of the births; a device's alias is
// 100 x (its place + 1) + the row's place.
constexpr MetricRow kDeviceMetrics[] = {
    {"Weight", sparkplug::DOUBLE, From::kWeight, F::kZero, nullptr},
    {"Weight Text", sparkplug::STRING, From::kWeightText, F::kZero, nullptr},
    {"Unit", sparkplug::STRING, From::kUnit, F::kZero, nullptr},
    {"Status/Stable", sparkplug::BOOLEAN, From::kFlag, F::kStable, nullptr},
    {"Status/Zero", sparkplug::BOOLEAN, From::kFlag, F::kZero, nullptr},
    {"Status/Tare", sparkplug::BOOLEAN, From::kFlag, F::kTare, nullptr},
    {"Status/Gross", sparkplug::BOOLEAN, From::kFlag, F::kGross, nullptr},
    {"Status/Hold", sparkplug::BOOLEAN, From::kFlag, F::kHold, nullptr},
    {"Status/Low", sparkplug::BOOLEAN, From::kFlag, F::kLow, nullptr},
    {"Status/High", sparkplug::BOOLEAN, From::kFlag, F::kHigh, nullptr},
    {"Status/Overload", sparkplug::BOOLEAN, From::kOverload, F::kZero, nullptr},
    {"Status/Underload", sparkplug::BOOLEAN, From::kUnderload, F::kZero, nullptr},
    {"Age ms", sparkplug::INT64, From::kAge, F::kZero, nullptr},
    {"Last Command/Result", sparkplug::INT32, From::kResult, F::kZero, nullptr},
    {"Last Command/Error", sparkplug::STRING, From::kError, F::kZero, nullptr},
    {"Commands/Tare", sparkplug::BOOLEAN, From::kKey, F::kZero, "tare"},
    {"Commands/Zero", sparkplug::BOOLEAN, From::kKey, F::kZero, "null"},
    {"Commands/Print Result", sparkplug::BOOLEAN, From::kKey, F::kZero, "print-result"},
    {"Commands/Print Batching", sparkplug::BOOLEAN, From::kKey, F::kZero, "print-batching"},
    {"Commands/Start", sparkplug::BOOLEAN, From::kKey, F::kZero, "start"},
    {"Commands/End", sparkplug::BOOLEAN, From::kKey, F::kZero, "end"},
    {"Batching/Code", sparkplug::INT32, From::kCode, F::kZero, nullptr},
    // Last, so that a node without a journal, which declares none of them, keeps the aliases.
    {"Weighing/Id", sparkplug::UINT64, From::kWeighing, F::kZero, nullptr},
    {"Weighing/Value", sparkplug::DOUBLE, From::kWeighing, F::kZero, nullptr},
    {"Weighing/Unit", sparkplug::STRING, From::kWeighing, F::kZero, nullptr},
    {"Weighing/Time", sparkplug::DATETIME, From::kWeighing, F::kZero, nullptr},
};
// Other code addresses rows by number: values_of fills 0, 1 and 2 directly, add_metric takes the
// unit from 2, and the constants below name the rest. Inserting or moving a row means changing
// those too, and it shifts the aliases of the rows after it.
constexpr std::size_t kMetricCount = std::size(kDeviceMetrics);
using Values = std::array<Value, kMetricCount>;
// The rows a reading gives, 0 up to here: what DDATA carries when the reading changes.
constexpr std::size_t kReadingMetrics = 12;
constexpr std::size_t kAgeRow = 12;
constexpr std::size_t kResultRow = 13;
constexpr std::size_t kErrorRow = 14;
// Weighing/Id, then Value, Unit and Time.
constexpr std::size_t kWeighingRow = 22;
constexpr std::size_t kWeighingRows = 4;
// Checks at compile time that the weighing rows are the last four and that their block starts
// where kWeighingRow says. The rows for age, result and error have no such check.
static_assert(kWeighingRow + kWeighingRows == kMetricCount &&
              kDeviceMetrics[kWeighingRow].from == From::kWeighing &&
              kDeviceMetrics[kWeighingRow - 1].from != From::kWeighing);

constexpr std::uint64_t kRebirthAlias = 1;
constexpr const char* kRebirth = "Node Control/Rebirth";

// The first device's Weight is 100 and the second's Unit is 202. Node metrics use 1 to 3, below
// the first device, and a device must stay under 100 rows or its aliases would run into the next
// one's.
std::uint64_t alias_of(std::size_t device, std::size_t row) {
  return 100 * (device + 1) + row;
}

// What the last command asked through Sparkplug came to.
struct Outcome {
  Result result = 0;
  std::string error;
  WallClock::time_point when{};
};

// The values of a device at `now`: the reading's, the last outcome's, the commands' rest.
Values values_of(const Snapshot& s, const Outcome& outcome, SteadyClock::time_point now) {
  // Whatever isn't set below stays null: without a reading that is each reading row and the age,
  // and in any case the batching code and the weighing rows.
  Values v;
  if (s.reading) {
    const indicator::Reading& r = *s.reading;
    // A reading that didn't parse has text and flags but no number, so Weight and Unit go out as
    // null rather than as an old value.
    if (r.parsed) {
      v[0] = of_double(r.value.value);
      v[2] = of_text(r.value.unit);
    }
    v[1] = of_text(r.text);
    // As the live page shows it: no value, and over or under the range.
    const bool over = !r.parsed && r.flag(F::kHigh);
    // With both flags up and no parsed value, over wins, so the two are not reported together.
    const bool under = !r.parsed && !over && r.flag(F::kLow);
    for (std::size_t i = 0; i < kReadingMetrics; ++i) {
      const MetricRow& row = kDeviceMetrics[i];
      if (row.from == From::kFlag) v[i] = of_bool(r.flag(row.flag));
      if (row.from == From::kOverload) v[i] = of_bool(over);
      if (row.from == From::kUnderload) v[i] = of_bool(under);
    }
    // Measured on the steady clock, so a change of the wall clock doesn't disturb it: a reading
    // taken 1.5 s before now gives 1500.
    v[kAgeRow] = of_whole(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_success).count());
  }
  v[kResultRow] = of_whole(outcome.result);
  v[kErrorRow] = of_text(outcome.error);
  // A key metric rests at false; a host writes true to press it, and nothing here ever reports
  // true.
  for (std::size_t i = 0; i < kMetricCount; ++i) {
    if (kDeviceMetrics[i].from == From::kKey) v[i] = of_bool(false);
  }
  return v;
}

// Stores the value in the payload field its type calls for, reading only the matching field of
// Value. A null sets is_null and no value at all, so the host can tell it from 0 or an empty text.
void set_value(Metric* m, DataType type, const Value& v) {
  if (v.null) {
    m->set_is_null(true);
    return;
  }
  switch (type) {
    case sparkplug::DOUBLE:
      m->set_double_value(v.number);
      break;
    case sparkplug::STRING:
      m->set_string_value(v.text);
      break;
    case sparkplug::BOOLEAN:
      m->set_boolean_value(v.boolean);
      break;
    case sparkplug::INT32:
      // The payload's integer field is unsigned, so a negative number travels as its two's
      // complement: -1 goes out as 4294967295. read_command turns it back the same way.
      m->set_int_value(static_cast<std::uint32_t>(v.whole));
      break;
    default:
      m->set_long_value(static_cast<std::uint64_t>(v.whole));
      break;
  }
}

// A device metric of row, its value from v; `birth` names it beside its alias, later
// messages give the alias alone.
void add_metric(Payload* p, std::size_t device, std::size_t row, const Values& v,
                std::uint64_t timestamp, bool birth) {
  const MetricRow& r = kDeviceMetrics[row];
  Metric* m = p->add_metrics();
  if (birth) m->set_name(r.name);
  m->set_alias(alias_of(device, row));
  m->set_timestamp(timestamp);
  m->set_datatype(r.type);
  set_value(m, r.type, v[row]);
  // The unit is read from row 2 of the same values, so v must hold it even when the Unit row
  // itself isn't being sent. A weight that isn't null has its unit set beside it in values_of.
  if (r.from == From::kWeight && !v[row].null) {
    // The unit travels with the weight as its engineering unit.
    auto* props = m->mutable_properties();
    props->add_keys("engUnit");
    auto* unit = props->add_values();
    unit->set_type(sparkplug::STRING);
    unit->set_string_value(v[2].text);
  }
}

// A weighing's own DDATA, its metrics stamped with the reading's time.
Payload weighing_payload(const JournalRecord& r, std::size_t device, bool historical) {
  Values v;
  const std::uint64_t at = record_ms(r.time);
  v[kWeighingRow] = of_whole(static_cast<std::int64_t>(r.id));
  // A value, unit or time the record lacks stays null, so the message still carries all four rows.
  if (r.value) v[kWeighingRow + 1] = of_double(*r.value);
  if (!r.unit.empty()) v[kWeighingRow + 2] = of_text(r.unit);
  if (at != 0) v[kWeighingRow + 3] = of_whole(static_cast<std::int64_t>(at));
  Payload p;
  p.set_timestamp(now_ms());
  for (std::size_t k = 0; k < kWeighingRows; ++k) {
    add_metric(&p, device, kWeighingRow + k, v, at, false);
    // The payload held no metrics before the loop, so metric k is the one just added.
    p.mutable_metrics(static_cast<int>(k))->set_is_historical(historical);
  }
  return p;
}

// Node metrics carry their name every time; alias 0 means none, which is how bdSeq is sent.
void add_node_metric(Payload* p, const char* name, std::uint64_t alias, DataType type,
                     const Value& v, std::uint64_t timestamp) {
  Metric* m = p->add_metrics();
  m->set_name(name);
  if (alias != 0) m->set_alias(alias);
  m->set_timestamp(timestamp);
  m->set_datatype(type);
  set_value(m, type, v);
}

// Serves both as the will and as the NDEATH sent by hand. The bdSeq must be the one in this
// connection's NBIRTH, since the host uses it to tell which birth the death ends; no seq is set.
std::string ndeath_payload(std::uint64_t bdseq) {
  Payload p;
  add_node_metric(&p, "bdSeq", 0, sparkplug::INT64, of_whole(static_cast<std::int64_t>(bdseq)),
                  now_ms());
  return p.SerializeAsString();
}

// A DCMD's metric read against the rows: the request for Gateway::command, or why none is
// sent.
struct Asked {
  std::string request;  // JSON; empty when refused
  std::string error;
};

// Resolves the metric to a row, checks that the row is a command, then checks type and value. With
// the device in place 1, alias 215 is row 15, Commands/Tare, and a true becomes
// {"cmd":"key","key":"tare"}.
Asked read_command(const Metric& m, std::size_t device) {
  const MetricRow* row = nullptr;
  for (std::size_t i = 0; i < kMetricCount; ++i) {
    const MetricRow& r = kDeviceMetrics[i];
    const bool named = m.has_name() && m.name() == r.name;
    const bool aliased = !m.has_name() && m.has_alias() && m.alias() == alias_of(device, i);
    // A name decides alone when there is one; the alias is looked at only without it. An alias of
    // another device matches no row here, because alias_of includes this device's place.
    if (named || aliased) row = &r;
  }
  const std::string what = m.has_name() ? "\"" + m.name() + "\""
                                        : "alias " + std::to_string(m.has_alias() ? m.alias() : 0);
  std::string commands;
  // Collected from the table, so the refusal text follows when command rows are added.
  for (const MetricRow& r : kDeviceMetrics) {
    if (r.from == From::kKey || r.from == From::kCode) {
      commands += (commands.empty() ? "" : ", ") + std::string(r.name);
    }
  }
  if (row == nullptr || (row->from != From::kKey && row->from != From::kCode)) {
    return {"", what + " is no command metric; the commands are " + commands};
  }
  const char* type_name = row->type == sparkplug::BOOLEAN ? "Boolean" : "Int32";
  // The datatype may be left out, but one that is given must match the row; the kind of value
  // actually carried is checked as well.
  const bool typed = !m.has_datatype() || m.datatype() == static_cast<std::uint32_t>(row->type);
  if (row->from == From::kKey) {
    if (!typed || m.value_case() != Metric::kBooleanValue) {
      return {"", std::string(row->name) + " is a " + type_name + ": true presses the key"};
    }
    // Hosts may write false to put the metric back to rest, so it is refused with an explanation
    // and not taken as a press.
    if (!m.boolean_value()) {
      return {"", std::string(row->name) + " false presses nothing: true presses the key"};
    }
    return {std::string("{\"cmd\":\"key\",\"key\":\"") + row->key + "\"}", ""};
  }
  if (!typed || m.value_case() != Metric::kIntValue) {
    return {"", std::string(row->name) + " is an " + type_name + ": the batching code to select"};
  }
  // Undoes the unsigned encoding, so 4294967291 selects -5. No range is checked here.
  const auto code = static_cast<std::int32_t>(m.int_value());
  return {"{\"cmd\":\"select\",\"code\":" + std::to_string(code) + "}", ""};
}

}  // namespace

// --- the node ---

struct Device {
  bool born = false;
  // The reading the deadband is measured from; empty when the device was born before its first
  // good reading.
  std::optional<indicator::Reading> sent_reading;
  // The values the host was last told, row by row, so that DDATA can leave out those that haven't
  // changed.
  Values sent;
  Outcome outcome;
  // Its weighings fetched while it was not born, in id order: sent after its next DBIRTH.
  std::vector<JournalRecord> held;
  // The journal's last id at its DBIRTH after it was offline: those up to it are historical.
  std::uint64_t live_from = 0;
};

// Weighing DDATA in the outbox at most, so that a backlog never overflows it.
constexpr std::size_t kWeighingWindow = 64;

// The helpers that queue messages or touch the devices expect the caller to hold mu, while gone,
// keep_mark, will, connected and the on_ handlers take it themselves. The mutex isn't recursive,
// so a helper under the lock must not call one of those. The object must live in a shared_ptr for
// weak_from_this to work.
struct SparkplugNode::Impl : std::enable_shared_from_this<SparkplugNode::Impl> {
  Impl(const Config& c, Gateway& g, const Log& l, std::string v)
      : config(c.sparkplug),
        gateway(g),
        log(l),
        version(std::move(v)),
        topics(config.group_id, config.edge_node_id),
        store(config.state_file),
        books(g.books()),
        mark(weighing_mark_path(config.state_file)) {}

  // Declared first because members are built in this order and topics, store and mark are made
  // from it.
  const SparkplugConfig config;
  Gateway& gateway;
  const Log& log;
  const std::string version;
  const SparkplugTopics topics;
  Outbox outbox;
  std::unique_ptr<MqttClient> client;

  std::mutex mu;  // everything below, and the order of what goes into the outbox
  BdSeqStore store;
  std::uint64_t bdseq = 0;  // the current connection's
  std::uint64_t seq = 0;    // the next message's
  bool born = false;        // NBIRTH sent on this connection
  bool host_online = false;
  std::uint64_t host_timestamp = 0;  // the last STATE taken
  std::vector<std::string> order;    // the devices of the last births, in the file's order
  std::map<std::string, Device> devices;

  // The weighings: null without a journal, and then no Weighing metrics at all.
  Books* const books;
  WeighingMark mark;               // the node thread's alone: what the file holds
  std::uint64_t looked = 0;        // every record through it is queued, held or no weighing
  std::uint64_t handed = 0;        // every weighing through it went to libmosquitto
  std::set<std::uint64_t> unsent;  // queued or held, not yet handed
  std::size_t queued = 0;          // weighing DDATA in the outbox
  std::uint64_t live_from = 0;     // the journal's last id at this connection's births
  std::atomic<bool> records_waiting{false};

  std::thread thread;
  std::atomic<bool> stopping{false};

  // Counts 0 to 255 and round again. Each number taken must go out, in order: a host reads a gap
  // as a lost message. So it is called under mu, just before the message is put.
  std::uint64_t next_seq() {
    const std::uint64_t s = seq;
    seq = (seq + 1) % 256;
    return s;
  }

  void put(std::string topic, const Payload& p, std::function<void()> gone = nullptr) {
    Message m;
    m.keep = Keep::kEach;
    m.topic = std::move(topic);
    m.payload = p.SerializeAsString();
    m.qos = 0;
    m.gone = std::move(gone);
    outbox.put(std::move(m));
  }

  // The place is what the aliases are built on. For an unknown id it is order.size(), which is no
  // device's place; callers look the id up in devices first.
  std::size_t place_of(const std::string& id) const {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] == id) return i;
    }
    return order.size();
  }

  void dbirth(const Snapshot& s, std::size_t place, Device& d, SteadyClock::time_point now) {
    Payload p;
    p.set_timestamp(now_ms());
    p.set_seq(next_seq());
    const Values v = values_of(s, d.outcome, now);
    const std::uint64_t read_at = s.reading ? ms_of(s.last_success_wall) : now_ms();
    for (std::size_t i = 0; i < kMetricCount; ++i) {
      const bool of_reading = i < kReadingMetrics || i == kAgeRow;
      const bool weighing = kDeviceMetrics[i].from == From::kWeighing;
      if (weighing && books == nullptr) continue;
      // Reading rows and the age carry the time of the last good poll. The weighing rows, still
      // null in a birth, carry the present; the remaining rows carry the last command's time, or
      // the present when there was no command.
      const std::uint64_t at = of_reading ? read_at
                               : weighing || d.outcome.when == WallClock::time_point{}
                                   ? now_ms()
                                   : ms_of(d.outcome.when);
      add_metric(&p, place, i, v, at, true);
    }
    put(topics.device("DBIRTH", s.config.id), p);
    d.born = true;
    d.sent = v;
    d.sent_reading = s.reading;
    std::vector<JournalRecord> held;
    // Emptied before sending, so the same records can't go out again at a later birth. They follow
    // the DBIRTH in the outbox, since the host can't resolve their aliases until it has seen that.
    held.swap(d.held);
    for (const JournalRecord& r : held) send_weighing(r, place, d);
  }

  // --- the weighings ---

  void send_weighing(const JournalRecord& r, std::size_t place, Device& d) {
    // Booked before the birth it goes under: while the node or its device was away.
    const bool historical = r.id <= std::max(live_from, d.live_from);
    Payload p = weighing_payload(r, place, historical);
    p.set_seq(next_seq());
    ++queued;
    // A weak pointer, because the message waits in an outbox that Impl itself owns; a shared one
    // would keep the node alive through its own queue.
    std::weak_ptr<Impl> self = weak_from_this();
    put(topics.device("DDATA", r.indicator), p, [self, id = r.id] {
      if (const std::shared_ptr<Impl> me = self.lock()) me->gone(id);
    });
  }

  // On the MQTT thread: a weighing's DDATA went to libmosquitto.
  void gone(std::uint64_t id) {
    {
      std::lock_guard<std::mutex> lock(mu);
      // An id no longer waited for, say after a new connection cleared the set, must not lower
      // queued: that counter started again at 0.
      if (unsent.erase(id) == 0) return;
      --queued;
      advance();
    }
    // Room has opened in the window and handed may have moved, so the node thread is roused to
    // fetch more and to write the mark.
    records_waiting.store(true);
    gateway.snapshots().poke();
  }

  // handed stops just below the oldest weighing still waiting. With looked at 12 and 8 and 11
  // unsent it is 7; once 8 has gone it is 10, and once 11 has gone it is 12. It never moves back.
  void advance() {
    const std::uint64_t through = unsent.empty() ? looked : *unsent.begin() - 1;
    handed = std::max(handed, through);
  }

  // The weighings booked past those looked at, in id order, while the window has room: each
  // to its device if born, else held for its DBIRTH.
  void deliver() {
    if (books == nullptr) return;
    // Lowered before the journal is read, so a record booked during the read raises it again and
    // gets another pass.
    records_waiting.store(false);
    // The test also keeps the unsigned subtraction below from wrapping. With 60 queued there is
    // room for 4, so at most 4 records are asked for.
    while (queued < kWeighingWindow) {
      std::vector<JournalRecord> batch;
      const std::size_t room = kWeighingWindow - queued;
      if (!books->since(looked, room, &batch)) break;
      for (const JournalRecord& r : batch) {
        // Moves over every record, including other kinds and devices not served; otherwise the
        // same ones would be fetched again for ever and the mark would stay behind them.
        looked = r.id;
        if (r.kind != "weighing") continue;
        const auto it = devices.find(r.indicator);
        if (it == devices.end()) {
          log.debug("sparkplug: weighing " + std::to_string(r.id) + " is of " + r.indicator +
                    ", which this node does not serve; not sent");
          continue;
        }
        unsent.insert(r.id);
        Device& d = it->second;
        if (d.born) {
          send_weighing(r, place_of(r.indicator), d);
        } else {
          d.held.push_back(r);
        }
      }
      // Fewer records than asked for means the journal's end is reached. A full batch may have
      // queued little, as other kinds and held weighings take no room, so the loop looks again.
      if (batch.size() < room) break;
    }
    advance();
  }

  // A new connection: what the outbox held is gone, so all goes again from the mark.
  void forget_weighings() {
    // A weighing can reach the host twice this way: if 9 went while 8 was still waiting, handed is
    // 7, and both go again on the new connection.
    looked = handed;
    unsent.clear();
    queued = 0;
    for (auto& [id, d] : devices) d.held.clear();
    live_from = books != nullptr ? books->last_id() : 0;
  }

  // The mark as far as libmosquitto has taken the weighings; on the node's thread, off the
  // lock, since it waits for the disk.
  void keep_mark() {
    std::uint64_t through = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      through = handed;
    }
    // Nothing is written when the mark hasn't moved, so an idle pass costs no disk access.
    if (books == nullptr || through <= mark.value()) return;
    std::string error;
    if (!mark.keep(through, &error)) {
      log.refusal(Level::kWarning, "sparkplug", "weighing marks not kept",
                  "sparkplug: " + error + "; a restart sends those weighings again");
    }
  }

  // The outcome and the held list stay with the device; weighings booked from now on are held
  // until its next DBIRTH.
  void ddeath(const std::string& id, Device& d) {
    Payload p;
    p.set_timestamp(now_ms());
    p.set_seq(next_seq());
    put(topics.device("DDEATH", id), p);
    d.born = false;
  }

  // NBIRTH with seq 0, then a DBIRTH for every indicator online.
  void births() {
    const std::vector<Snapshot> all = gateway.snapshots().all();
    const SteadyClock::time_point now = SteadyClock::now();
    // Must come before the NBIRTH takes its number, which has to be 0; the DBIRTHs then follow as
    // 1, 2 and so on.
    seq = 0;
    order.clear();
    std::map<std::string, Device> kept;
    for (const Snapshot& s : all) {
      order.push_back(s.config.id);
      // Starts as not born and with nothing sent; only the last outcome, the held weighings and
      // live_from are carried over. What remains in devices after the loop are the indicators that
      // went.
      Device d;
      if (auto it = devices.find(s.config.id); it != devices.end()) {
        d.outcome = it->second.outcome;
        d.held = std::move(it->second.held);
        d.live_from = it->second.live_from;
        devices.erase(it);
      }
      kept.emplace(s.config.id, std::move(d));
    }
    // An indicator no longer served: its weighings held are not sent, nor waited for.
    for (const auto& [id, d] : devices) {
      // Held weighings aren't counted in queued, so only the set shrinks. The deliver at the end
      // then lets handed move past them.
      for (const JournalRecord& r : d.held) unsent.erase(r.id);
    }
    devices = std::move(kept);
    Payload p;
    const std::uint64_t t = now_ms();
    p.set_timestamp(t);
    p.set_seq(next_seq());
    add_node_metric(&p, "bdSeq", 0, sparkplug::INT64, of_whole(static_cast<std::int64_t>(bdseq)),
                    t);
    add_node_metric(&p, kRebirth, kRebirthAlias, sparkplug::BOOLEAN, of_bool(false), t);
    add_node_metric(&p, "Properties/Software Version", 2, sparkplug::STRING, of_text(version), t);
    // Int32, whose place in the payload every decoder agrees on (UInt32's they do not).
    add_node_metric(&p, "Properties/Indicators", 3, sparkplug::INT32,
                    of_whole(static_cast<std::int64_t>(all.size())), t);
    put(topics.node("NBIRTH"), p);
    born = true;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // The aliases come from the place among all indicators, online or not, so one that comes
      // online later doesn't shift the others. sync gives it its DBIRTH then.
      if (all[i].online) dbirth(all[i], i, devices[all[i].config.id], now);
    }
    deliver();
  }

  // What changed in the snapshots since the last look: births, deaths and DDATA.
  void sync() {
    const std::vector<Snapshot> all = gateway.snapshots().all();
    // Ids are compared in order, not as a set: a mere change of order moves the places and with
    // them every alias the host has learned.
    bool same = all.size() == order.size();
    for (std::size_t i = 0; same && i < all.size(); ++i) same = all[i].config.id == order[i];
    if (!same) {
      // Indicators added or removed (a reload): the node's metrics change, so all is born again.
      log.info("sparkplug: the indicators changed; every birth again");
      births();
      return;
    }
    const SteadyClock::time_point now = SteadyClock::now();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Snapshot& s = all[i];
      Device& d = devices[s.config.id];
      if (s.online && !d.born) {
        // Set before the DBIRTH, which sends the held weighings: those booked up to now count as
        // historical, later ones as live.
        if (books != nullptr) d.live_from = books->last_id();
        dbirth(s, i, d, now);
      } else if (!s.online && d.born) {
        ddeath(s.config.id, d);
      } else if (d.born && s.reading &&
                 (!d.sent_reading ||
                  reading_changed(*d.sent_reading, *s.reading, s.config.deadband))) {
        const Values v = values_of(s, d.outcome, now);
        Payload p;
        p.set_timestamp(now_ms());
        const std::uint64_t read_at = ms_of(s.last_success_wall);
        for (std::size_t k = 0; k < kReadingMetrics; ++k) {
          // Only rows that differ from what the host knows are sent, by alias. If just Stable
          // changed, the message holds that row and the age.
          if (!(v[k] == d.sent[k])) add_metric(&p, i, k, v, read_at, false);
        }
        d.sent_reading = s.reading;
        // Leaves before a seq is taken, so no gap arises. The reading has still become the one the
        // next change is measured from.
        if (p.metrics_size() == 0) continue;
        // The age rides along with a change but never causes a message; it differs at almost every
        // look and would otherwise send one each time.
        add_metric(&p, i, kAgeRow, v, read_at, false);
        p.set_seq(next_seq());
        put(topics.device("DDATA", s.config.id), p);
        for (std::size_t k = 0; k <= kAgeRow; ++k) d.sent[k] = v[k];
      }
    }
  }

  // A command's outcome: kept for the next birth, and sent now when the device is born.
  void tell_outcome(const std::string& id, Result result, const std::string& error) {
    auto it = devices.find(id);
    if (it == devices.end()) return;
    Device& d = it->second;
    d.outcome = {result, error, WallClock::now()};
    // Both are needed: on_state and stop clear the node's flag without touching the devices' own,
    // and nothing may follow an NDEATH.
    if (!born || !d.born) return;
    const std::uint64_t t = ms_of(d.outcome.when);
    Payload p;
    p.set_timestamp(t);
    p.set_seq(next_seq());
    const std::size_t place = place_of(id);
    d.sent[kResultRow] = of_whole(result);
    d.sent[kErrorRow] = of_text(error);
    add_metric(&p, place, kResultRow, d.sent, t, false);
    add_metric(&p, place, kErrorRow, d.sent, t, false);
    put(topics.device("DDATA", id), p);
  }

  // Before each CONNECT: a new bdSeq, kept first, in the will.
  std::string will() {
    std::lock_guard<std::mutex> lock(mu);
    std::string error;
    // The number is remembered as well, because the NBIRTH and any NDEATH sent by hand on this
    // connection must carry the same one. If the file can't be written, the connection goes ahead
    // with a warning.
    bdseq = store.take(&error);
    if (!error.empty()) log.warning("sparkplug: bdSeq " + std::to_string(bdseq) + ": " + error);
    return ndeath_payload(bdseq);
  }

  void connected() {
    std::lock_guard<std::mutex> lock(mu);
    outbox.clear();  // the last connection's messages: their seq means nothing now
    born = false;
    host_online = false;
    for (auto& [id, d] : devices) d.born = false;
    // Belongs with the clearing of the outbox: the messages dropped there were counted in queued
    // and unsent, and left so they would hold the window and the mark for good.
    forget_weighings();
    if (config.primary_host_id.empty()) {
      births();
    } else {
      log.info("sparkplug: connected with bdSeq " + std::to_string(bdseq) + "; births once " +
               config.primary_host_id + " says it is online");
    }
  }

  void on_state(const Incoming& in) {
    // Parsing without exceptions turns broken JSON into a value that is no object, so the check
    // below catches it too.
    const Json j = Json::parse(in.payload, nullptr, false);
    if (!j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
      log.refusal(Level::kWarning, "sparkplug", "bad STATE messages",
                  "sparkplug: a STATE on " + in.topic +
                      " that is no {\"online\":true|false,\"timestamp\":ms}; ignored");
      return;
    }
    const bool online = j["online"].get<bool>();
    std::uint64_t ts = 0;
    if (j.contains("timestamp") && j["timestamp"].is_number_unsigned()) {
      ts = j["timestamp"].get<std::uint64_t>();
    }
    std::lock_guard<std::mutex> lock(mu);
    // Guards against a late or replayed message undoing a newer one: after 2000, a STATE of 1500
    // is dropped while another of 2000 is taken. One without a usable timestamp skips the test.
    if (ts != 0 && ts < host_timestamp) {
      log.info("sparkplug: a STATE older than the last one taken; ignored");
      return;
    }
    host_timestamp = ts;
    host_online = online;
    if (online && !born) {
      log.info("sparkplug: " + config.primary_host_id + " is online; births");
      // Taken again here, since connected set it: weighings booked while waiting for the host are
      // historical as well.
      if (books != nullptr) live_from = books->last_id();
      births();
    } else if (!online && born) {
      log.info("sparkplug: " + config.primary_host_id + " went offline; leaving the broker");
      // A broker publishes the will only when a connection ends without a DISCONNECT, so the death
      // is queued explicitly and doesn't depend on how this one ends.
      Message m;
      m.keep = Keep::kEach;
      m.topic = topics.node("NDEATH");
      m.payload = ndeath_payload(bdseq);
      m.qos = 1;
      outbox.put(std::move(m));
      // Stops the node thread and tell_outcome from queueing more after the NDEATH. The reconnect
      // brings a new bdSeq through will, and births wait for the next online STATE.
      born = false;
      client->reconnect("sparkplug: the primary host " + config.primary_host_id + " went offline");
    }
  }

  void on_ncmd(const Incoming& in) {
    Payload p;
    if (!p.ParseFromString(in.payload)) {
      log.warning("sparkplug: an NCMD that is no Sparkplug payload; ignored");
      return;
    }
    for (const Metric& m : p.metrics()) {
      const bool rebirth =
          m.has_name() ? m.name() == kRebirth : m.has_alias() && m.alias() == kRebirthAlias;
      if (rebirth && m.value_case() == Metric::kBooleanValue && m.boolean_value()) {
        std::lock_guard<std::mutex> lock(mu);
        // Before the first births there is nothing to repeat, and with a primary host they must
        // wait for its STATE.
        if (!born) continue;
        log.info("sparkplug: rebirth asked; every birth again with bdSeq " + std::to_string(bdseq));
        births();
      } else {
        log.refusal(Level::kInfo, "sparkplug", "unknown NCMD metrics",
                    "sparkplug: an NCMD of " + (m.has_name() ? m.name() : "an unknown alias") +
                        ", which this node does not take; the node takes " + kRebirth + " = true");
      }
    }
  }

  void on_dcmd(const std::string& id, const Incoming& in) {
    Payload p;
    const bool parsed = p.ParseFromString(in.payload);
    std::size_t place = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      // devices is filled by births, so until then a command finds no device and is dropped.
      if (devices.count(id) == 0) {
        log.debug("sparkplug: a DCMD for " + id + ", which this node does not serve");
        return;
      }
      place = place_of(id);
      if (!parsed || p.metrics_size() == 0) {
        tell_outcome(
            id, indicator::kBadArgument,
            parsed ? "the DCMD carries no metric" : "the DCMD's payload is no Sparkplug payload");
        return;
      }
    }
    // The lock is released before this loop: the reply handler takes mu itself, and the gateway
    // isn't called while the node is locked. Each metric is a request of its own, so one refused
    // doesn't stop the others.
    std::weak_ptr<Impl> self = weak_from_this();
    for (const Metric& m : p.metrics()) {
      const Asked asked = read_command(m, place);
      if (asked.request.empty()) {
        log.refusal(Level::kInfo, id, "refused DCMDs", id + ": refused a DCMD: " + asked.error);
        std::lock_guard<std::mutex> lock(mu);
        tell_outcome(id, indicator::kBadArgument, asked.error);
        continue;
      }
      gateway.command(id, asked.request, [self, id](const Json& body) {
        const std::shared_ptr<Impl> me = self.lock();
        if (!me) return;
        std::lock_guard<std::mutex> lock(me->mu);
        // A reply without a result counts as 0 and one without an error as an empty text. The
        // outcome is kept even when the device can't be told now.
        me->tell_outcome(id, body.value("result", 0), body.value("error", ""));
      });
    }
  }

  void on_message(const Incoming& in) {
    // Comes before the test for retained messages, since hosts publish STATE retained and a node
    // that connects later learns the state only that way.
    if (!config.primary_host_id.empty() &&
        in.topic == SparkplugTopics::state(config.primary_host_id)) {
      on_state(in);
      return;
    }
    // A broker delivers a retained message again at every new subscription, so acting on one would
    // press the key at each reconnect.
    if (in.retained) {
      log.refusal(Level::kWarning, "sparkplug", "retained commands",
                  "sparkplug: a retained command on " + in.topic +
                      " is not acted on; send commands without retain");
      return;
    }
    if (in.topic == topics.node("NCMD")) {
      on_ncmd(in);
      return;
    }
    const std::string id = topics.device_of_dcmd(in.topic);
    if (!id.empty()) on_dcmd(id, in);
  }

  void run() {
    std::uint64_t seen = 0;
    while (!stopping.load()) {
      // Wakes for a snapshot change, for journal news, or after 100 ms. The limit also bounds how
      // long stop waits for this thread, because raising stopping doesn't rouse it.
      seen = gateway.snapshots().wait_change(seen, std::chrono::milliseconds(100),
                                             [this] { return records_waiting.load(); });
      {
        std::lock_guard<std::mutex> lock(mu);
        if (born) {
          sync();
          if (records_waiting.load()) deliver();
        } else {
          // Left up, the flag would end every wait at once and keep the loop spinning until the
          // births.
          records_waiting.store(false);  // the next births deliver them
        }
      }
      keep_mark();
    }
  }
};

SparkplugNode::SparkplugNode(const Config& config, Gateway& gateway, const Log& log,
                             std::string version)
    : m(std::make_shared<Impl>(config, gateway, log, std::move(version))) {}

SparkplugNode::~SparkplugNode() {
  // Does nothing if stop has already run or the client was never made.
  stop(std::chrono::milliseconds(1000));
}

bool SparkplugNode::start(std::string* error) {
  std::string warning;
  // Both files are opened before the client starts, since its first CONNECT already takes a bdSeq
  // and the first births read the weighings from the mark.
  if (!m->store.open(error, &warning)) return false;
  if (!warning.empty()) m->log.warning(warning);
  if (m->books != nullptr) {
    warning.clear();
    if (!m->mark.open(m->books->last_id(), error, &warning)) return false;
    if (!warning.empty()) m->log.warning(warning);
    // Looking and handing both resume at the mark, so the first delivery begins with the record
    // after it.
    m->handed = m->looked = m->mark.value();
    // The journal keeps this hook and may outlive the node; a weak pointer makes a late call
    // harmless.
    std::weak_ptr<Impl> self = m;
    m->books->add_wake([self] {
      if (const std::shared_ptr<Impl> me = self.lock()) {
        me->records_waiting.store(true);
        me->gateway.snapshots().poke();
      }
    });
  }
  m->client = std::make_unique<MqttClient>(m->config.mqtt, m->outbox, m->log);
  // A plain pointer is enough for the client's callbacks and the thread: Impl owns both, and stop
  // joins the one and destroys the other before Impl goes.
  Impl* impl = m.get();
  // The payload here is only a placeholder; the will source supplies the real one, with a new
  // bdSeq, before each CONNECT.
  m->client->set_will(m->topics.node("NDEATH"), "", false);
  m->client->set_will_source([impl] { return impl->will(); });
  // The + stands for one topic level, the device's id, so one filter covers indicators added by a
  // later reload.
  std::vector<std::string> filters = {m->topics.node("NCMD"), m->topics.node("DCMD") + "/+"};
  if (!m->config.primary_host_id.empty()) {
    filters.push_back(SparkplugTopics::state(m->config.primary_host_id));
  }
  m->client->set_subscriptions(filters);
  m->client->set_on_message([impl](const Incoming& in) { impl->on_message(in); });
  m->client->set_on_connect([impl] { impl->connected(); });
  if (!m->client->start(error)) return false;
  m->thread = std::thread([impl] { impl->run(); });
  m->log.info("sparkplug: edge node " + m->topics.node("NBIRTH") + " through " +
              m->config.mqtt.url + " as " + m->config.mqtt.client_id);
  return true;
}

void SparkplugNode::stop(std::chrono::milliseconds limit) {
  if (!m->client) return;
  m->stopping.store(true);
  // Joined before the NDEATH is queued, so sync can't put anything behind it.
  if (m->thread.joinable()) m->thread.join();
  {
    std::lock_guard<std::mutex> lock(m->mu);
    Message d;
    d.keep = Keep::kEach;
    d.topic = m->topics.node("NDEATH");
    d.payload = ndeath_payload(m->bdseq);
    d.qos = 1;
    m->outbox.put(std::move(d));
    m->born = false;
  }
  // Given up to limit to finish, so the NDEATH just queued has a chance to leave. Callbacks may
  // still run meanwhile, which is why mu isn't held here.
  m->client->stop(limit);
  m->client.reset();
  // The node thread has ended, so this thread may now use the mark, which is otherwise that
  // thread's alone.
  m->keep_mark();  // the weighings handed while the last messages went
}

}  // namespace vx::gateway
