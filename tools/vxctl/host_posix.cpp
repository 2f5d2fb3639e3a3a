/*
 * Answers questions about the host with POSIX calls and wraps the simulator in an object that the
 * caller owns and whose destruction also destroys the simulator; the functions share no state and
 * need no order.
 */
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>

#include "tools/sim/indicator_sim.h"
#include "tools/vxctl/host.h"

namespace vxctl::host {

namespace {

class PtySimulator final : public Simulator {
 public:
  PtySimulator() { vxsim::load_demo_records(m_sim); }
  const std::string& device() const override { return m_sim.slave_path(); }

 private:
  vxsim::IndicatorSim m_sim;
};

}  // namespace

bool stdout_is_terminal() {
  return isatty(1) != 0;
}

std::unique_ptr<Simulator> start_simulator(std::string* error) {
  try {
    // The constructor also loads the demo records, so a std::exception from there or from creating
    // the simulator ends up as null with its text in *error.
    return std::make_unique<PtySimulator>();
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}

std::string group_of(const std::string& device) {
  struct stat st {};
  if (stat(device.c_str(), &st) != 0) return "";
  const group* g = getgrgid(st.st_gid);
  // A gid without a group entry is returned as its number, such as 20.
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
  return "";
}

}  // namespace vxctl::host
