/*
 * Holds the help text and turns the argument list into Options. parse_options walks the list once,
 * taking flags alone and the other options with the argument after them, and stops at the first
 * one it refuses. It acts on nothing itself: help, version and check are only recorded for the
 * caller. Conflicts between options are judged after the walk, so their order on the line does not
 * matter.
 */
#include "gateway/cli.h"

#include <cerrno>
#include <cstdlib>

namespace vx::gateway {

// The exit status 64 and the default level are written out by hand here, so a change to kExitUsage
// or to the level in Options has to be made in this text too.
const char kHelp[] =
    "usage: vxd [--config FILE] [--log-level LEVEL]\n"
    "       vxd --check-config FILE\n"
    "       vxd --sim N [--config FILE]\n"
    "       vxd journal verify|show|export|prune ... (vxd journal --help)\n"
    "vxd publishes weighing indicators to an MQTT broker, for any number of consumers, and\n"
    "takes their commands through one gate. It owns the serial lines and device servers of\n"
    "its configuration, polls each indicator, and publishes under\n"
    "<prefix>/<gateway>/<indicator>/ a retained state, an availability, the last error, and\n"
    "the replies to requests sent to .../cmd. It runs in the foreground and logs to standard\n"
    "error, which systemd's journal takes. With [modbus] it serves a unit per indicator to\n"
    "PLCs over Modbus TCP; with [http] a live page, a JSON API, an event stream and /metrics;\n"
    "both bind 127.0.0.1 unless told otherwise. With [journal] (and always under the unit)\n"
    "it keeps every weighing and every changing command in a journal of its own,\n"
    "/var/lib/vxd/journal.db by default, numbered from 1 and chained by SHA-256; vxd journal\n"
    "verify checks it. The package installs /etc/vxd/vxd.toml with every key of the\n"
    "configuration and its default, commented, and /usr/share/doc/vxd/vxd.md with an\n"
    "example configuration per use in examples/ beside it; man vxd gives the keys, the\n"
    "topics, the journal and the Modbus register map.\n"
    "\n"
    "Options:\n"
    "  --config FILE        the configuration; default /etc/vxd/vxd.toml\n"
    "  --check-config FILE  print the indicators and topics FILE serves and exit 0, or give\n"
    "                       file:line:column and the fix, and exit 78\n"
    "  --sim N              serve N simulated indicators (sim1 ... simN) of its own; the\n"
    "                       broker comes from --config, or is mqtt://127.0.0.1:1883\n"
    "  --log-level LEVEL    error, warning, info (the default) or debug\n"
    "  --version            print the version and exit\n"
    "  -h, --help           show this help\n"
    "\n"
    "Signals:\n"
    "  SIGTERM, SIGINT      publish offline for every indicator and the gateway, close the\n"
    "                       lines and exit 0\n"
    "  SIGHUP               read the configuration again: indicators added, removed or\n"
    "                       changed start or stop; a bad file is refused and the running\n"
    "                       configuration kept\n"
    "\n"
    "Exit status: 0 after SIGTERM, 78 for a configuration refused, 64 for a refused command\n"
    "line, 69 when the MQTT client cannot be made or a listener cannot bind, 73 when the\n"
    "journal cannot be created, is not a vxd journal or is of a newer schema, 74 when the\n"
    "journal's disk is full or fails.\n";

bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error) {
  // Filled locally and copied out at the end, so a refused line leaves *out as the caller had it.
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      // The walk goes on after a flag, so a bad argument later on the line is still refused.
      o.help = true;
      continue;
    }
    if (a == "--version") {
      o.version = true;
      continue;
    }
    const bool takes =
        a == "--config" || a == "--check-config" || a == "--sim" || a == "--log-level";
    // Tested before the value is looked for, so an unknown option at the end is called unknown and
    // not short of a value.
    if (!takes) {
      *error = "unknown option " + a + "; see vxd --help";
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = a + " needs a value; see vxd --help";
      return false;
    }
    // The next argument is taken whatever it looks like: "--config --sim" names a file "--sim".
    // When an option is repeated, its last value stands.
    const std::string& v = args[++i];
    if (a == "--config") {
      o.config = v;
      o.config_given = true;
    } else if (a == "--check-config") {
      o.check = v;
    } else if (a == "--sim") {
      char* end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old error would
      // refuse a good number.
      errno = 0;
      const long n = std::strtol(v.c_str(), &end, 10);
      // "12x" stops at the x and is refused. An empty value leaves end at the terminator, like a
      // whole number, hence its own test. The range, checked while n is still a long, keeps the
      // cast to int exact.
      if (v.empty() || *end != '\0' || errno != 0 || n < 1 || n > kMaxSim) {
        *error =
            "--sim " + v + ": give a number of indicators from 1 to " + std::to_string(kMaxSim);
        return false;
      }
      o.sim = static_cast<int>(n);
    } else if (!parse_level(v, &o.level)) {
      *error = "--log-level " + v + ": give error, warning, info or debug";
      return false;
    }
  }
  if (!o.check.empty() && (o.config_given || o.sim > 0)) {
    *error = "--check-config reads its own FILE; give it alone";
    return false;
  }
  *out = o;
  return true;
}

}  // namespace vx::gateway
