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
#include <vector>

#include "sim_client.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison in the caller.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads one line from `fd` within `timeout_ms`.
std::string read_line(int fd, int timeout_ms) {
  // On a timeout or at end of file the part read so far comes back, so an empty result can mean
  // that nothing came.
  std::string line;
  const auto t0 = vxsim_test::Clock::now();
  char c;
  while (vxsim_test::ms_since(t0, vxsim_test::Clock::now()) < timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // The wait goes in steps of 100 ms, so the limit can be overrun by about one step. An
    // interrupted poll simply tries again.
    if (poll(&p, 1, 100) <= 0) continue;
    // One byte at a time: nothing past the newline leaves the pipe, and the next call starts at
    // the next line.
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
    // Reached only if the exec failed. _exit keeps the forked copy of the test program from
    // running its exit handlers and flushing its buffers a second time.
    _exit(127);
  }
  // With the parent's write end closed the child holds the last one, so the read after its exit
  // returns 0 instead of blocking.
  close(out[1]);
  const std::string line = read_line(out[0], 5000);
  ASSERT_EQ(line.rfind("vxsim: /dev/pts/", 0), 0u) << line;
  // "vxsim: " is 7 characters; what remains is the pty's path.
  const std::string slave = line.substr(7);

  // readlink writes no terminator: the zeroed array and the byte held back supply it.
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), slave);
  {
    // The client goes through the link, not the pty's path, and its scope closes the port before
    // the program is stopped.
    vxsim_test::Client client(link);
    ASSERT_TRUE(client.ok());
    // Address 7 is 07 on the wire, and status 0x40 is the '@' before the weight.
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

  // The frame for address 01 got no reply but is logged all the same, in order of arrival, with
  // its control characters spelled out.
  EXPECT_EQ(slurp(log), "vxsim: frame D07KW<CR><LF>\nvxsim: frame D01KW<CR><LF>\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and fail for a vanished pty even if the
  // link were still there.
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed at exit";
  unlink(log.c_str());
  rmdir(dir.c_str());
}

// vxsim started with args: its pty, its stdout and stderr, stopped at the end.
class Vxsim {
 public:
  // On a failed pipe, fork or start, slave() stays empty, which the tests check before they open a
  // client. The arguments are taken by value because execv wants writable char pointers.
  explicit Vxsim(std::vector<std::string> args) {
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv{const_cast<char*>("vxsim")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(VXSIM_PATH, argv.data());
      _exit(127);
    }
    // Without these closes a program that died early would give no end of file, and read_line
    // would wait out its 5 s.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    const std::string line = read_line(out_, 5000);
    if (line.rfind("vxsim: /dev/pts/", 0) == 0) slave_ = line.substr(7);
  }
  ~Vxsim() {
    // pid_ is -1 when nothing was started, and kill(-1) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    // The read ends stay open until the child is gone, so its last output does not hit a closed
    // pipe.
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  const std::string& slave() const { return slave_; }
  int err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string slave_;
};

// The records vxctl's built-in simulator starts with, as the wire carries them.
TEST(SimProgram, StartsWithTheBuiltInSimulatorsRecords) {
  Vxsim sim({});
  ASSERT_FALSE(sim.slave().empty());
  vxsim_test::Client client(sim.slave());
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  ;   +12.50 kg\r\n");
  EXPECT_EQ(client.exchange("D01HT\r\n"),
            "D01HT00001,00005,00000,00450,00500,00020,00005,00005\r\n");
  EXPECT_EQ(client.exchange("D01ST\r\n"), "D01ST102100501003000011200001000201\r\n");
  client.exchange("D01HE00007\r\n");
  // The first field follows the 5 characters of "D01HT"; the comma taken with it shows that the
  // field ends there.
  EXPECT_EQ(client.exchange("D01HT\r\n").substr(5, 6), "00007,") << "select made it current";
}

// The weight text and status change at run time: a control file read at each SIGUSR1, where a
// refused line changes nothing.
TEST(SimProgram, ControlFileChangesWeightAndStatusOnSignal) {
  char dir_tmpl[] = "/tmp/vxsim_ctl_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string control = std::string(dir_tmpl) + "/control";
  Vxsim sim({"--control", control});
  ASSERT_FALSE(sim.slave().empty());
  vxsim_test::Client client(sim.slave());
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  ;   +12.50 kg\r\n");
  // The steps build on each other: the second keeps the first one's weight, and the refused ones
  // repeat the second's reply. 0x7e is '~' and 0x3b is ';'. 0x100 does not fit one byte, and
  // 123456789012 has 12 characters where the reply holds 11.
  const struct {
    const char* file;
    const char* reply;
    const char* logged;
  } kSteps[] = {
      {"weight    -3.25 kg\nstatus 0x7e\n", "D01KW  ~    -3.25 kg\r\n",
       "vxsim: control status 0x7e"},
      {"status 0x3b\n", "D01KW  ;    -3.25 kg\r\n", "vxsim: control status 0x3b"},
      {"status 0x100\n", "D01KW  ;    -3.25 kg\r\n", "vxsim: control line refused: status 0x100"},
      {"weight 123456789012\n", "D01KW  ;    -3.25 kg\r\n", "vxsim: control line refused"},
  };
  for (const auto& step : kSteps) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the signal makes the program read it.
    std::ofstream(control) << step.file;
    ASSERT_EQ(kill(sim.pid(), SIGUSR1), 0);
    // The line asked for, past the frames and the control's earlier lines.
    std::string line;
    do {
      // Waiting for the log line also holds back the next exchange until the signal has been
      // handled. An empty line, from a timeout or end of file, ends the search.
      line = read_line(sim.err(), 2000);
    } while (!line.empty() && line.rfind(step.logged, 0) != 0);
    EXPECT_EQ(line.rfind(step.logged, 0), 0u) << step.file;
    EXPECT_EQ(client.exchange("D01KW\r\n"), step.reply) << step.file;
  }
  unlink(control.c_str());
  rmdir(dir_tmpl);
}

// What a demo shows: a tare reads net 0, a load put on after it reads net, and a null reads
// gross again; the control file's weight is the load on the scale.
TEST(SimProgram, TareReadsNetAndNullReadsGrossAgain) {
  char dir_tmpl[] = "/tmp/vxsim_tare_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string control = std::string(dir_tmpl) + "/control";
  Vxsim sim({"--control", control});
  ASSERT_FALSE(sim.slave().empty());
  vxsim_test::Client client(sim.slave());
  // Puts a new weight on the scale and returns once the program has logged it. A failed ASSERT in
  // here leaves only the lambda; the test itself goes on.
  const auto load = [&](const std::string& weight) {
    std::ofstream(control) << "weight " << weight << "\n";
    ASSERT_EQ(kill(sim.pid(), SIGUSR1), 0);
    std::string line;
    do {
      line = read_line(sim.err(), 2000);
    } while (!line.empty() && line.rfind("vxsim: control weight", 0) != 0);
    ASSERT_FALSE(line.empty()) << weight;
  };
  // 0x3B: stable and gross; 0x3D: stable and tare; 0x3A: stable, gross and zero.
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  ;   +12.50 kg\r\n");
  client.exchange("D01KT\r\n");
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  =    +0.00 kg\r\n");
  load("  +13.75 kg");
  // The tare took the 12.50 then on the scale: 13.75 - 12.50 = 1.25 net.
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  =    +1.25 kg\r\n");
  client.exchange("D01KZ\r\n");
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  :   +00.00 kg\r\n");
  load("  +13.75 kg");
  // The null dropped the tare, so the full 13.75 is read. The status stays ':' as the null left
  // it, since the control file changed only the weight.
  EXPECT_EQ(client.exchange("D01KW\r\n"), "D01KW  :   +13.75 kg\r\n");
  unlink(control.c_str());
  rmdir(dir_tmpl);
}

TEST(SimProgram, RateAnswersOnlyAtThatRate) {
  Vxsim sim({"--rate", "19200"});
  ASSERT_FALSE(sim.slave().empty());
  vxsim_test::Client client(sim.slave());
  ASSERT_TRUE(client.set_rate(B9600));
  EXPECT_EQ(client.exchange("D01KW\r\n", 300), "");
  ASSERT_TRUE(client.set_rate(B19200));
  // 22 bytes are a whole weight reply: 5 of echoed command, 2 spaces, status, space, 11 of weight,
  // CR and LF.
  EXPECT_EQ(client.exchange("D01KW\r\n").size(), 22u);
  // The log shows what arrived: garbage first, then the frame.
  const std::string garbled = read_line(sim.err(), 2000);
  EXPECT_EQ(garbled.rfind("vxsim: frame ", 0), 0u) << garbled;
  EXPECT_EQ(garbled.find("D01KW"), std::string::npos) << garbled;
}

// Exit code and the start of stderr (or stdout for 0) for arguments that end vxsim at once.
struct EndCase {
  const char* name;
  std::vector<std::string> args;
  // Also picks the stream that is captured: stdout for 0, stderr for any other code.
  int code;
  std::string says;
};

void PrintTo(const EndCase& c, std::ostream* os) {
  *os << c.name;
}

class EndTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndTest, ExitsWith) {
  const EndCase& c = GetParam();
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipes[1], c.code == 0 ? 1 : 2);
    std::vector<char*> argv{const_cast<char*>("vxsim")};
    // The pointers borrow from the parameter's strings, which outlive the exec; execv does not
    // write to them, hence the cast.
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(VXSIM_PATH, argv.data());
    _exit(127);
  }
  close(pipes[1]);
  std::string text;
  char buf[4096];
  // Read to the end before waiting: a child blocked on a full pipe would never exit, and waitpid
  // would hang with it.
  for (ssize_t n; (n = read(pipes[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(pipes[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // A failed exec gives 127, which matches none of the cases.
  EXPECT_EQ(WEXITSTATUS(status), c.code);
  EXPECT_EQ(text.rfind(c.says, 0), 0u) << text;
  if (c.code == 0) {
    // Every option the parser takes is in the help.
    for (const char* opt : {"--link", "--address", "--rate", "--pace", "--status", "--weight",
                            "--log", "--log-rate", "--control"}) {
      EXPECT_NE(text.find(opt), std::string::npos) << opt;
    }
  }
}

// The refused values lie just outside their ranges: 12 characters for 11, rate 0, and 0x100, one
// past the largest byte. no_value ends the command line where the option's value should follow.
INSTANTIATE_TEST_SUITE_P(
    SimProgram, EndTest,
    ::testing::Values(
        EndCase{"help", {"--help"}, 0, "usage: vxsim [options]\nA weighing indicator"},
        EndCase{"weight_too_long",
                {"--weight", "+00012345 kg"},
                2,
                "vxsim: --weight \"+00012345 kg\" has 12 characters; the reply holds 11"},
        EndCase{"rate_zero", {"--rate", "0"}, 2, "vxsim: bad option --rate 0"},
        EndCase{"status_too_big", {"--status", "0x100"}, 2, "vxsim: bad option --status"},
        EndCase{"no_value", {"--link"}, 2, "usage: vxsim"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
