// Runs one vxctl command on a connection object and turns its result code into output, one
// clear line on standard error and an exit code.
#pragma once

#include <ostream>
#include <string>

#include "platform/platform.h"
#include "tools/vxctl/cli.h"

namespace vxctl {

// Exit codes beyond the result codes (a result code -N exits with N).
inline constexpr int kExitUsage = 64;      // refused arguments: nothing was sent
inline constexpr int kExitSimulator = 70;  // the built-in simulator could not start

int exit_code(vx::Result r);

// The port the commands go to, as the messages name it.
struct Place {
  int port = 1;        // the number given to Open
  std::string device;  // the device behind COM<port>; empty where the name is the device
  bool simulator = false;
};

// "COM3 (/dev/ttyUSB0)", "COM1 (/dev/pts/4, the built-in simulator)", "COM3".
std::string describe(const Place& place);

// The one line for a failed operation, without the "vxctl: " prefix.
std::string failure_message(vx::Result r, const Options& opt, const Place& place,
                            const std::string& operation);

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool tty = false;  // out is a terminal: watch rewrites its line in place
};

// Opens the port, runs opt.command, closes the port. Returns the exit code.
int run_command(const Options& opt, const Place& place, Output io);

// Async-signal-safe: asks a running watch to stop after the poll in flight.
void request_stop();

}  // namespace vxctl
