/*
 * Turns probed ports into the output of the ports command, as a table or as JSON. run_ports()
 * takes either the one named port or the machine's list, whose entries arrive already probed,
 * connects to device servers when asked, and then prints. Printing changes nothing in the entries,
 * so both forms show the same states. A port that cannot be opened is a result here, not an error,
 * and the exit status stays 0.
 */
#include "tools/vxctl/ports.h"

#include <algorithm>
#include <cstdio>

#include "indicator/json.h"
#include "serial/open.h"
#include "tools/vxctl/device_server.h"
#include "tools/vxctl/text.h"

namespace vxctl {

using vx::indicator::Json;

// These words appear in the JSON as well as in the table, so rewording one changes what scripts
// read. The switch has no default, which lets a compiler warn of a state left out.
const char* state_word(PortState state) {
  switch (state) {
    case PortState::kFree:
      return "free";
    case PortState::kHeld:
      return "held";
    case PortState::kNoPermission:
      return "no permission";
    case PortState::kMissing:
      return "missing";
    case PortState::kNoDevice:
      return "no device";
    case PortState::kNotSerial:
      return "not serial";
    case PortState::kServer:
      return "device server";
    case PortState::kFailed:
      break;
  }
  return "failed";
}

std::string holder_text(const Holder& h) {
  std::string s = "pid " + std::to_string(h.pid);
  if (!h.name.empty()) s += " (" + h.name + ")";
  if (h.lock) s += ", holding the lock";
  return s;
}

// There are blockers in the held state only; a port found free has none, even if others have it
// open. With pid 10 holding the lock and pid 20 not, the result is pid 10 alone; if neither shows
// a lock, both are returned, since either may be the cause.
std::vector<Holder> Probe::blockers() const {
  if (state != PortState::kHeld) return {};
  std::vector<Holder> b;
  for (const Holder& h : holders) {
    if (h.lock) b.push_back(h);
  }
  return b.empty() ? holders : b;
}

// The complement of blockers() by pid, in the order of holders, so that a holder lands in exactly
// one of the two lists.
std::vector<Holder> Probe::others() const {
  const std::vector<Holder> b = blockers();
  std::vector<Holder> o;
  for (const Holder& h : holders) {
    bool blocking = false;
    for (const Holder& x : b) blocking = blocking || x.pid == h.pid;
    if (!blocking) o.push_back(h);
  }
  return o;
}

std::string ports_help() {
  return "usage: vxctl ports [--probe] [--json]\n"
         "Lists the serial ports of this machine and tries to open each one now, as vxctl\n"
         "would, closing it again at once (opening a port can raise its DTR and RTS lines).\n"
         "On Linux: the /dev/serial/by-id names and their devices, the ttyUSB and ttyACM\n"
         "devices, the ttyS ports that have a UART behind them, and the devices that\n"
         "VX_COM<n> maps to a port number; for a port that other processes have open, their\n"
         "pids and names where /proc shows them. On Windows: the ports in the registry's\n"
         "SERIALCOMM list.\n"
         "A port named with --port or --device is the one listed. A device server's URL\n"
         "(rfc2217://HOST:PORT, tcp://HOST:PORT, also in VX_COM<n>) is listed as a device\n"
         "server, not opened as a file; --probe connects to it and negotiates, then lets go\n"
         "(a device server opens its serial device for each connection).\n"
         "States: free, held (by another program), no permission, missing, no device,\n"
         "not serial, failed, device server. Exit status 0 once the list is printed,\n"
         "whatever it holds.\n\n";
}

namespace {

std::string com_text(const std::vector<int>& com) {
  std::string s;
  for (int n : com) s += (s.empty() ? "COM" : ",COM") + std::to_string(n);
  return s.empty() ? "-" : s;
}

void ports_json(const std::vector<SerialPort>& ports, std::ostream& out) {
  Json list = Json::array();
  for (const SerialPort& p : ports) {
    Json e = {{"device", p.device}, {"kind", p.kind}};
    // source and error are left out when empty, while com, by_id and holders are written even with
    // nothing in them.
    if (!p.driver.empty()) e["source"] = p.driver;
    e["com"] = p.com;
    e["by_id"] = p.by_id;
    e["state"] = state_word(p.probe.state);
    if (!p.probe.error.empty()) e["error"] = p.probe.error;
    Json holders = Json::array();
    for (const Holder& h : p.probe.holders) {
      holders.push_back({{"pid", h.pid}, {"name", h.name}, {"lock", h.lock}});
    }
    e["holders"] = std::move(holders);
    list.push_back(std::move(e));
  }
  out << vx::indicator::dump(Json{{"ports", std::move(list)}}) << '\n';
}

}  // namespace

namespace {

// The port named on the command line, alone.
SerialPort named_port(const Options& opt) {
  const vx::serial::Target t =
      opt.port != 0 ? vx::serial::resolve_port(opt.port) : vx::serial::resolve_name(opt.device);
  SerialPort p;
  // A target without a device is listed under its name, so that a bad name still gets a row to
  // carry its error.
  p.device = t.device.empty() ? t.name : t.device;
  p.kind = t.network() ? "server" : "named";
  if (opt.port != 0) {
    p.com.push_back(opt.port);
    p.driver = t.origin + "=" + t.device;
  }
  if (t.kind == vx::serial::NameKind::kBadName) {
    p.probe.state = PortState::kFailed;
    p.probe.error = t.problem;
  } else if (t.network()) {
    p.probe.state = PortState::kServer;
  } else {
    p.probe = probe_port(t.device);
  }
  return p;
}

}  // namespace

int run_ports(const Options& opt, std::ostream& out, std::ostream&) {
  std::vector<SerialPort> ports =
      opt.names_port() ? std::vector<SerialPort>{named_port(opt)} : list_ports();
  for (SerialPort& p : ports) {
    if (opt.probe && p.probe.state == PortState::kServer) {
      // The entry keeps just the URL's text, so it is resolved again here; the result replaces
      // state, error and holders together.
      p.probe = probe_server(vx::serial::resolve_name(p.device), opt.rate);
    }
  }
  if (opt.json) {
    ports_json(ports, out);
    return 0;
  }
  if (ports.empty()) {
    out << "no serial ports found\n";
    return 0;
  }
  // 6 is the length of DEVICE, the least this column needs; with /dev/ttyUSB0 in the list it grows
  // to 12. The fixed widths 13 and 8 below fit "no permission" and "registry".
  std::size_t width = 6;
  for (const SerialPort& p : ports) width = std::max(width, p.device.size());
  char line[512];
  std::snprintf(line, sizeof line, "%-*s  %-13s  %-8s  %s\n", static_cast<int>(width), "DEVICE",
                "STATE", "KIND", "PORT");
  out << line;
  for (const SerialPort& p : ports) {
    std::snprintf(line, sizeof line, "%-*s  %-13s  %-8s  %s\n", static_cast<int>(width),
                  p.device.c_str(), state_word(p.probe.state), p.kind.c_str(),
                  com_text(p.com).c_str());
    out << line;
    if (!p.driver.empty()) out << "    from " << p.driver << '\n';
    for (const std::string& b : p.by_id) out << "    by-id " << b << '\n';
    if (!p.probe.error.empty() && p.probe.state != PortState::kFree) {
      out << "    " << p.probe.error << '\n';
    }
    // blockers() is empty unless the port is held, so processes that have a free port open are
    // shown by the next line instead.
    for (const Holder& h : p.probe.blockers()) out << "    held by " << holder_text(h) << '\n';
    for (const Holder& h : p.probe.others()) out << "    also open in " << holder_text(h) << '\n';
  }
  return 0;
}

}  // namespace vxctl
