// Ctrl-C during watch: the real program, as a child process, ends promptly and lets go of the
// port, which another connection can then open exclusively.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

TEST(VxctlInterrupt, WatchEndsOnSigintWithThePortClosed) {
  vxsim::IndicatorSim sim;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(VXCTL_PROGRAM, VXCTL_PROGRAM, "--device", sim.slave_path().c_str(), "watch",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(sim.wait_frames(3, 5000)) << "the watch never polled";

  // While the watch runs it holds the port: a second connection is refused.
  setenv("VX_COM4", sim.slave_path().c_str(), 1);
  CVX other;
  EXPECT_EQ(other.Open(4, 9600), -1);

  ASSERT_EQ(kill(pid, SIGINT), 0);
  // One poll can still be in flight; its read ends within 780 ms.
  EXPECT_EQ(wait_exit(pid, 2000), 0);
  EXPECT_EQ(other.Open(4, 9600), 0);
  EXPECT_EQ(other.UpdateWeightStr(), 0);
  other.Close();
}

}  // namespace
