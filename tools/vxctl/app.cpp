/*
 * Carries one run of vxctl from its arguments to its exit code. The arguments are parsed first,
 * and refused ones or a help request end the run before any port is touched. Two commands then run
 * from the options alone; the rest need one place to talk to, taken from a port number, a device
 * name or the built-in simulator. That place is handed on with the options and the streams.
 */
#include "tools/vxctl/app.h"

#include <memory>

#include "connection/result_codes.h"
#include "indicator/indicator.h"
#include "serial/open.h"
#include "tools/vxctl/cli.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/host.h"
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
  // Declared outside the branch that fills it, so the simulator lives until run_command has
  // returned; place.target names its device.
  std::unique_ptr<host::Simulator> sim;
  if (opt.port != 0) {
    place.port = opt.port;
    place.target = vx::serial::resolve_port(opt.port);
  } else if (!opt.device.empty()) {
    place.target = vx::serial::resolve_name(opt.device);
  } else {
    // A script that forgot its port must not read a simulated weight as a real one.
    if (!opt.sim && !tty) {
      err << "vxctl: no port named, and this is no terminal; name the port with --port N or "
             "--device PATH, or give --sim for the built-in simulator\n";
      return kExitUsage;
    }
    std::string why;
    sim = host::start_simulator(&why);
    if (sim == nullptr) {
      err << "vxctl: the built-in simulator could not start: " << why << '\n';
      return kExitSimulator;
    }
    place.target = vx::serial::resolve_name(sim->device());
    place.simulator = true;
    // Keep stdout pure JSON when JSON is asked for.
    (opt.json ? err : out) << "vxctl: " << (opt.sim ? "" : "no port named; ")
                           << "running against the built-in simulator (" << sim->device() << ")\n";
  }
  // A number given as a device is a port number, as everywhere a name is read.
  if (place.target.kind == vx::serial::NameKind::kPort) place.port = place.target.port;
  place.device = place.target.device;
  // Tested after the three ways of choosing a place have met, so a malformed name ends here with
  // the words and exit code of a failed port, before a command runs.
  if (place.target.kind == vx::serial::NameKind::kBadName) {
    vx::indicator::Failure failure;
    failure.result = vx::kPortFailed;
    err << "vxctl: " << vx::indicator::describe(failure, place.target, opt.id) << '\n';
    return exit_code(vx::kPortFailed);
  }
  return run_command(opt, place, Output{out, err, tty});
}

}  // namespace vxctl
