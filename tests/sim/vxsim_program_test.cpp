// The vxsim program as a user runs it: its one line of output, its link, its log, its exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "sim_client.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads one line from `fd` within `timeout_ms`.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  const auto t0 = vxsim_test::Clock::now();
  char c;
  while (vxsim_test::ms_since(t0, vxsim_test::Clock::now()) < timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(SimProgram, ServesLinkLogsFramesAndStopsOnSigterm) {
  char dir_tmpl[] = "/tmp/vxsim_prog_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string link = dir + "/ttyVX";
  const std::string log = dir + "/frames.log";

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(VXSIM_PATH, "vxsim", "--link", link.c_str(), "--address", "7", "--log", log.c_str(),
          "--status", "0x40", "--weight", "-0000012 kg", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  const std::string line = read_line(out[0], 5000);
  ASSERT_EQ(line.rfind("vxsim: /dev/pts/", 0), 0u) << line;
  const std::string slave = line.substr(7);

  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), slave);
  {
    vxsim_test::Client client(link);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.exchange("D07KW\r\n"), "D07KW  @ -0000012 kg\r\n");
    EXPECT_EQ(client.exchange("D01KW\r\n", 300), "") << "another address";
  }

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char rest;
  EXPECT_EQ(read(out[0], &rest, 1), 0) << "exactly one line on stdout";
  close(out[0]);

  EXPECT_EQ(slurp(log), "vxsim: frame D07KW<CR><LF>\nvxsim: frame D01KW<CR><LF>\n");
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed at exit";
  unlink(log.c_str());
  rmdir(dir.c_str());
}

TEST(SimProgram, RefusesBadOption) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(VXSIM_PATH, "vxsim", "--status", "0x100", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
