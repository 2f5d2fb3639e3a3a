/*
 * Turns facts about a port or a class registration into findings, prints them as text or JSON and
 * reduces them to an exit status. run_doctor takes its findings from check_server when the device
 * named is a network one, otherwise from the platform's diagnose. The judging functions work on
 * plain structures and make no system calls, so diagnose gathers the facts first and hands them
 * over. pe_bitness belongs to that gathering: its answer becomes Registration::bits, which valid
 * later compares with the bitness wanted. Nothing is kept between calls.
 */
#include "tools/vxctl/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "indicator/json.h"
#include "serial/open.h"
#include "tools/vxctl/device_server.h"
#include "tools/vxctl/text.h"

namespace vxctl {

using vx::indicator::Json;

// The exit statuses in the last sentence repeat what doctor_exit_code returns, so the two have to
// change together.
std::string doctor_help() {
  return "usage: vxctl doctor [--port N | --device NAME] [--rate BAUD] [--id ADDRESS] [--json]\n"
         "Looks at what stands between this machine and a working call and prints one finding\n"
         "a line: ok, warning or error, each problem followed by the command or step that\n"
         "fixes it.\n"
         "On Linux, for the port named (else every VX_COM<n> set, else every serial port\n"
         "found): which device the port number opens, whether it exists and is a serial\n"
         "line, whether this user may read and write it (the owner, the group such as\n"
         "dialout, this session's groups), and whether another process holds it or has it\n"
         "open. A device server (rfc2217://HOST:PORT or tcp://HOST:PORT, by --device or in\n"
         "VX_COM<n>), on either system: whether the name resolves, the connection opens, the\n"
         "RFC 2217 negotiation completes, the rate is accepted, and one weight request at\n"
         "--id is answered.\n"
         "On Windows, for the 32-bit and the 64-bit registry view: whether the class and its\n"
         "type library are registered machine-wide and per user, whether each registered DLL\n"
         "exists and is of that bitness, whether the ProgID resolves and whether this process\n"
         "can create the object in-process; then which programs can use it, in plain words.\n"
         "Exit status: 0 when every finding is ok, 1 with warnings only, 2 with an error.\n\n";
}

// The worst finding decides, whatever the order: an error assigns 2 outright, while a warning goes
// through max so that it cannot lower an earlier 2 to 1. An empty list gives 0.
int doctor_exit_code(const std::vector<Finding>& findings) {
  int code = 0;
  for (const Finding& f : findings) {
    if (f.level == Level::kError) code = kDoctorErrors;
    if (f.level == Level::kWarning) code = std::max(code, kDoctorWarnings);
  }
  return code;
}

namespace {

const char* level_word(Level level) {
  switch (level) {
    case Level::kOk:
      return "ok";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      break;
  }
  return "error";
}

}  // namespace

int run_doctor(const Options& opt, std::ostream& out, std::ostream&) {
  // A device server named outright is the same check on every system.
  const vx::serial::Target named = vx::serial::resolve_name(opt.device);
  // The test for an empty device comes first because resolve_name has run even when no device was
  // given, and its result must not count then. A server reached through a port number goes to
  // diagnose instead.
  const std::vector<Finding> findings = !opt.device.empty() && named.network()
                                            ? check_server(named, opt.rate, opt.id)
                                            : diagnose(opt);
  // Indexed by the numeric value of Level, so kOk, kWarning and kError must stay 0, 1 and 2; a
  // fourth level would need a larger array.
  int counts[3] = {};
  for (const Finding& f : findings) ++counts[static_cast<int>(f.level)];
  if (opt.json) {
    Json list = Json::array();
    for (const Finding& f : findings) {
      Json e = {{"level", level_word(f.level)}, {"text", f.text}};
      // The key is left out when there is no fix, so a reader of the JSON has to test for it.
      if (!f.fix.empty()) e["fix"] = f.fix;
      list.push_back(std::move(e));
    }
    const Json j = {{"findings", std::move(list)},
                    {"ok", counts[0]},
                    {"warnings", counts[1]},
                    {"errors", counts[2]}};
    out << vx::indicator::dump(j) << '\n';
  } else {
    for (const Finding& f : findings) {
      std::string word = level_word(f.level);
      // Pads to the longest word, "warning", plus one space: "ok" gets six spaces. The fix line
      // below is indented by the same eight columns, so its text lines up with the finding's.
      word.resize(8, ' ');
      out << word << f.text << '\n';
      if (!f.fix.empty()) out << "        fix: " << f.fix << '\n';
    }
    out << "doctor: " << counts[0] << " ok, " << counts[1]
        << (counts[1] == 1 ? " warning, " : " warnings, ") << counts[2]
        << (counts[2] == 1 ? " error\n" : " errors\n");
  }
  return doctor_exit_code(findings);
}

std::string mode_text(unsigned mode) {
  std::string s = S_ISCHR(mode) ? "c" : S_ISDIR(mode) ? "d" : S_ISREG(mode) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // The mask starts at the owner's read bit, 0400, and moves right one bit a turn, ending at 1,
  // others' execute. For 0640 the bits 0400, 0200 and 040 are set, which gives "rw-r-----".
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

// Returns exactly one finding, from the first case that matches. The cases that grant access come
// before those that explain a refusal, so the later ones may assume that no earlier one applied.
// Read and write are asked for together: a mode of 0440 grants nothing here, even to a member of
// the group.
Finding judge_access(const DeviceAccess& a) {
  const std::string file = a.device + " (" + mode_text(a.mode) + ", group " + a.group_name + ")";
  const bool in_group = std::find(a.session_groups.begin(), a.session_groups.end(), a.group) !=
                        a.session_groups.end();
  if (a.uid == 0)
    return {Level::kOk, "you are root: the permissions of " + file + " do not apply", ""};
  if (a.owner == a.uid && (a.mode & 0600u) == 0600u) {
    return {Level::kOk, "you own " + file + " and may read and write it", ""};
  }
  if (in_group && (a.mode & 060u) == 060u) {
    return {Level::kOk, "you are in group " + a.group_name + ", which may read and write " + file,
            ""};
  }
  if ((a.mode & 06u) == 06u) return {Level::kOk, "anyone may read and write " + file, ""};
  // The group database names the user but in_group was false. A process gets its groups at login,
  // so a membership added later shows up in a new session, and adding the user again would not
  // help.
  if ((a.mode & 060u) == 060u && a.listed_in_group) {
    return {Level::kError,
            "you (" + a.user + ") were added to group " + a.group_name +
                ", which may read and write " + file + ", but this login session started before",
            "log out and in again (or start a shell with: newgrp " + a.group_name + ")"};
  }
  // The group has the access and the user is not listed in it, so joining it is the remedy. The
  // new login is part of the fix for the same reason as above.
  if ((a.mode & 060u) == 060u) {
    return {Level::kError,
            "you (" + a.user + ") may not open " + file + ": only its owner and group " +
                a.group_name + " may read and write it, and you are in neither",
            "sudo usermod -aG " + a.group_name + " " + a.user + ", then log out and in again"};
  }
  return {Level::kError,
          "you (" + a.user + ") may not read and write " + file +
              ", and no group you could join may either",
          "a udev rule that gives the device to group dialout (MODE=\"0660\", GROUP=\"dialout\")"};
}

// Follows the offset stored at 0x3C to the PE signature and reads the machine field right after
// it. With 80 00 00 00 at 0x3C the signature is looked for at 0x80, and the bytes 64 86 at 0x84
// read as 0x8664, so the result is 64. The caller may pass just the start of a file; a header
// beyond size gives 0.
int pe_bitness(const unsigned char* data, std::size_t size) {
  // Little-endian and without a bounds check of its own: the size tests below must come before the
  // reads they cover.
  const auto u16 = [&](std::size_t at) {
    return static_cast<unsigned>(data[at]) | static_cast<unsigned>(data[at + 1]) << 8;
  };
  if (size < 0x40 || data[0] != 'M' || data[1] != 'Z') return 0;
  const std::size_t pe = u16(0x3C) | static_cast<std::size_t>(u16(0x3E)) << 16;
  // Six bytes are needed, four of signature and two of machine type. Testing pe > size first keeps
  // the unsigned subtraction from wrapping round to a huge value.
  if (pe > size || size - pe < 6) return 0;
  if (data[pe] != 'P' || data[pe + 1] != 'E' || data[pe + 2] != 0 || data[pe + 3] != 0) return 0;
  switch (u16(pe + 4)) {
    case 0x014C:  // i386
      return 32;
    case 0x8664:  // x86-64
      return 64;
    default:
      return 0;
  }
}

namespace {

// Who can create the object in one bitness. kMachine also covers a valid per-user registration on
// top of a valid machine-wide one; kBroken means that the registration in effect for this user
// names an unusable DLL.
enum class Usable { kMachine, kUserOnly, kBroken, kNone };

bool valid(const Registration& r, int bits) {
  return !r.dll.empty() && r.exists && r.bits == bits;
}

// A per-user entry decides as soon as it names a DLL, even a bad one: with a missing user DLL and
// a valid machine one the result is kBroken, not kMachine. The machine's entry is then looked at
// just to tell kMachine from kUserOnly.
Usable usable(const BitnessFacts& b) {
  // A per-user registration hides the machine's from this user's programs.
  if (!b.user.dll.empty())
    return valid(b.user, b.bits) ? (valid(b.machine, b.bits) ? Usable::kMachine : Usable::kUserOnly)
                                 : Usable::kBroken;
  if (!b.machine.dll.empty()) return valid(b.machine, b.bits) ? Usable::kMachine : Usable::kBroken;
  return Usable::kNone;
}

std::string who(int bits) {
  return bits == 32 ? "32-bit Office and SysWOW64's cscript"
                    : "64-bit Office and System32's cscript";
}

// Builds the command from the regsvr32 of the DLL's own bitness; on 64-bit Windows the 32-bit one
// is in SysWOW64. The per-user form passes /n /i:user, which calls DllInstall with "user" in place
// of DllRegisterServer, and so leaves out the administrator prompt. With no known DLL the path
// holds a placeholder for the reader to fill in.
std::string regsvr32(const BitnessFacts& b, bool per_user) {
  const std::string dll = b.fix_dll.empty()
                              ? std::string("<package folder>\\") + (b.bits == 32 ? "x86" : "x64") +
                                    "\\Vm4825X7_RS232.dll"
                              : b.fix_dll;
  const std::string exe =
      b.bits == 32 ? "C:\\Windows\\SysWOW64\\regsvr32.exe" : "C:\\Windows\\System32\\regsvr32.exe";
  return exe + (per_user ? " /n /i:user \"" : " \"") + dll + "\"" +
         (per_user ? "" : ", from a prompt run as administrator");
}

std::string broken_text(const BitnessFacts& b) {
  // Expects facts that usable judged kBroken. The bad entry is then the user's if that names an
  // invalid DLL, and otherwise the machine's. Binding a reference, not a copy, is what lets the
  // address comparisons below tell which one was picked.
  const Registration& r = !b.user.dll.empty() && !valid(b.user, b.bits) ? b.user : b.machine;
  const std::string where = &r == &b.user ? "per-user" : "machine-wide";
  // Existence is tested first because a missing file also has bits 0 and would be called no
  // Windows DLL.
  const std::string what = !r.exists     ? "which does not exist"
                           : r.bits == 0 ? "which is no Windows DLL"
                                         : "which is a " + std::to_string(r.bits) + "-bit DLL";
  std::string s = "the " + where + " " + std::to_string(b.bits) + "-bit registration names " +
                  r.dll + ", " + what + ", so " + who(b.bits) +
                  " will fail to create the object (\"ActiveX component can't create object\")";
  if (&r == &b.user && valid(b.machine, b.bits)) {
    s += "; it hides the machine-wide registration, which is sound, from this user's programs";
  }
  return s;
}

}  // namespace

// Works in two passes: the first compares the bitnesses and says who is served or left out, the
// second reports what is wrong within one bitness. Both can add findings, as when the 32-bit class
// is registered for this user alone and the 64-bit one not at all: a warning comes from each pass.
std::vector<Finding> judge_registrations(const BitnessFacts& b32, const BitnessFacts& b64) {
  std::vector<Finding> out;
  const Usable u32 = usable(b32);
  const Usable u64 = b64.present ? usable(b64) : Usable::kNone;
  const auto ok = [](Usable u) { return u == Usable::kMachine || u == Usable::kUserOnly; };
  if (!b64.present) {
    if (u32 == Usable::kMachine) {
      out.push_back({Level::kOk,
                     "the 32-bit DLL is registered machine-wide: every program on this 32-bit "
                     "Windows can create Vm4825X7_RS232.VX",
                     ""});
    }
  } else if (u32 == Usable::kMachine && u64 == Usable::kMachine) {
    out.push_back(
        {Level::kOk,
         "both DLLs are registered machine-wide: 32-bit and 64-bit programs (Office of either "
         "bitness, the cscript of System32 and of SysWOW64) can create Vm4825X7_RS232.VX",
         ""});
  } else if (u32 == Usable::kNone && u64 == Usable::kNone) {
    out.push_back({Level::kError,
                   "the class is registered for neither bitness, so every program will report that "
                   "the class is not registered (error 429 in VBScript)",
                   "install.cmd in the package folder, run as administrator (or install.cmd /user "
                   "for this user alone)"});
    return out;
  } else {
    for (const BitnessFacts* b : {&b32, &b64}) {
      const Usable u = b == &b32 ? u32 : u64;
      const BitnessFacts& other = b == &b32 ? b64 : b32;
      // The warning is given just when the other bitness works. If that one is broken, the second
      // pass reports it as an error, and "only the other DLL is registered" would mislead. With
      // 32-bit usable and 64-bit absent, the text names the 32-bit DLL and the command registers
      // the 64-bit one.
      const bool other_ok = ok(b == &b32 ? u64 : u32);
      if (u == Usable::kNone && other_ok) {
        out.push_back({Level::kWarning,
                       "only the " + std::to_string(other.bits) + "-bit DLL is registered, so " +
                           who(b->bits) + " will report that the class is not registered",
                       regsvr32(*b, false)});
      }
    }
  }
  for (const BitnessFacts* b : {&b32, &b64}) {
    if (!b->present) continue;
    const Usable u = b == &b32 ? u32 : u64;
    if (u == Usable::kUserOnly) {
      out.push_back({Level::kWarning,
                     "the " + std::to_string(b->bits) +
                         "-bit DLL is registered for this user only: this user's " +
                         std::to_string(b->bits) +
                         "-bit programs can create the object, but programs run as administrator "
                         "or by another user will report that the class is not registered",
                     regsvr32(*b, false)});
    } else if (u == Usable::kBroken) {
      // The command takes its per-user form when the user's hive alone names a DLL, so that the
      // repair stays in the hive that had the registration.
      out.push_back({Level::kError, broken_text(*b),
                     b->fix_dll.empty()
                         ? "install.cmd again from the package folder, or remove the registration "
                           "with uninstall.cmd"
                         : regsvr32(*b, !b->user.dll.empty() && b->machine.dll.empty())});
    }
  }
  return out;
}

}  // namespace vxctl
