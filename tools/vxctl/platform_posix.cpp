/*
 * Answers questions about the platform with POSIX calls and /proc, chiefly which processes have a
 * device in use. That search first matches the device's node against the lock table and stops at
 * the first lock of another process; failing that, it compares the descriptor links of other
 * processes with the device's resolved path. What cannot be read is passed over, so an empty
 * answer does not prove that the device is unused.
 */
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "tools/sim/indicator_sim.h"
#include "tools/vxctl/platform.h"

namespace vxctl::platform {

namespace {

class PtySimulator final : public Simulator {
 public:
  PtySimulator() { vxsim::load_demo_records(m_sim); }
  const std::string& device() const override { return m_sim.slave_path(); }

 private:
  vxsim::IndicatorSim m_sim;
};

// Turns a link such as a by-id name into the path it leads to, the form that the links in
// /proc/<pid>/fd have; a path that does not resolve is used as given.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::string command_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::string device_path(const std::string& name) {
  return name;
}

bool stdout_is_terminal() {
  return isatty(1) != 0;
}

std::unique_ptr<Simulator> start_simulator(std::string* error) {
  try {
    return std::make_unique<PtySimulator>();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

// The process with the lock that every opener of ours takes, from /proc/locks; else every
// other process that has the device open, from /proc/<pid>/fd. /proc shows the open files
// only of our own processes unless we are root.
std::string holders_of(const std::string& device) {
  const std::string self = std::to_string(getpid());
  struct stat st {};
  if (stat(device.c_str(), &st) == 0) {
    char id[64];
    // The lock table writes a file as major:minor:inode with the device numbers in hex, so device
    // 0:6 with inode 1043 is looked for as 00:06:1043.
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream in(line);
      std::string n, kind, mode, access, pid, file;
      in >> n >> kind >> mode >> access >> pid >> file;
      // The entry of a process still waiting for a lock has "->" before the type, which shifts the
      // fields, so kind does not match and the waiter is passed over.
      if (kind == "FLOCK" && file == id && pid != self) {
        return "pid " + pid + " (" + command_of(pid) + ")";
      }
    }
  }
  const std::string target = resolved(device);
  std::string found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* p = readdir(proc)) {
    const std::string pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (pid == self) continue;  // our own open just failed
    const std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char link[PATH_MAX];
      const std::string entry = fd_dir + "/" + f->d_name;
      // readlink writes no terminator, so one byte is kept back for the zero set below.
      const ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = '\0';
      if (target != link) continue;
      if (!found.empty()) found += ", ";
      found += "pid " + pid + " (" + command_of(pid) + ")";
      // One match is enough to name the process; without this break a second descriptor on the
      // device would list its pid twice.
      break;
    }
    closedir(fds);
  }
  closedir(proc);
  return found;
}

std::string group_of(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return "";
  const group* g = getgrgid(st.st_gid);
  return g != nullptr ? g->gr_name : std::to_string(st.st_gid);
}

std::string error_text(int os_code) {
  return std::strerror(os_code);
}

std::string file_kind(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a pipe";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  // A character device, which a serial port is, ends here with no kind.
  return "";
}

}  // namespace vxctl::platform
