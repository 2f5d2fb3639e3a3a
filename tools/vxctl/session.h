// One vxctl run on a connection object: the port opened and closed, each exchange traced when
// asked, failures turned into one clear line on standard error and an exit code. The commands
// (commands.h) run on a Session.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "connection/cvx.h"
#include "indicator/indicator.h"
#include "indicator/json.h"
#include "platform/platform.h"
#include "protocol/weight_text.h"
#include "serial/open.h"
#include "serial/port.h"
#include "tools/vxctl/cli.h"
#include "tools/vxctl/tap.h"
#include "tools/vxctl/text.h"

namespace vxctl {

// Exit codes beyond the result codes (a result code -N exits with N).
inline constexpr int kExitUnstable = 10;      // weight --stable: no stable reading in time
inline constexpr int kExitMismatch = 11;      // --verify: the record read back differs
inline constexpr int kExitNotFound = 12;      // scan: nothing answered
inline constexpr int kExitGaps = 13;          // watch: some polls failed, others read
inline constexpr int kExitUsage = 64;         // refused arguments: nothing was sent
inline constexpr int kExitSimulator = 70;     // the built-in simulator could not start
inline constexpr int kExitInterrupted = 130;  // scan stopped by Ctrl-C

int exit_code(vx::Result r);

// The port the commands go to, as the messages name it.
struct Place {
  int port = 0;        // the port number given, 0 for a device named by its path
  std::string device;  // the path that is opened
  bool simulator = false;
  vx::serial::Target target;  // what the name meant; the port is made for it
};

// "COM3 (/dev/ttyUSB0)", "/dev/ttyUSB0", "the built-in simulator (/dev/pts/4)".
std::string describe(const Place& place);

// A raw device server (tcp://): its line runs at the rate it was set up with, and a rate
// asked for here never reaches it.
bool raw_device_server(const Place& place);

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool tty = false;  // out is a terminal: watch and scan rewrite their line in place
};

using vx::indicator::kFlagCount;
using vx::indicator::kFlagNames;
using Reading = vx::indicator::Reading;
using vx::indicator::Json;

class Session {
 public:
  Session(const Options& opt, const Place& place, Output io);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Options& opt() const { return m_opt; }
  const Place& place() const { return m_place; }
  Output& io() { return m_io; }
  vx::indicator::Indicator& indicator() { return m_ind; }
  CVX& cvx() { return m_ind.cvx(); }

  // Opens the place at rate; warns when the driver did not take the rate. The result code.
  vx::Result open(std::int32_t rate);
  void close() { m_ind.close(); }

  // One exchange, traced when asked.
  vx::Result call(const char* name, vx::Result (CVX::*op)());
  // Traces the exchange that the operation name just ran.
  void record(const char* name, vx::Result r);

  // The words of the indicator's last failure, without the "vxctl: " prefix.
  std::string failure_words() const;
  // Prints the indicator's last failure (an open's among them) and returns its exit code.
  int fail();
  // Prints message as the failure and returns the exit code; result: the result code behind
  // it, for the JSON of a trace.
  int fail_with(int exit, const std::string& message, vx::Result result = 0);
  void warn(const std::string& message);

  // An object of the output, marked as simulated where it is, with the fields of `fields`.
  Json object(const Json& fields = Json::object()) const;
  // One JSON line on standard output, wrapped with the exchanges when tracing.
  void emit_json(const Json& json);

  vx::Result read_weight(Reading* reading);
  static std::string value_text(const Reading& reading);  // "-12.50 kg", or "-"
  static std::string flags_text(const Reading& reading);

  // The line shown in place on a terminal: a line end before any other output.
  void end_line();
  std::size_t line_len = 0;

 private:
  Json take_exchanges();

  const Options& m_opt;
  const Place& m_place;
  Output m_io;
  std::unique_ptr<vx::serial::Port> m_port;  // when tracing: the system's, or a device server's
  std::unique_ptr<TapPort> m_tap;            // in front of m_port
  vx::indicator::Indicator m_ind;
  Json m_exchanges = Json::array();
};

// Opens the port, runs opt.command, closes the port. Returns the exit code.
int run_command(const Options& opt, const Place& place, Output io);

// Ctrl-C and SIGTERM ask a running watch or scan to stop after the exchange in flight; the
// handlers stand while a StopOnSignals lives.
class StopOnSignals {
 public:
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

 private:
  void (*m_int)(int);
  void (*m_term)(int);
};
bool stop_requested();
void request_stop();  // async-signal-safe

// Waits ms, or less when a stop is asked for.
void pause_ms(long ms);

}  // namespace vxctl
