// The command line of vxctl: what the user asked for, checked before anything is sent. Every
// value that reaches the indicator is tested here against the field that carries it, so a
// refusal names the valid range instead of letting the frame cut the value.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "connection/cvx.h"
#include "indicator/indicator.h"

namespace vxctl {

enum class Command {
  kNone,  // only --help
  kWeight,
  kWatch,
  kScan,
  kKey,
  kSelect,
  kBatchingGet,
  kBatchingSet,
  kSystemGet,
  kSystemSet,
  kPorts,
  kDoctor,
};

using Key = vx::indicator::Key;

enum class WatchFormat { kText, kCsv, kNdjson };

// The rates scan tries unless told, the most common first.
inline constexpr std::int32_t kScanRates[] = {9600, 19200, 38400, 57600, 115200, 4800, 2400, 1200};

struct Options {
  // Where: a port number, a device path, the built-in simulator (--sim), or none of them.
  int port = 0;  // 0: not named
  std::string device;
  bool sim = false;
  std::int32_t rate = 9600;
  bool rate_given = false;  // --rate or --rates on the command line
  std::int32_t id = 1;
  bool json = false;
  bool help = false;
  bool trace = false;
  long count = 0;         // watch: stop after this many polls; 0 runs until Ctrl-C
  long interval_ms = -1;  // watch and weight --stable: time from one poll's start to the next
  WatchFormat format = WatchFormat::kText;
  bool stable = false;  // weight: wait for the stable flag
  long timeout_s = 10;  // weight --stable
  bool verify = false;  // batching set, system set: read the record back and compare
  bool probe = false;   // ports: connect to each device server and negotiate
  std::vector<std::int32_t> scan_rates;  // empty: kScanRates
  int scan_first = 1;
  int scan_last = 99;
  // --gap-reads: every read ends on the 20 ms gap after its last byte, as the COM server's do.
  bool gap_reads = false;

  Command command = Command::kNone;
  Key key = Key::kNull;
  std::int32_t code = 0;                                   // select
  std::vector<std::pair<int, std::int32_t>> batching_set;  // field index, value
  std::vector<std::pair<int, std::int32_t>> system_set;    // setting number, value

  bool names_port() const { return port != 0 || !device.empty(); }
};

struct ParseResult {
  bool ok = false;
  Options options;
  std::string error;  // one line, no prefix, when !ok
};

ParseResult parse_args(const std::vector<std::string>& args);  // args without argv[0]

// Usage text: that command's, trace's for trace without a command, else the general one.
std::string help_text(Command command, bool trace = false);

}  // namespace vxctl
