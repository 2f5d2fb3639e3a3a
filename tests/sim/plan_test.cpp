// The simulator's two additions for the fault table's Win32 run: a USB-serial adapter's burst
// delivery, and plan mode, in which the vxsim program is driven through a plan file and
// answers with its state file.
#include "plan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "indicator_sim.h"
#include "sim_client.h"

namespace {

using vxsim_test::Burst;

// The fault is built from its text form but its payload is then swapped, so the parser and the
// burst timing are both checked with one reply.
TEST(SimBursts, ReplyComesInAdapterTicks) {
  vxsim::IndicatorSim sim;
  vxsim_test::Client client(sim.slave_path());
  ASSERT_TRUE(client.ok());
  const std::string reply(50, 'x');
  auto fault = vxsim::parse_fault("bytes=" + std::string(100, '7') +
                                  " burst=16 burst_bytes=15 jitter=2 seed=3");
  ASSERT_TRUE(fault);
  // Two hex digits make one byte: a hundred 7s give fifty bytes of 0x77.
  EXPECT_EQ(fault->bytes, std::string(50, '\x77'));
  fault->bytes = reply;
  sim.set_fault("KW", *fault);
  ASSERT_TRUE(client.send("D01KW\r\n"));
  // A gap of 8 ms lies below the shortest tick of 14 ms, so each tick starts a burst of its own,
  // and 300 ms of silence ends the read.
  const std::vector<Burst> b = client.bursts(300, 8);
  std::string all;
  for (const Burst& burst : b) all += burst.bytes;
  EXPECT_EQ(all, reply);
  // A short first burst, then 15 bytes a tick; the ticks 14 to 18 ms apart (a loaded machine
  // may stretch a gap, never close it to nothing).
  ASSERT_GE(b.size(), 4u);
  // With 50 bytes, a first burst of 5 to 15 leaves 35 to 45, which is three more bursts; a first
  // burst of 1 to 4 leaves 46 to 49, which is four more.
  ASSERT_LE(b.size(), 5u);
  EXPECT_LE(b[0].bytes.size(), 15u);
  // The last burst is left out because it carries only the remainder, such as 2 bytes after 3 + 15
  // + 15 + 15.
  for (std::size_t i = 1; i + 1 < b.size(); ++i) EXPECT_EQ(b[i].bytes.size(), 15u) << i;
  for (std::size_t i = 1; i < b.size(); ++i) {
    EXPECT_GT(b[i].first_ms - b[i - 1].first_ms, 12.0) << i;
    EXPECT_LT(b[i].first_ms - b[i - 1].first_ms, 40.0) << i;
  }
}

// A file that cannot be opened gives an empty string, which lets state_after poll before the state
// file exists.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The state file once it answers plan `seq`, or "" after five seconds.
std::string state_after(const std::string& dir, const std::string& seq) {
  for (int i = 0; i < 500; ++i) {
    const std::string s = slurp(dir + "/state");
    // The newline belongs to the match, so waiting for plan 1 does not accept an answer to plan
    // 10.
    if (s.rfind("seq " + seq + "\n", 0) == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// The inner scope closes and flushes the stream before the rename. The rename replaces the plan in
// one step, so a reader finds either the old plan or the whole new one.
void plan(const std::string& dir, const std::string& seq, const std::string& directives) {
  {
    std::ofstream out(dir + "/plan.tmp", std::ios::binary);
    out << "seq " << seq << "\n" << directives;
  }
  std::rename((dir + "/plan.tmp").c_str(), (dir + "/plan").c_str());
}

// readlink writes no terminating null, so the string is built from the returned length. A missing
// link gives "", which the start-up wait relies on.
std::string target(const std::string& link) {
  char buf[256];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(SimPlan, PlanSetsFaultsReportsFramesAndReplacesTheLine) {
  char tmpl[] = "/tmp/vxsim_plan_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string link = dir + "/com";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(VXSIM_PATH, "vxsim", "--link", link.c_str(), "--plan", dir.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }

  for (int i = 0; i < 500 && target(link).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  plan(dir, "1", "status 0x2A\nweight 12.5\nfault KB reply=0\n");
  std::string s = state_after(dir, "1");
  EXPECT_EQ(s.rfind("seq 1\nplan ok\nhung_up 0\nbatching ", 0), 0u) << s;
  EXPECT_NE(s.find("\nsystem "), std::string::npos) << s;
  {
    vxsim_test::Client client(link);
    ASSERT_TRUE(client.ok());
    // 0x2A is the character *, and the weight 12.5 is padded on the right to 11 characters.
    EXPECT_EQ(client.exchange("D01KW\r\n"), std::string("D01KW  \x2A 12.5       \r\n"));
    EXPECT_EQ(client.exchange("D01KB\r\n", 200), "") << "the fault holds for one frame";
    EXPECT_EQ(client.exchange("D01KB\r\n"), "D01KB\r\n");
  }
  // A plan without directives changes nothing but asks for a new state file, which now lists the
  // frames in hex: 44 30 31 4b 57 0d 0a is D01KW with CR LF. The KB frame left unanswered is
  // listed too.
  plan(dir, "2", "");
  s = state_after(dir, "2");
  EXPECT_NE(s.find("frame 4430314b570d0a\nframe 4430314b420d0a\nframe 4430314b420d0a\n"),
            std::string::npos)
      << s;

  plan(dir, "3", "gone\n");
  EXPECT_EQ(state_after(dir, "3"), "seq 3\nplan ok\ngone\n");
  plan(dir, "4", "status 0x2A\n");
  EXPECT_EQ(state_after(dir, "4"), "seq 4\nplan failed\ngone\n") << "no line to set";
  // The refused fault fails the plan as a whole, yet the fresh line made before it stays in place.
  plan(dir, "5", "fresh\nclear-frames\nfault KW colour=3\n");
  s = state_after(dir, "5");
  EXPECT_EQ(s.rfind("seq 5\nplan failed\nhung_up 0\n", 0), 0u) << s;
  EXPECT_EQ(s.find("frame"), std::string::npos) << "a fresh line has heard nothing";
  EXPECT_EQ(target(link).rfind("/dev/pts/", 0), 0u) << "a fresh line is linked";

  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A normal exit with 0 shows that vxsim handled SIGTERM; death by the signal itself would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const char* f : {"/plan", "/state", "/com"}) unlink((dir + f).c_str());
  rmdir(dir.c_str());
}

}  // namespace
