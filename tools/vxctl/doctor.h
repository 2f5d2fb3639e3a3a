// vxctl doctor: what stands between this machine and a working call, one finding a line. What
// is examined differs by platform (doctor_posix.cpp: the port's mapping, permissions and
// holders; doctor_win32.cpp: the class registration of both bitnesses); the judgements that
// need no system are here, in doctor.cpp, so that they are tested natively.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tools/vxctl/cli.h"

namespace vxctl {

enum class Level { kOk, kWarning, kError };

struct Finding {
  Level level = Level::kOk;
  std::string text;
  std::string fix;  // a command or step that removes the problem; empty for ok
};

// Exit status of doctor: 0 when every finding is ok, 1 with warnings only, 2 with an error.
inline constexpr int kDoctorWarnings = 1;
inline constexpr int kDoctorErrors = 2;

std::string doctor_help();
int run_doctor(const Options& opt, std::ostream& out, std::ostream& err);
int doctor_exit_code(const std::vector<Finding>& findings);

// The platform's examination, in the order the findings are shown.
std::vector<Finding> diagnose(const Options& opt);

// --- POSIX: may this user read and write the device?
struct DeviceAccess {
  std::string device;
  unsigned mode = 0;  // st_mode
  unsigned owner = 0;
  unsigned group = 0;
  std::string group_name;
  unsigned uid = 0;
  std::string user;
  std::vector<unsigned> session_groups;  // the groups this process has
  bool listed_in_group = false;          // the group database names the user in `group`
};
Finding judge_access(const DeviceAccess& a);
std::string mode_text(unsigned mode);  // "crw-rw----"

// --- Windows: one bitness's registration of the class, as read from its registry view.
struct Registration {
  std::string dll;      // InprocServer32; empty when that hive has none
  bool exists = false;  // the file is there
  int bits = 0;         // of the file's PE header: 32, 64, 0 when unreadable
};
struct BitnessFacts {
  int bits = 32;
  bool present = true;   // false: a 32-bit Windows has no 64-bit view
  Registration machine;  // HKLM\Software\Classes
  Registration user;     // HKCU\Software\Classes
  std::string fix_dll;   // the DLL to register when this bitness lacks one, if known
};
// The plain-words verdict on who can use the class, with the command that fixes it.
std::vector<Finding> judge_registrations(const BitnessFacts& b32, const BitnessFacts& b64);
// 32 or 64 from a PE file's first bytes; 0 when they are no PE image of either.
int pe_bitness(const unsigned char* data, std::size_t size);

}  // namespace vxctl
