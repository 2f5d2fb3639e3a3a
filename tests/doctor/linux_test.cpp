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

namespace {

struct Ran {
  int code = -1;
  std::string out;
};

constexpr uid_t kNobody = 65534;

// The program with args and VX_COM<n> settings; as_nobody drops a root test to uid 65534.
Ran vxctl(const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {},
          bool as_nobody = false) {
  int pipes[2];
  if (pipe(pipes) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipes[1], 1);
    dup2(pipes[1], 2);
    close(pipes[0]);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    if (as_nobody && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>("vxctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VXCTL_PROGRAM, argv.data());
    _exit(127);
  }
  close(pipes[1]);
  Ran r;
  char buf[4096];
  for (ssize_t n; (n = read(pipes[0], buf, sizeof buf)) > 0;) r.out.append(buf, n);
  close(pipes[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string self_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

class DoctorLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/vx_doctor_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
    m_link = m_dir + "/ttyVX";
    sim.make_link(m_link);
  }
  void TearDown() override {
    unlink(m_link.c_str());
    rmdir(m_dir.c_str());
  }
  std::vector<std::pair<std::string, std::string>> mapped() const { return {{"VX_COM7", m_link}}; }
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
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string holder = "pid " + pid + " (" + self_name() + "), holding the lock";
  const Ran d = vxctl({"doctor", "--port", "7"}, mapped());
  EXPECT_EQ(d.code, 2) << d.out;
  EXPECT_TRUE(has_line(d.out, "error   " + m_link + " is held by " + holder)) << d.out;
  EXPECT_TRUE(has_line(d.out, "        fix: close that program (kill " + pid + ")")) << d.out;

  const Ran p = vxctl({"ports"}, mapped());
  EXPECT_EQ(p.code, 0) << p.out;
  EXPECT_NE(p.out.find(sim.slave_path() + "  held"), std::string::npos) << p.out;
  EXPECT_TRUE(has_line(p.out, "    held by " + holder)) << p.out;
  EXPECT_TRUE(has_line(p.out, "    from VX_COM7=" + m_link)) << p.out;

  const Ran j = vxctl({"ports", "--json"}, mapped());
  EXPECT_NE(j.out.find("{\"device\":\"" + sim.slave_path() +
                       "\",\"kind\":\"pty\",\"source\":\"VX_COM7=" + m_link +
                       "\",\"com\":[7],\"by_id\":[],\"state\":\"held\",\"holders\":[{\"pid\":" +
                       pid + ",\"name\":\"" + self_name() + "\",\"lock\":true}]}"),
            std::string::npos)
      << j.out;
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
    ASSERT_EQ(chown(sim.slave_path().c_str(), 0, dialout->gr_gid), 0);
    ASSERT_EQ(chmod(sim.slave_path().c_str(), 0660), 0);
  } else {
    ASSERT_EQ(chmod(sim.slave_path().c_str(), 0), 0);
  }
  const Ran r = vxctl({"doctor", "--device", sim.slave_path()}, {}, root);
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
