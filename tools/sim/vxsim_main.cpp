// vxsim: the indicator simulator as a program. Prints "vxsim: <slave path>" once, logs every
// frame it receives and runs until SIGTERM or SIGINT.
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

#include "indicator_sim.h"

namespace {

void usage(FILE* to) {
  std::fprintf(to,
               "usage: vxsim [--link PATH] [--address N] [--pace BAUD] [--log FILE]"
               " [--status 0xNN] [--weight TEXT] [--log-rate]\n"
               "  --log-rate  add to each frame logged the line's rate, as the client set it\n");
}

// Control bytes as <CR>, <LF> or <xx> so that a log line stays one line.
std::string printable(const std::string& frame) {
  std::string out;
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

bool parse_long(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The output rate the client set on the line, or -1.
long line_rate(int fd) {
  termios2 tio{};
  if (fd < 0 || ioctl(fd, TCGETS2, &tio) != 0) return -1;
  return static_cast<long>(tio.c_ospeed);
}

}  // namespace

int main(int argc, char** argv) {
  const char* link = nullptr;
  const char* log_path = nullptr;
  const char* weight = nullptr;
  long address = -1;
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
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const char* val = argv[++i];
    bool ok = true;
    if (opt == "--link") {
      link = val;
    } else if (opt == "--log") {
      log_path = val;
    } else if (opt == "--weight") {
      weight = val;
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
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    vxsim::IndicatorSim sim;
    if (address >= 0) sim.set_address(static_cast<int>(address));
    if (status >= 0) sim.set_status(static_cast<std::uint8_t>(status));
    if (weight) sim.set_weight(weight);
    sim.set_pace_baud(static_cast<int>(pace));
    // A descriptor of our own on the slave, opened before any client: the settings a client
    // makes on the line are the slave's.
    const int line =
        log_rate ? open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC) : -1;
    sim.set_frame_observer([log, line](const std::string& frame) {
      if (line >= 0) {
        std::fprintf(log, "vxsim: frame %s at %ld baud\n", printable(frame).c_str(),
                     line_rate(line));
      } else {
        std::fprintf(log, "vxsim: frame %s\n", printable(frame).c_str());
      }
      std::fflush(log);
    });
    if (link) sim.make_link(link);
    std::printf("vxsim: %s\n", sim.slave_path().c_str());
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stop_signals, &sig) != 0) {
    }
    if (line >= 0) close(line);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vxsim: %s\n", e.what());
    return 1;
  }
  if (log != stderr) std::fclose(log);
  return 0;
}
