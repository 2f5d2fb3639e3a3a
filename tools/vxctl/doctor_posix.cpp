// doctor on Linux: for each port, the device its number opens, whether that is a serial line
// this user may open, and who else has it; a device server's steps where the port names one.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "serial/open.h"
#include "tools/vxctl/device_server.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

namespace {

// A port to examine: its number and the device it opens, with where that mapping came from.
struct Examined {
  // Zero also marks a listed device that no port number opens.
  int port = 0;  // 0: a device named by path
  std::string device;
  // Empty when no port number opens the device, so there is no mapping to describe.
  std::string origin;
};

// Only looks the number up; whether the device exists is left to examine().
Examined mapped(int n) {
  const vx::serial::Target t = vx::serial::resolve_port(n);
  return {n, t.device, t.origin};
}

// A uid without a passwd entry, as is common in containers, is shown as its number, so the result
// is never empty for that reason.
std::string user_name(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : std::to_string(uid);
}

// st must come from stat(), which follows links: for a by-id name the mode, owner and group are
// then those of the node behind it, while a.device keeps the name the user knows.
DeviceAccess access_of(const std::string& device, const struct stat& st) {
  DeviceAccess a;
  a.device = device;
  a.mode = st.st_mode;
  a.owner = st.st_uid;
  a.group = st.st_gid;
  const group* gr = getgrgid(st.st_gid);
  a.group_name = gr != nullptr ? gr->gr_name : std::to_string(st.st_gid);
  // The effective ids, not the real ones, since the kernel checks those when a file is opened.
  a.uid = geteuid();
  a.user = user_name(a.uid);
  // The first call, with size 0, only counts the groups and the second fetches them. If the second
  // does not return the same count, the list is dropped and only the effective group below
  // remains.
  const int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (n > 0 && getgroups(n, groups.data()) == n)
    a.session_groups.assign(groups.begin(), groups.end());
  // POSIX leaves open whether getgroups() includes the effective group, so it is added here; it
  // may then appear twice.
  a.session_groups.push_back(getegid());
  if (gr != nullptr) {
    for (char** m = gr->gr_mem; *m != nullptr; ++m) {
      if (a.user == *m) a.listed_in_group = true;
    }
  }
  // gr_mem usually omits users who have the group as their primary one, so the passwd entry is
  // checked as well. This is the database's view, while session_groups is the process's: a user
  // added to the group after logging in is listed here but lacks it there.
  if (const passwd* pw = getpwuid(a.uid); pw != nullptr && pw->pw_gid == st.st_gid) {
    a.listed_in_group = true;
  }
  return a;
}

// Picks what to examine, the most specific choice first: --device, then --port, then every number
// with a mapping set, then every port found. Only the last case adds a finding, and it lands in
// out ahead of those of the ports.
std::vector<Examined> targets(const Options& opt, std::vector<Finding>& out) {
  std::vector<Examined> t;
  if (!opt.device.empty()) return {{0, opt.device, ""}};
  if (opt.port != 0) return {mapped(opt.port)};
  for (int n = vx::serial::kMinPortNumber; n <= vx::serial::kMaxPortNumber; ++n) {
    Examined e = mapped(n);
    // Default mappings are left out, or every number in the range would be examined, real port or
    // not.
    if (e.origin != vx::serial::kDefaultOrigin) t.push_back(e);
  }
  if (!t.empty()) return t;
  for (const SerialPort& p : list_ports()) {
    // list_ports() adds numbers in ascending order, so the front one is the lowest that opens the
    // device.
    const int n = p.com.empty() ? 0 : p.com.front();
    t.push_back({n, p.device, n != 0 ? mapped(n).origin : ""});
  }
  // Has to follow the loop: an empty t turns the warning into an error.
  out.push_back({t.empty() ? Level::kError : Level::kWarning,
                 "no port named and no VX_COM<n> set, so COM<n> opens /dev/ttyS<n-1>; " +
                     std::string(t.empty() ? "no serial port was found"
                                           : "looking at every serial port found"),
                 "give --port N or --device PATH, or map the indicator's device to a port "
                 "number: export VX_COM1=/dev/serial/by-id/... (vxctl ports lists them)"});
  return t;
}

void mapping(const Examined& t, std::vector<Finding>& out) {
  // A device without a number has no mapping to report.
  if (t.port == 0) return;
  std::string text = "COM" + std::to_string(t.port) + " opens " + t.device;
  text += t.origin != vx::serial::kDefaultOrigin
              ? " (" + t.origin + ")"
              : " (no " + std::string(vx::serial::kPortVariable) + std::to_string(t.port) +
                    " set: " + t.origin + ")";
  char real[PATH_MAX];
  // realpath() fails for a missing device; the text then simply lacks the resolved name, and
  // examine() reports the absence. The comparison keeps a plain /dev/ttyUSB0 from being named
  // twice.
  if (realpath(t.device.c_str(), real) != nullptr && t.device != real) {
    text += ", which is " + std::string(real);
  }
  out.push_back({Level::kOk, text, ""});
}

// Each step returns once it finds something that makes the later ones pointless, so a port gets
// its mapping line and then findings up to the first obstacle.
void examine(const Options& opt, const Examined& t, std::vector<Finding>& out) {
  mapping(t, out);
  // Must come before stat(), which would report a server's URL as a missing file.
  if (const vx::serial::Target server = vx::serial::resolve_name(t.device); server.network()) {
    for (Finding& f : check_server(server, opt.rate, opt.id)) out.push_back(std::move(f));
    return;
  }
  struct stat st {};
  if (stat(t.device.c_str(), &st) != 0) {
    out.push_back({Level::kError, t.device + " does not exist (" + std::strerror(errno) + ")",
                   "plug the adapter in, or point the port at the right device: vxctl ports "
                   "lists them"});
    return;
  }
  // Keeps the probe from opening regular files and directories. A character device that is no
  // terminal, such as /dev/null, passes here and is caught by the probe as kNotSerial.
  if (!S_ISCHR(st.st_mode)) {
    out.push_back({Level::kError,
                   t.device + " is " + (S_ISDIR(st.st_mode) ? "a directory" : "not a device") +
                       ", not a serial device",
                   "name a device such as /dev/ttyUSB0: vxctl ports lists them"});
    return;
  }
  // The kNoPermission case below reads this finding through out.back(), so nothing may be pushed
  // between here and the switch.
  out.push_back(judge_access(access_of(t.device, st)));
  const Probe p = probe_port(t.device);
  const auto list = [](const std::vector<Holder>& hs) {
    std::string s;
    for (const Holder& h : hs) s += (s.empty() ? "" : ", ") + holder_text(h);
    return s;
  };
  // In the kHeld case an empty list means that no holder could be seen, not that there is none.
  const std::string blockers = list(p.blockers());
  const std::string others = list(p.others());
  switch (p.state) {
    case PortState::kFree:
      out.push_back({Level::kOk, t.device + " is a serial line and opens now", ""});
      if (!others.empty()) {
        out.push_back({Level::kWarning,
                       t.device + " is also open in " + others +
                           ", which takes no lock: it may read replies meant for vxctl",
                       "close that program, or make it take the lock (pyserial: exclusive=True)"});
      }
      return;
    case PortState::kHeld:
      out.push_back({Level::kError,
                     t.device + " is held by " +
                         (blockers.empty() ? "another process (which one, /proc does not show us)"
                                           : blockers),
                     blockers.empty() ? "close the program that uses the port"
                                      : "close that program (kill " +
                                            std::to_string(p.blockers().front().pid) + ")"});
      if (!others.empty()) {
        out.push_back({Level::kWarning, t.device + " is also open in " + others, ""});
      }
      return;
    case PortState::kNoPermission:
      // When judge_access() already found a problem, that finding explains the refusal. Only when
      // it was content with the mode and groups is a further cause, such as an access control
      // list, reported.
      if (out.back().level == Level::kOk) {
        out.push_back({Level::kError, t.device + " refuses this user: " + p.error,
                       "check the device's access control list (getfacl " + t.device + ")"});
      }
      return;
    case PortState::kNoDevice:
      out.push_back({Level::kError,
                     "nothing answers behind " + t.device + " (" + p.error +
                         "): an unplugged adapter, or a ttyS with no UART",
                     "plug the adapter in, or choose another device: vxctl ports lists them"});
      return;
    case PortState::kNotSerial:
      out.push_back({Level::kError, t.device + " opens, but it is not a serial line",
                     "name a serial device: vxctl ports lists them"});
      return;
    case PortState::kMissing:
    case PortState::kFailed:
    case PortState::kServer:  // a file probe never gives it
      out.push_back({Level::kError, t.device + " does not open: " + p.error, ""});
      return;
  }
}

}  // namespace

std::vector<Finding> diagnose(const Options& opt) {
  std::vector<Finding> out;
  // targets() runs once, before the first examine(), so its finding about the missing port choice
  // heads the list.
  for (const Examined& t : targets(opt, out)) examine(opt, t, out);
  return out;
}

}  // namespace vxctl
