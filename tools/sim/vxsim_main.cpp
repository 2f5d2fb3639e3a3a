// vxsim: the indicator simulator as a program; its help text says what it does.
#include <asm/termbits.h>  // termios2: the line's rate as a number, any rate
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "indicator_sim.h"
#include "plan.h"

namespace {

// Both the --weight option and the control file refuse a longer text, because the simulator would
// cut it without a word.
constexpr std::size_t kWeightField = 11;  // the weight text's place in the KW reply

const char kHelp[] =
    "usage: vxsim [options]\n"
    "A weighing indicator on a pseudo-terminal. vxsim prints \"vxsim: <pty path>\" once on\n"
    "standard output, answers the frames a client sends to that device, logs each frame it\n"
    "receives and runs until SIGTERM or SIGINT (Ctrl-C). It starts with the records vxctl's\n"
    "built-in simulator has: weight \"  +12.50 kg\", stable and gross on, batching\n"
    "1,5,0,450,500,20,5,5, and system settings that are not all zero. As a display does, a\n"
    "tare (KT) shows the net weight, 0 until the load changes, with the tare flag on; a null\n"
    "(KZ) zeroes the gross weight, drops the tare and shows the gross weight again.\n"
    "\n"
    "Options:\n"
    "  --link PATH     also make PATH a symbolic link to the pty (replaces a link, never\n"
    "                  another file; removed at exit)\n"
    "  --address N     answer only frames for address N (0..99); default every address\n"
    "  --rate BAUD     be an indicator set to BAUD: read the line settings the client set on\n"
    "                  the pty and, at any other rate, take its bytes as a receiver at BAUD\n"
    "                  would (garbled, so nothing is answered) and garble any reply the same\n"
    "                  way; default: answer at any rate\n"
    "  --pace BAUD     send each reply byte one byte time (10 bits at BAUD) after the last\n"
    "  --status 0xNN   the status byte of the weight reply (a flag is on when its bit is 0:\n"
    "                  zero 0x01, tare 0x02, gross 0x04, hold 0x08, low 0x10, high 0x20,\n"
    "                  stable 0x40); default 0x3B\n"
    "  --weight TEXT   the gross weight text (the load), at most 11 characters, padded\n"
    "                  with spaces; after a tare the reply shows it net\n"
    "  --log FILE      append the frame log to FILE instead of standard error\n"
    "  --log-rate      add to each frame logged the rate the client set on the line\n"
    "  --control FILE  on each SIGUSR1, read FILE and apply its lines \"weight TEXT\" (a new\n"
    "                  load) and \"status 0xNN\" (as --weight and --status), logging what\n"
    "                  changed\n"
    "  --plan DIR      (with --link) take the line's faults case by case from DIR/plan and\n"
    "                  write the state to DIR/state (see tools/sim/plan.h); a plan can\n"
    "                  replace the pty with a fresh one, linked at the same PATH\n"
    "  -h, --help      show this help\n"
    "\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when the pty, the link or the log cannot be\n"
    "made, 2 for a refused option.\n";

// The stream picks the text: full help on standard output when asked for, one line on standard
// error after a mistake. The caller chooses the exit code.
void usage(FILE* to) {
  std::fputs(to == stdout ? kHelp : "usage: vxsim [options]; see vxsim --help\n", to);
}

// Control bytes as <CR>, <LF> or <xx> so that a log line stays one line.
std::string printable(const std::string& frame) {
  std::string out;
  // Taken as unsigned char so that a byte such as 0xFF reaches %02x as 255; a negative char would
  // widen to ffffffff and overrun the two digits.
  for (unsigned char c : frame) {
    if (c == '\r') {
      out += "<CR>";
    } else if (c == '\n') {
      out += "<LF>";
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The whole text must be one number within lo..hi. Base 0 reads 0x3B as hexadecimal and a leading
// 0 as octal, so 010 gives 8. *out is written only on success, which lets callers keep their "not
// given" value.
bool parse_long(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it; a stale value would refuse a good number.
  // Below, end == text catches a text without digits and *end catches a tail, as in 12x.
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The lines of a control file: "weight TEXT" and "status 0xNN". Applies what parses, and
// says what changed or what was refused in the log.
void apply_control(const char* path, vxsim::IndicatorSim& sim, FILE* log) {
  // Opened afresh for each SIGUSR1. This runs on the main thread after sigwait returns, not in a
  // signal handler, so stdio and the simulator's locks may be used.
  FILE* in = std::fopen(path, "r");
  if (!in) {
    std::fprintf(log, "vxsim: control %s: %s\n", path, std::strerror(errno));
    std::fflush(log);
    return;
  }
  char buf[256];
  while (std::fgets(buf, sizeof buf, in)) {
    // Only line ends are stripped below; spaces stay, as they are part of a weight text.
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    long status = 0;
    // The prefix is tested first, so size() - 7 cannot wrap below zero. "weight   +12.50 kg"
    // passes on everything after the first space, leading spaces included; a text over 11
    // characters falls through to the refusal.
    if (line.rfind("weight ", 0) == 0 && line.size() - 7 <= kWeightField) {
      sim.set_weight(line.substr(7));
      std::fprintf(log, "vxsim: control weight \"%s\"\n", line.substr(7).c_str());
    } else if (line.rfind("status ", 0) == 0 && parse_long(line.c_str() + 7, 0, 255, &status)) {
      sim.set_status(static_cast<std::uint8_t>(status));
      std::fprintf(log, "vxsim: control status 0x%02lx\n", status);
    } else if (!line.empty()) {
      std::fprintf(log, "vxsim: control line refused: %s\n", line.c_str());
    }
  }
  std::fclose(in);
  std::fflush(log);
}

// The output rate the client set on the line, or -1.
long line_rate(int fd) {
  termios2 tio{};
  // The -1 keeps a failed read apart from a rate of 0, which the line can really hold.
  if (fd < 0 || ioctl(fd, TCGETS2, &tio) != 0) return -1;
  return static_cast<long>(tio.c_ospeed);
}

}  // namespace

int main(int argc, char** argv) {
  // Null or -1 means the option was not given, since 0 is a valid address and a valid status; for
  // rate and pace 0 itself means off.
  const char* link = nullptr;
  const char* log_path = nullptr;
  const char* weight = nullptr;
  const char* plan_dir = nullptr;
  const char* control = nullptr;
  long address = -1;
  long rate = 0;
  long pace = 0;
  long status = -1;
  bool log_rate = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      usage(stdout);
      return 0;
    }
    if (opt == "--log-rate") {
      log_rate = true;
      continue;
    }
    // Options without a value are dealt with above, so anything that gets here needs one more
    // argument.
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    // The next argument is taken as the value even when it starts with a dash. The pointers kept
    // from it stay valid, as argv lasts as long as main.
    const char* val = argv[++i];
    bool ok = true;
    if (opt == "--link") {
      link = val;
    } else if (opt == "--log") {
      log_path = val;
    } else if (opt == "--weight") {
      weight = val;
      if (std::strlen(val) > kWeightField) {
        std::fprintf(stderr, "vxsim: --weight \"%s\" has %zu characters; the reply holds %zu\n",
                     val, std::strlen(val), kWeightField);
        return 2;
      }
    } else if (opt == "--control") {
      control = val;
    } else if (opt == "--plan") {
      plan_dir = val;
    } else if (opt == "--rate") {
      // Starts at 1 because 0 would mean any rate, which is what leaving the option out gives.
      ok = parse_long(val, 1, 4000000, &rate);
    } else if (opt == "--address") {
      ok = parse_long(val, 0, 99, &address);
    } else if (opt == "--pace") {
      ok = parse_long(val, 0, 4000000, &pace);
    } else if (opt == "--status") {
      ok = parse_long(val, 0, 255, &status);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "vxsim: bad option %s %s\n", opt.c_str(), val);
      usage(stderr);
      return 2;
    }
  }

  FILE* log = stderr;
  if (log_path) {
    log = std::fopen(log_path, "a");
    if (!log) {
      std::fprintf(stderr, "vxsim: %s: %s\n", log_path, std::strerror(errno));
      return 1;
    }
  }

  // Blocked before the simulator's thread starts, so that only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t wait_signals = stop_signals;
  // SIGUSR1 is blocked even without --control, as its default action would end the program.
  sigaddset(&wait_signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wait_signals, nullptr);

  std::vector<int> rate_fds;  // our descriptors on each pty, for --log-rate
  auto configure = [&](vxsim::IndicatorSim& sim) {
    // The demo records go in first so that the options override them.
    vxsim::load_demo_records(sim);
    if (address >= 0) sim.set_address(static_cast<int>(address));
    if (status >= 0) sim.set_status(static_cast<std::uint8_t>(status));
    if (weight) sim.set_weight(weight);
    sim.set_pace_baud(static_cast<int>(pace));
    sim.set_line_rate(static_cast<int>(rate));
    // A descriptor of our own on the slave, opened before any client: the settings a client
    // makes on the line are the slave's.
    const int line =
        log_rate ? open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (line >= 0) rate_fds.push_back(line);
    // log and line are captured by value: the observer runs later on the simulator's thread, when
    // this call's locals are gone.
    sim.set_frame_observer([log, line](const std::string& frame) {
      if (line >= 0) {
        std::fprintf(log, "vxsim: frame %s at %ld baud\n", printable(frame).c_str(),
                     line_rate(line));
      } else {
        std::fprintf(log, "vxsim: frame %s\n", printable(frame).c_str());
      }
      std::fflush(log);
    });
  };
  if (plan_dir) {
    // A plan can replace the pty, so the client needs a path that stays the same.
    if (!link) {
      usage(stderr);
      return 2;
    }
    const int rc = vxsim::serve_plan(plan_dir, link, configure, stop_signals);
    for (int fd : rate_fds) close(fd);
    return rc;
  }

  try {
    vxsim::IndicatorSim sim;
    // Configured before the link is made and the path printed, so that a client led by either
    // finds the options in force and its first frame logged.
    configure(sim);
    if (link) sim.make_link(link);
    std::printf("vxsim: %s\n", sim.slave_path().c_str());
    // Standard output into a pipe is buffered; without the flush a parent process would wait for
    // the path while this one sleeps in sigwait.
    std::fflush(stdout);

    int sig = 0;
    // A failed sigwait or a SIGUSR1 goes round again; SIGTERM or SIGINT ends the loop. Several
    // SIGUSR1 sent before one is taken merge into a single read of the control file.
    while (sigwait(&wait_signals, &sig) != 0 || sig == SIGUSR1) {
      if (sig == SIGUSR1 && control) apply_control(control, sim, log);
      // Cleared so that a failed sigwait does not apply the control file again on the old signal
      // number.
      sig = 0;
    }
    for (int fd : rate_fds) close(fd);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vxsim: %s\n", e.what());
    return 1;
  }
  // The simulator was destroyed at the end of the try block and its thread stopped, so no observer
  // can still write to the log closed here.
  if (log != stderr) std::fclose(log);
  return 0;
}
