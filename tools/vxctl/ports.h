// vxctl ports: the serial ports this machine has and whether each can be opened now. The list
// and the probe differ by platform (ports_posix.cpp, ports_win32.cpp, one is built); the
// output is common (ports.cpp). doctor uses the same probe.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/vxctl/cli.h"

namespace vxctl {

// A process that has a device open, as far as the system lets us see.
struct Holder {
  long pid = 0;
  std::string name;   // its command name
  bool lock = false;  // it holds the advisory lock that our port takes
};

enum class PortState {
  kFree,          // opened and released again just now
  kHeld,          // another process holds it exclusively
  kNoPermission,  // this user may not open it
  kMissing,       // no such device
  kNoDevice,      // the name exists but nothing answers behind it (unplugged, no UART)
  kNotSerial,     // opens, but is not a serial line
  kFailed,        // any other error; see Probe::error
  kServer,        // a device server's URL, not connected to (ports --probe connects)
};

const char* state_word(PortState state);  // "free", "held", "no permission", ...

struct Probe {
  PortState state = PortState::kFailed;
  std::string error;            // the system's text for a failed open
  std::vector<Holder> holders;  // other processes that have it open, lock holders first
  // Those that keep it from opening: the lock holders, else (the lock unseen) all of them.
  std::vector<Holder> blockers() const;
  std::vector<Holder> others() const;  // the rest
};

// Opens the device as the port would, without configuring it, and closes it at once.
Probe probe_port(const std::string& device);

struct SerialPort {
  std::string device;              // /dev/ttyUSB0, or \\.\COM3 on Windows
  std::string kind;                // usb, acm, uart, mapped, pty, registry, server, named
  std::string driver;              // what names it: the by-id target or registry value
  std::vector<std::string> by_id;  // /dev/serial/by-id names that lead to it
  std::vector<int> com;            // port numbers that open it (VX_COM<n>, COM<n>)
  Probe probe;
};

// The machine's ports, each once, in a stable order.
std::vector<SerialPort> list_ports();

std::string ports_help();
int run_ports(const Options& opt, std::ostream& out, std::ostream& err);

// "pid 1234 (minicom)"; the lock holder marked.
std::string holder_text(const Holder& h);

}  // namespace vxctl
