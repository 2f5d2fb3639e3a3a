#include "tools/vxctl/app.h"

#include <memory>

#include "serial/port.h"
#include "tools/vxctl/cli.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/platform.h"
#include "tools/vxctl/ports.h"
#include "tools/vxctl/session.h"

namespace vxctl {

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
  std::unique_ptr<platform::Simulator> sim;
  if (opt.port != 0) {
    char device[512];
    if (!vx::serial::device_for_port(opt.port, device, sizeof device)) {
      err << "vxctl: COM" << opt.port << " maps to no device\n";
      return kExitUsage;
    }
    place.port = opt.port;
    place.device = device;
  } else if (!opt.device.empty()) {
    place.device = platform::device_path(opt.device);
  } else {
    // A script that forgot its port must not read a simulated weight as a real one.
    if (!opt.sim && !tty) {
      err << "vxctl: no port named, and this is no terminal; name the port with --port N or "
             "--device PATH, or give --sim for the built-in simulator\n";
      return kExitUsage;
    }
    std::string why;
    sim = platform::start_simulator(&why);
    if (sim == nullptr) {
      err << "vxctl: the built-in simulator could not start: " << why << '\n';
      return kExitSimulator;
    }
    place.device = sim->device();
    place.simulator = true;
    // Keep stdout pure JSON when JSON is asked for.
    (opt.json ? err : out) << "vxctl: " << (opt.sim ? "" : "no port named; ")
                           << "running against the built-in simulator (" << place.device << ")\n";
  }
  if (opt.id >= 100 && opt.command != Command::kScan) {
    err << "vxctl: warning: address " << opt.id << " is sent as " << opt.id / 10
        << ": the frame carries two address digits, so this reaches the indicator at address "
        << opt.id / 10 << '\n';
  }
  return run_command(opt, place, Output{out, err, tty});
}

}  // namespace vxctl
