#include "tools/vxctl/app.h"

#include <cstdlib>
#include <exception>
#include <memory>

#include "tools/vxctl/cli.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/ports.h"
#include "tools/vxctl/session.h"

#ifndef _WIN32
#include "tools/sim/indicator_sim.h"
#endif

namespace vxctl {

namespace {

// The port number that a --device path or the simulator is reached through.
constexpr int kMappedPort = 1;

#ifndef _WIN32
std::string device_of_port(int port) {
  const std::string var = "VX_COM" + std::to_string(port);
  if (const char* mapped = std::getenv(var.c_str()); mapped != nullptr && *mapped != '\0') {
    return mapped;
  }
  return "/dev/ttyS" + std::to_string(port - 1);
}

void map_port(int port, const std::string& path) {
  const std::string var = "VX_COM" + std::to_string(port);
  setenv(var.c_str(), path.c_str(), 1);
}

#else
// "COM12" or "\\.\COM12" to 12; 0 for anything else.
int port_of_name(const std::string& name) {
  std::string s = name;
  if (s.rfind("\\\\.\\", 0) == 0) s = s.substr(4);
  if (s.size() < 4 || (s.compare(0, 3, "COM") != 0 && s.compare(0, 3, "com") != 0)) return 0;
  char* end = nullptr;
  const long n = std::strtol(s.c_str() + 3, &end, 10);
  return *end == '\0' && n >= 1 && n <= 255 ? static_cast<int>(n) : 0;
}
#endif

}  // namespace

int vxctl_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool tty) {
  const ParseResult parsed = parse_args(args);
  if (!parsed.ok) {
    err << "vxctl: " << parsed.error << '\n';
    return kExitUsage;
  }
  const Options& opt = parsed.options;
  if (opt.help) {
    out << help_text(opt.command, opt.trace);
    return 0;
  }
  if (opt.command == Command::kPorts) return run_ports(opt, out, err);
  if (opt.command == Command::kDoctor) return run_doctor(opt, out, err);

  Place place;
#ifndef _WIN32
  std::unique_ptr<vxsim::IndicatorSim> sim;
  if (opt.port != 0) {
    place.port = opt.port;
    place.device = device_of_port(opt.port);
  } else if (!opt.device.empty()) {
    place.port = kMappedPort;
    place.device = opt.device;
    map_port(place.port, opt.device);
  } else {
    try {
      sim = std::make_unique<vxsim::IndicatorSim>();
    } catch (const std::exception& e) {
      err << "vxctl: the built-in simulator could not start: " << e.what() << '\n';
      return kExitSimulator;
    }
    vxsim::load_demo_records(*sim);
    place.port = kMappedPort;
    place.device = sim->slave_path();
    place.simulator = true;
    map_port(place.port, place.device);
    // Keep stdout pure JSON when JSON is asked for.
    (opt.json ? err : out) << "vxctl: no port named; running against the built-in simulator on "
                           << "COM" << place.port << " (" << place.device << ")\n";
  }
#else
  if (opt.port != 0) {
    place.port = opt.port;
  } else if (!opt.device.empty()) {
    place.port = port_of_name(opt.device);
    if (place.port == 0) {
      err << "vxctl: --device " << opt.device
          << " is not a port name; on Windows give COM1..COM255 or \\\\.\\COM<n>\n";
      return kExitUsage;
    }
  } else {
    err << "vxctl: no port named; give --port N (the built-in simulator runs on Linux only)\n";
    return kExitUsage;
  }
#endif
  return run_command(opt, place, Output{out, err, tty});
}

}  // namespace vxctl
