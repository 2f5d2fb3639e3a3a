// The ports of a Linux machine: /dev/serial/by-id, the USB and ACM devices, the ttyS ports with
// a UART behind them and whatever VX_COM<n> names; a probe that opens a device as the port
// does; the processes that have it open, from /proc.
#include "tools/vxctl/ports_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "serial/open.h"
#include "serial/posix_line.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

namespace {

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Names in a folder that start with prefix, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && name.rfind(prefix, 0) == 0) names.push_back(name);
  }
  closedir(d);
  // ttyS2 before ttyS10.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return names;
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The serial core's port type; 0 (PORT_UNKNOWN) is a ttyS with no UART behind it.
bool has_uart(const std::string& sys_tty, const std::string& name) {
  const std::string sys = sys_tty + "/" + name;
  struct stat st {};
  if (stat((sys + "/device").c_str(), &st) != 0) return false;
  const std::string type = first_line(sys + "/type");
  return !type.empty() && std::atoi(type.c_str()) != 0;
}

std::string command_name(long pid) {
  return first_line("/proc/" + std::to_string(pid) + "/comm");
}

// The pids whose flock on this node /proc/locks lists ("... FLOCK ADVISORY WRITE pid
// maj:min:inode ...", major and minor in hex).
std::vector<long> lock_pids(const struct stat& node) {
  std::vector<long> pids;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    char type[16] = {};
    long pid = 0;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long inode = 0;
    const char* fields = std::strchr(line.c_str(), ':');
    if (fields == nullptr) continue;
    if (std::sscanf(fields + 1, " %15s %*s %*s %ld %x:%x:%lu", type, &pid, &major, &minor,
                    &inode) != 5) {
      continue;
    }
    if (std::strcmp(type, "FLOCK") == 0 && inode == node.st_ino && major == ::major(node.st_dev) &&
        minor == ::minor(node.st_dev)) {
      pids.push_back(pid);
    }
  }
  return pids;
}

std::vector<Holder> holders_of(const std::string& device) {
  std::vector<Holder> holders;
  struct stat node {};
  if (stat(device.c_str(), &node) != 0) return holders;
  const std::vector<long> locked = lock_pids(node);
  const long self = static_cast<long>(getpid());
  const auto add = [&](long pid) {
    for (const Holder& h : holders) {
      if (h.pid == pid) return;
    }
    Holder h;
    h.pid = pid;
    h.name = command_name(pid);
    h.lock = std::find(locked.begin(), locked.end(), pid) != locked.end();
    holders.push_back(h);
  };
  for (const std::string& entry : names_in("/proc", "")) {
    char* end = nullptr;
    const long pid = std::strtol(entry.c_str(), &end, 10);
    if (*end != '\0' || pid == self) continue;
    const std::string fds = "/proc/" + entry + "/fd";
    for (const std::string& fd : names_in(fds, "")) {
      struct stat st {};
      if (stat((fds + "/" + fd).c_str(), &st) == 0 && st.st_ino == node.st_ino &&
          st.st_dev == node.st_dev) {
        add(pid);
        break;
      }
    }
  }
  // A lock holder whose descriptors we may not read is still named.
  for (long pid : locked) {
    if (pid != self) add(pid);
  }
  return holders;
}

// The port's own reading of the open's errno; a name with nothing at it is missing, one with
// nothing behind it is no device.
PortState state_of_errno(const std::string& device, int e) {
  using vx::serial::OpenCause;
  switch (vx::serial::open_cause_of(e)) {
    case OpenCause::kNoDevice: {
      struct stat st {};
      return stat(device.c_str(), &st) != 0 ? PortState::kMissing : PortState::kNoDevice;
    }
    case OpenCause::kDenied:
      return PortState::kNoPermission;
    case OpenCause::kHeld:
      return PortState::kHeld;
    case OpenCause::kNotSerial:
      return PortState::kNotSerial;
    case OpenCause::kConfig:
    case OpenCause::kOther:
    case OpenCause::kNone:
      break;
  }
  return PortState::kFailed;
}

}  // namespace

Probe probe_port(const std::string& device) {
  Probe p;
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    p.state = state_of_errno(device, err);
    p.error = std::strerror(err);
  } else {
    if (!isatty(fd)) {
      p.state = PortState::kNotSerial;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      p.state = errno == EWOULDBLOCK ? PortState::kHeld : PortState::kFailed;
      if (p.state == PortState::kFailed) p.error = std::strerror(errno);
    } else {
      flock(fd, LOCK_UN);
      p.state = PortState::kFree;
    }
    close(fd);
  }
  p.holders = holders_of(device);
  std::stable_partition(p.holders.begin(), p.holders.end(), [](const Holder& h) { return h.lock; });
  return p;
}

std::vector<SerialPort> list_ports() {
  return list_ports_in("");
}

std::vector<SerialPort> list_ports_in(const std::string& root) {
  const std::string dev = root + "/dev";
  const std::string sys_tty = root + "/sys/class/tty";
  std::vector<SerialPort> ports;
  const auto entry = [&](const std::string& device, const char* kind) -> SerialPort& {
    const std::string real = real_path(device);
    for (SerialPort& p : ports) {
      if (p.device == real) return p;
    }
    SerialPort p;
    p.device = real;
    p.kind = kind;
    ports.push_back(p);
    return ports.back();
  };
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (const std::string& name : names_in(dev, prefix)) {
      entry(dev + "/" + name, prefix[3] == 'U' ? "usb" : "acm");
    }
  }
  for (const std::string& name : names_in(sys_tty, "ttyS")) {
    if (has_uart(sys_tty, name)) entry(dev + "/" + name, "uart");
  }
  const std::string by_id = dev + "/serial/by-id";
  for (const std::string& name : names_in(by_id, "")) {
    entry(by_id + "/" + name, "usb").by_id.push_back(by_id + "/" + name);
  }
  // The one map: every number whose mapping the environment sets, and the default ttyS of the
  // others.
  for (int n = vx::serial::kMinPortNumber; n <= vx::serial::kMaxPortNumber; ++n) {
    const vx::serial::Target t = vx::serial::resolve_port(n);
    if (t.device.empty()) continue;
    if (t.network()) {
      // A device server: listed by its URL, reached only by ports --probe.
      SerialPort p;
      p.device = t.device;
      p.kind = "server";
      p.com.push_back(n);
      p.driver = t.origin + "=" + t.device;
      p.probe.state = PortState::kServer;
      ports.push_back(p);
      continue;
    }
    if (t.origin != vx::serial::kDefaultOrigin) {
      const bool pty = real_path(t.device).rfind("/dev/pts/", 0) == 0;
      SerialPort& p = entry(t.device, pty ? "pty" : "mapped");
      p.com.push_back(n);
      p.driver = t.origin + "=" + t.device;
      continue;
    }
    const std::string real = real_path(t.device);
    for (SerialPort& p : ports) {
      if (p.device == real) p.com.push_back(n);
    }
  }
  for (SerialPort& p : ports) {
    if (p.probe.state != PortState::kServer) p.probe = probe_port(p.device);
  }
  return ports;
}

}  // namespace vxctl
