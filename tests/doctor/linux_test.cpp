// vxctl doctor and ports as a user runs them, against a pty of the test's own: the mapping, a
// device this user may not open, a port another process holds, and names that are no port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/sim/indicator_sim.h"
#include "tools/vxctl/ports.h"
#include "tools/vxctl/ports_posix.h"

namespace {

// Runs the built vxctl as a child process and checks its exit code and the lines it prints. The
// vxctl() helper forks, executes the program and gathers both output streams into one string; a
// code of -1 means that it could not be run or did not exit normally. The DoctorLinux fixture
// gives each test a simulator's pty behind a link in a temporary folder, mapped to COM7, and the
// tests lock that pty or change its permissions before they run the program. The port listing test
// calls the library directly instead, on a device tree it builds itself.
struct Ran {
  int code = -1;
  std::string out;
};

// Serves as both uid and gid. The permission test expects doctor to print this uid's name as
// nobody.
constexpr uid_t kNobody = 65534;

// The program with args and VX_COM<n> settings; as_nobody drops a root test to uid 65534.
Ran vxctl(const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {},
          bool as_nobody = false) {
  int pipes[2];
  if (pipe(pipes) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // Both streams share the pipe, so error text lands in Ran::out too, in the order it was
    // written.
    dup2(pipes[1], 1);
    dup2(pipes[1], 2);
    close(pipes[0]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Opened before the uid drops: the build folder may lie below one that only root may
    // enter (a checkout in a mktemp folder), and nobody must still be able to start it.
    const int program = open(VXCTL_PROGRAM, O_RDONLY | O_CLOEXEC);
    // Groups and gid must go before the uid, since after setuid the process no longer has the
    // right to change them. Code 126 differs from the codes the tests expect of vxctl, so a failed
    // drop is not taken for a verdict.
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>("vxctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Starts the program from the descriptor opened above, so no path is looked up with the
    // lowered rights. Passing environ hands over the VX_COM settings just made.
    if (program >= 0) fexecve(program, argv.data(), environ);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which must not
    // run or be flushed twice.
    _exit(127);
  }
  // The parent has to give up its own write end, or the read loop below would never see the end of
  // the output.
  close(pipes[1]);
  Ran r;
  char buf[4096];
  // The pipe is drained before waitpid: a child that fills the pipe would block in write while the
  // parent waited for it to exit.
  for (ssize_t n; (n = read(pipes[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(pipes[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The kernel cuts this name to 15 characters, so it can be shorter than the test program's file
// name; the expected lines need the cut form.
std::string self_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The added newline lets the first line match as well. Only whole lines count: in "a\nbc\n" the
// line bc is found but b is not, and a last line without its newline is missed.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class DoctorLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/vx_doctor_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    m_link = m_dir + "/ttyVX";
    sim.make_link(m_link);
  }
  void TearDown() override {
    // The link has to go first, as rmdir removes only an empty folder.
    unlink(m_link.c_str());
    rmdir(m_dir.c_str());
  }
  std::vector<std::pair<std::string, std::string>> mapped() const { return {{"VX_COM7", m_link}}; }
  // The test's own process id. To vxctl, which runs as a child, this is another process that has
  // the device open.
  const std::string pid = std::to_string(getpid());

  vxsim::IndicatorSim sim;
  std::string m_dir;
  std::string m_link;
};

// The test process keeps the pty's slave open, as the simulator does: a process without the
// lock, which doctor names.
TEST_F(DoctorLinux, MappedPortThatOpens) {
  const Ran r = vxctl({"doctor", "--port", "7"}, mapped());
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_TRUE(
      has_line(r.out, "ok      COM7 opens " + m_link + " (VX_COM7), which is " + sim.slave_path()))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "ok      " + m_link + " is a serial line and opens now")) << r.out;
  EXPECT_TRUE(has_line(r.out, "warning " + m_link + " is also open in pid " + pid + " (" +
                                  self_name() +
                                  "), which takes no lock: it may read replies meant for vxctl"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "doctor: 3 ok, 1 warning, 0 errors")) << r.out;
}

TEST_F(DoctorLinux, DefaultMappingWithoutVxCom) {
  // COM200 falls back to /dev/ttyS199, one less than its number. The test depends on a host
  // without that device and on VX_COM200 being unset in the inherited environment.
  const Ran r = vxctl({"doctor", "--port", "200"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_TRUE(has_line(r.out, "ok      COM200 opens /dev/ttyS199 (no VX_COM200 set: the default)"))
      << r.out;
  EXPECT_TRUE(has_line(r.out, "error   /dev/ttyS199 does not exist (No such file or directory)"))
      << r.out;
}

TEST_F(DoctorLinux, PortHeldByAnotherProcess) {
  const int fd = open(m_link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open file description, so vxctl, which opens the device afresh,
  // conflicts with it although it is a child of the holder.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string holder = "pid " + pid + " (" + self_name() + "), holding the lock";
  const Ran d = vxctl({"doctor", "--port", "7"}, mapped());
  EXPECT_EQ(d.code, 2) << d.out;
  EXPECT_TRUE(has_line(d.out, "error   " + m_link + " is held by " + holder)) << d.out;
  EXPECT_TRUE(has_line(d.out, "        fix: close that program (kill " + pid + ")")) << d.out;

  const Ran p = vxctl({"ports"}, mapped());
  // A held port is an error to doctor but only a state to ports, which still exits with 0.
  EXPECT_EQ(p.code, 0) << p.out;
  EXPECT_NE(p.out.find(sim.slave_path() + "  held"), std::string::npos) << p.out;
  EXPECT_TRUE(has_line(p.out, "    held by " + holder)) << p.out;
  EXPECT_TRUE(has_line(p.out, "    from VX_COM7=" + m_link)) << p.out;

  const Ran j = vxctl({"ports", "--json"}, mapped());
  // The whole object is matched as text, so the order of its keys is checked too.
  EXPECT_NE(j.out.find("{\"device\":\"" + sim.slave_path() +
                       "\",\"kind\":\"pty\",\"source\":\"VX_COM7=" + m_link +
                       "\",\"com\":[7],\"by_id\":[],\"state\":\"held\",\"holders\":[{\"pid\":" +
                       pid + ",\"name\":\"" + self_name() + "\",\"lock\":true}]}"),
            std::string::npos)
      << j.out;
  // This drops the lock at once: the children that inherited the descriptor have already been
  // waited for.
  close(fd);

  const Ran after = vxctl({"ports", "--json"}, mapped());
  EXPECT_NE(after.out.find("\"state\":\"free\""), std::string::npos) << after.out;
}

// Root passes every permission, so a root test asks as nobody; another user takes the read and
// write bits from its own pty.
TEST_F(DoctorLinux, DeviceWithoutPermission) {
  const bool root = geteuid() == 0;
  struct stat before {};
  ASSERT_EQ(stat(sim.slave_path().c_str(), &before), 0);
  if (root) {
    const group* dialout = getgrnam("dialout");
    ASSERT_NE(dialout, nullptr) << "no dialout group to give the device to";
    // Owner root and group dialout leave nobody, whose extra groups were cleared, in neither
    // class, so mode 0660 refuses it.
    ASSERT_EQ(chown(sim.slave_path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(sim.slave_path().c_str(), 0660), 0);
  } else {
    // The owner is judged by the owner bits alone, so mode 0 shuts out the user who owns the pty.
    ASSERT_EQ(chmod(sim.slave_path().c_str(), 0), 0);
  }
  const Ran r = vxctl({"doctor", "--device", sim.slave_path()}, {}, root);
  // Restored before the checks, so that a failed expectation cannot leave the pty changed. The
  // mask keeps the permission bits and drops the file type that st_mode also holds.
  chown(sim.slave_path().c_str(), before.st_uid, before.st_gid);
  chmod(sim.slave_path().c_str(), before.st_mode & 07777);
  EXPECT_EQ(r.code, 2) << r.out;
  if (root) {
    EXPECT_TRUE(has_line(r.out, "error   you (nobody) may not open " + sim.slave_path() +
                                    " (crw-rw----, group dialout): only its owner and group "
                                    "dialout may read and write it, and you are in neither"))
        << r.out;
    EXPECT_TRUE(has_line(r.out,
                         "        fix: sudo usermod -aG dialout nobody, then log out and "
                         "in again"))
        << r.out;
  } else {
    EXPECT_NE(r.out.find("error   you ("), std::string::npos) << r.out;
  }
  EXPECT_EQ(r.out.find("opens now"), std::string::npos) << r.out;
}

TEST(DoctorNames, ThatAreNoSerialPort) {
  struct Case {
    const char* device;
    std::string line;
  };
  // The rows fail at different steps: no such name, a directory, a regular file, and a character
  // device that opens but is not a terminal.
  const Case cases[] = {
      {"/nonexistent/tty", "error   /nonexistent/tty does not exist (No such file or directory)"},
      {"/tmp", "error   /tmp is a directory, not a serial device"},
      {"/proc/self/status", "error   /proc/self/status is not a device, not a serial device"},
      {"/dev/null", "error   /dev/null opens, but it is not a serial line"},
  };
  for (const Case& c : cases) {
    const Ran r = vxctl({"doctor", "--device", c.device});
    EXPECT_EQ(r.code, 2) << c.device << "\n" << r.out;
    EXPECT_TRUE(has_line(r.out, c.line)) << r.out;
  }
}

TEST(DoctorHelp, SaysWhatItExamines) {
  for (const char* command : {"doctor", "ports"}) {
    const Ran r = vxctl({command, "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind(std::string("usage: vxctl ") + command, 0), 0u) << r.out;
  }
  EXPECT_EQ(vxctl({"ports", "extra"}).code, 64);
}

}  // namespace

namespace {

// A /dev and /sys of the test's own: which names count as ports, and how by-id names and
// VX_COM<n> attach to them.
TEST(PortsList, FindsThePortsOfATree) {
  char dir[] = "/tmp/vx_ports_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  // Creates each folder on the way, then the file. For "/dev/ttyS0" the search starts after the
  // leading slash, finds the one at 4 and makes root + "/dev". A folder that already exists makes
  // mkdir fail, which is ignored.
  const auto make = [&](const std::string& path, const std::string& text = "") {
    std::string parent = root;
    for (std::size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
      parent = root + path.substr(0, at);
      mkdir(parent.c_str(), 0755);
    }
    std::ofstream(root + path) << text;
  };
  // tty0, a virtual console, is there to be left out of the list.
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyACM0", "ttyS0", "ttyS1", "ttyS10", "tty0"}) {
    make(std::string("/dev/") + name);
  }
  // ttyS0 and ttyS10 have a UART (a serial core type other than 0), ttyS1 none, and ttyS2 is
  // no device at all.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"ttyS0", "4\n"}, {"ttyS1", "0\n"}, {"ttyS10", "4\n"}}) {
    make("/sys/class/tty/" + name + "/type", type);
    mkdir((root + "/sys/class/tty/" + name + "/device").c_str(), 0755);
  }
  make("/sys/class/tty/ttyS2/type", "4\n");
  // The file only makes the helper create its folder; it is removed so that the by-id link is the
  // sole entry.
  make("/dev/serial/by-id/.keep");
  unlink((root + "/dev/serial/by-id/.keep").c_str());
  // A relative target, resolved from the link's folder: two steps up from by-id is /dev inside the
  // test's own tree.
  ASSERT_EQ(symlink("../../ttyUSB1", (root + "/dev/serial/by-id/usb-FTDI_A1-if00-port0").c_str()),
            0);
  // Settings inherited from the caller's environment could attach COM numbers of their own and
  // spoil the comparison.
  for (int n = 1; n <= 255; ++n) unsetenv(("VX_COM" + std::to_string(n)).c_str());
  setenv("VX_COM4", (root + "/dev/ttyACM0").c_str(), 1);

  const std::vector<vxctl::SerialPort> ports = vxctl::list_ports_in(root);
  unsetenv("VX_COM4");
  std::vector<std::string> seen;
  for (const auto& p : ports) {
    // The random root is cut off so that the result can be compared with fixed text.
    std::string s = p.device.substr(root.size()) + " " + p.kind;
    for (int n : p.com) s += " COM" + std::to_string(n);
    for (const auto& b : p.by_id) s += " " + b.substr(root.size());
    seen.push_back(s);
    // Files are no serial lines: the probe says so.
    EXPECT_STREQ(vxctl::state_word(p.probe.state), "not serial") << s;
  }
  // The order matters: usb, then acm, then uart, with ttyS10 after ttyS0. ttyS1 is absent for its
  // type 0 and ttyS2 for its missing device node.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "/dev/ttyUSB0 usb",
                      "/dev/ttyUSB1 usb /dev/serial/by-id/usb-FTDI_A1-if00-port0",
                      "/dev/ttyACM0 acm COM4",
                      "/dev/ttyS0 uart",
                      "/dev/ttyS10 uart",
                  }));
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
