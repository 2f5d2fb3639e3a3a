// The real program as a child process: Ctrl-C and SIGTERM end a watch or a scan promptly and
// let go of the port, which another connection can then open exclusively; and a run from a
// script that names no port refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connection/cvx.h"
#include "tools/sim/indicator_sim.h"

namespace {

// The child's exit status within timeout_ms, or -1 if it is still running (it is then killed).
int wait_exit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// vxctl with args, standard output and error to /dev/null (no terminal).
pid_t start_vxctl(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(VXCTL_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(VXCTL_PROGRAM, argv.data());
    _exit(127);
  }
  return pid;
}

TEST(VxctlInterrupt, SignalsEndWatchAndScanWithThePortClosed) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    int signal;
    int exit;
  } cases[] = {
      {"watch, Ctrl-C", {"watch"}, SIGINT, 0},
      {"watch, SIGTERM", {"watch", "--interval", "50"}, SIGTERM, 0},
      // No address answers, so the scan runs on until stopped.
      {"scan, Ctrl-C", {"scan", "--rates", "9600"}, SIGINT, 130},
  };
  for (const auto& c : cases) {
    vxsim::IndicatorSim sim;
    if (c.exit == 130) sim.set_address(98);
    std::vector<std::string> args = {"--device", sim.slave_path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pid_t pid = start_vxctl(args);
    ASSERT_GE(pid, 0);
    ASSERT_TRUE(sim.wait_frames(3, 5000)) << c.name << ": it never polled";

    // While it runs it holds the port: a second connection is refused.
    CVX other;
    EXPECT_EQ(other.OpenDevice(sim.slave_path().c_str(), 9600), -1) << c.name;

    ASSERT_EQ(kill(pid, c.signal), 0);
    // One exchange can still be in flight; its read ends within 780 ms.
    EXPECT_EQ(wait_exit(pid, 2000), c.exit) << c.name;
    sim.set_address(std::nullopt);
    EXPECT_EQ(other.OpenDevice(sim.slave_path().c_str(), 9600), 0) << c.name;
    EXPECT_EQ(other.UpdateWeightStr(), 0) << c.name;
    other.Close();
  }
}

TEST(VxctlInterrupt, ScriptWithoutAPortRefuses) {
  // As from cron: no terminal anywhere, no port named.
  const pid_t pid = start_vxctl({"--json", "weight"});
  ASSERT_GE(pid, 0);
  EXPECT_EQ(wait_exit(pid, 5000), 64);
}

}  // namespace
