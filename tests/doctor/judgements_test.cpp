// What doctor concludes from facts, without a device or a registry: may this user open the
// device; which programs can use the class; what bitness a DLL is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/vxctl/doctor.h"

namespace {

using vxctl::BitnessFacts;
using vxctl::Finding;
using vxctl::Level;

// Feeds hand-made facts to doctor's judging functions and checks the findings that come back. The
// access and registration checks are table-driven: each row holds the facts and the expected
// level, with pieces of the expected text and fix, and one parameterised test body builds the
// argument and compares. Text is matched as substrings, so a row pins only the words it quotes,
// while levels, finding counts and exit codes are matched exactly. The PE checks build small
// images in memory and spoil them one byte or one length at a time.
constexpr unsigned kDialout = 20;
constexpr unsigned kUser = 1000;

// The groups of the running session and the listing in the group database are separate facts,
// because a process keeps the groups it got at login. A row with listed true but kDialout absent
// from session is the state just after usermod, before a new login.
struct AccessCase {
  const char* name;
  unsigned mode;  // permission bits of a character device owned by root, group dialout
  unsigned uid;
  std::vector<unsigned> session;
  bool listed;
  Level level;
  std::string says;  // a piece of the text
  std::string fix;   // a piece of the fix; empty: no fix
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AccessCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const AccessCase& c, std::ostream* os) {
  *os << c.name;
}

class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, Judges) {
  const AccessCase& c = GetParam();
  vxctl::DeviceAccess a;
  a.device = "/dev/ttyUSB0";
  // The file type bits are needed as well as the permissions: S_IFCHR gives the leading c in the
  // text "(crw-rw----" that the in_dialout row expects.
  a.mode = S_IFCHR | c.mode;
  a.owner = 0;
  a.group = kDialout;
  a.group_name = "dialout";
  a.uid = c.uid;
  a.user = c.uid == 0 ? "root" : "alice";
  a.session_groups = c.session;
  a.listed_in_group = c.listed;
  const Finding f = vxctl::judge_access(a);
  EXPECT_EQ(f.level, c.level) << f.text;
  EXPECT_NE(f.text.find(c.says), std::string::npos) << f.text;
  // An empty string is found in every string, so find could not prove that there is no fix; rows
  // without one need the equality.
  if (c.fix.empty()) {
    EXPECT_EQ(f.fix, "");
  } else {
    EXPECT_NE(f.fix.find(c.fix), std::string::npos) << f.fix;
  }
}

// Root passes on 0600 although it has no group in common with the device. In group_may_only_read
// the mode 0640 gives the group only r, so membership of dialout does not help and the fix is a
// udev rule rather than usermod. The lambda turns name into the test's name, so names must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Doctor, AccessTest,
    ::testing::Values(AccessCase{"root", 0600, 0, {0}, false, Level::kOk, "you are root", ""},
                      AccessCase{"in_dialout",
                                 0660,
                                 kUser,
                                 {kUser, kDialout},
                                 true,
                                 Level::kOk,
                                 "you are in group dialout, which may read and write /dev/ttyUSB0 "
                                 "(crw-rw----, group dialout)",
                                 ""},
                      AccessCase{"not_in_dialout",
                                 0660,
                                 kUser,
                                 {kUser},
                                 false,
                                 Level::kError,
                                 "you (alice) may not open /dev/ttyUSB0",
                                 "sudo usermod -aG dialout alice"},
                      AccessCase{"added_but_not_logged_in_again",
                                 0660,
                                 kUser,
                                 {kUser},
                                 true,
                                 Level::kError,
                                 "were added to group dialout",
                                 "log out and in again"},
                      AccessCase{"group_may_only_read",
                                 0640,
                                 kUser,
                                 {kUser, kDialout},
                                 true,
                                 Level::kError,
                                 "no group you could join",
                                 "udev rule"},
                      AccessCase{
                          "anyone", 0666, kUser, {kUser}, false, Level::kOk, "anyone may", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The three modes differ in type letter as well as bits. 0604 gives rw- for the owner, --- for the
// group and r-- for others, so mixing up the group and other triples would show.
TEST(DoctorModeText, AsLsShowsIt) {
  EXPECT_EQ(vxctl::mode_text(S_IFCHR | 0660), "crw-rw----");
  EXPECT_EQ(vxctl::mode_text(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(vxctl::mode_text(S_IFREG | 0604), "-rw----r--");
}

// A PE image's first bytes: the DOS header pointing at "PE\0\0" and the machine field.
std::vector<unsigned char> pe_image(unsigned machine, std::size_t pe_at = 0x80) {
  // The buffer is 512 bytes, zero-filled, so fields not written below read as zero.
  std::vector<unsigned char> b(0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  // The offset of the PE header is a little-endian field at 0x3C. Two bytes are enough here: 0x80
  // is stored as 80 00 and 0x400 as 00 04, and the upper half stays zero.
  b[0x3C] = static_cast<unsigned char>(pe_at & 0xFF);
  b[0x3D] = static_cast<unsigned char>(pe_at >> 8);
  // Signature and machine field take 4 + 2 bytes. With pe_at 0x400 they would lie past the 0x200
  // bytes, so nothing is written and the image merely points outside itself.
  if (pe_at + 6 <= b.size()) {
    std::memcpy(&b[pe_at], "PE\0\0", 4);
    // Little-endian again: 0x8664 is stored as 64 86.
    b[pe_at + 4] = static_cast<unsigned char>(machine & 0xFF);
    b[pe_at + 5] = static_cast<unsigned char>(machine >> 8);
  }
  return b;
}

TEST(DoctorPe, BitnessFromTheMachineField) {
  // The size is kept apart from the bytes so that a row can pass a shorter length than its vector
  // holds, as a truncated read would.
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::size_t size;
    int bits;
  };
  const std::vector<unsigned char> i386 = pe_image(0x014C);
  std::vector<unsigned char> not_mz = i386;
  not_mz[0] = 'X';
  std::vector<unsigned char> not_pe = i386;
  // The signature starts at 0x80, so this spoils its second letter, the E.
  not_pe[0x81] = 'X';
  // A result of 0 covers both a machine that is neither x86 nor x64 and bytes that cannot be
  // judged. Size 0x84 ends right after the signature, just before the machine field; size 0x20
  // ends before the offset field at 0x3C.
  const Case cases[] = {
      {"i386", i386, i386.size(), 32},
      {"x86-64", pe_image(0x8664), 0x200, 64},
      {"arm64 is neither", pe_image(0xAA64), 0x200, 0},
      {"no MZ", not_mz, not_mz.size(), 0},
      {"no PE signature", not_pe, not_pe.size(), 0},
      {"header beyond the bytes read", pe_image(0x8664, 0x400), 0x200, 0},
      {"cut inside the header", i386, 0x84, 0},
      {"too short for a DOS header", i386, 0x20, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vxctl::pe_bitness(c.bytes.data(), c.size), c.bits) << c.name;
  }
}

// Registrations of the two bitnesses and the verdict they give.
vxctl::Registration sound(int bits) {
  return {bits == 32 ? "C:\\VX\\x86\\Vm4825X7_RS232.dll" : "C:\\VX\\x64\\Vm4825X7_RS232.dll", true,
          bits};
}
const vxctl::Registration kNone{};
// The bitness is 0 because a file that does not exist has none to read.
const vxctl::Registration kDeleted{"C:\\Old\\x86\\Vm4825X7_RS232.dll", false, 0};

// Both findings and fixes are compared by count and by order. Fixes are gathered from those
// findings that have one, so their positions need not match those of the findings.
struct VerdictCase {
  const char* name;
  vxctl::Registration m32, u32, m64, u64;
  bool windows64;
  std::vector<std::pair<Level, std::string>> findings;  // level and a piece of each text
  std::vector<std::string> fixes;                       // a piece of each fix, in order
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
  *os << c.name;
}

class VerdictTest : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(VerdictTest, SaysWhoCanUseIt) {
  const VerdictCase& c = GetParam();
  BitnessFacts b32;
  b32.bits = 32;
  b32.machine = c.m32;
  b32.user = c.u32;
  // Only the 32-bit side is given a DLL to name in fixes. The 64-bit side has none, which is why
  // the only_32 row expects the "<package folder>" wording in its command.
  b32.fix_dll = "C:\\VX\\x86\\Vm4825X7_RS232.dll";
  BitnessFacts b64;
  b64.bits = 64;
  b64.present = c.windows64;
  b64.machine = c.m64;
  b64.user = c.u64;
  const std::vector<Finding> got = vxctl::judge_registrations(b32, b64);
  // This must be an ASSERT, since the loop below indexes the row's findings by the positions in
  // got.
  ASSERT_EQ(got.size(), c.findings.size());
  std::vector<std::string> fixes;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, c.findings[i].first) << got[i].text;
    EXPECT_NE(got[i].text.find(c.findings[i].second), std::string::npos) << got[i].text;
    if (!got[i].fix.empty()) fixes.push_back(got[i].fix);
  }
  ASSERT_EQ(fixes.size(), c.fixes.size());
  for (std::size_t i = 0; i < fixes.size(); ++i) {
    EXPECT_NE(fixes[i].find(c.fixes[i]), std::string::npos) << fixes[i];
  }
}

// In wrong_bitness a 64-bit DLL sits in the 32-bit slot. In broken_user_hides_machine the
// machine-wide DLLs are sound, yet the verdict is an error, because Windows prefers a user's own
// class registration to the machine-wide one. The user_only_64 row shows that one registration can
// earn two warnings, each with its own fix.
INSTANTIATE_TEST_SUITE_P(
    Doctor, VerdictTest,
    ::testing::Values(
        VerdictCase{"both",
                    sound(32),
                    kNone,
                    sound(64),
                    kNone,
                    true,
                    {{Level::kOk, "both DLLs are registered machine-wide"}},
                    {}},
        VerdictCase{"none",
                    kNone,
                    kNone,
                    kNone,
                    kNone,
                    true,
                    {{Level::kError, "every program will report that the class is not registered"}},
                    {"install.cmd"}},
        VerdictCase{"only_64",
                    kNone,
                    kNone,
                    sound(64),
                    kNone,
                    true,
                    {{Level::kWarning,
                      "only the 64-bit DLL is registered, so 32-bit Office and SysWOW64's cscript "
                      "will report that the class is not registered"}},
                    {"C:\\Windows\\SysWOW64\\regsvr32.exe \"C:\\VX\\x86\\Vm4825X7_RS232.dll\""}},
        VerdictCase{
            "only_32",
            sound(32),
            kNone,
            kNone,
            kNone,
            true,
            {{Level::kWarning,
              "only the 32-bit DLL is registered, so 64-bit Office and System32's cscript"}},
            {"C:\\Windows\\System32\\regsvr32.exe \"<package folder>\\x64\\"}},
        VerdictCase{"user_only_64",
                    kNone,
                    kNone,
                    kNone,
                    sound(64),
                    true,
                    {{Level::kWarning, "only the 64-bit DLL is registered"},
                     {Level::kWarning, "registered for this user only"}},
                    {"SysWOW64\\regsvr32.exe", "System32\\regsvr32.exe"}},
        VerdictCase{
            "deleted_32",
            kDeleted,
            kNone,
            sound(64),
            kNone,
            true,
            {{Level::kError,
              "the machine-wide 32-bit registration names C:\\Old\\x86\\Vm4825X7_RS232.dll, "
              "which does not exist, so 32-bit Office"}},
            {"SysWOW64\\regsvr32.exe \"C:\\VX\\x86\\"}},
        VerdictCase{"wrong_bitness",
                    sound(64),
                    kNone,
                    sound(64),
                    kNone,
                    true,
                    {{Level::kError, "which is a 64-bit DLL"}},
                    {"SysWOW64\\regsvr32.exe"}},
        VerdictCase{"broken_user_hides_machine",
                    sound(32),
                    kDeleted,
                    sound(64),
                    kNone,
                    true,
                    {{Level::kError, "it hides the machine-wide registration"}},
                    {"SysWOW64\\regsvr32.exe"}},
        VerdictCase{"windows_32",
                    sound(32),
                    kNone,
                    kNone,
                    kNone,
                    false,
                    {{Level::kOk, "every program on this 32-bit Windows"}},
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The worst level decides the code, not the number of findings: 0 for ok or an empty list, 1 for a
// warning, 2 for an error. The last case puts the error first, so a later, milder finding must not
// lower the result.
TEST(DoctorExitCode, SumsTheFindings) {
  EXPECT_EQ(vxctl::doctor_exit_code({}), 0);
  EXPECT_EQ(vxctl::doctor_exit_code({{Level::kOk, "a", ""}}), 0);
  EXPECT_EQ(vxctl::doctor_exit_code({{Level::kOk, "a", ""}, {Level::kWarning, "b", ""}}), 1);
  EXPECT_EQ(vxctl::doctor_exit_code(
                {{Level::kError, "a", ""}, {Level::kWarning, "b", ""}, {Level::kOk, "c", ""}}),
            2);
}

}  // namespace
