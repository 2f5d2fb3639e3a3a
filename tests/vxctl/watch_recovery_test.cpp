// A watch on a line that goes away and comes back at the same path, as a replugged adapter
// does: the loss and the recovery are told once each in every format, the polls in between
// come no faster than the interval, and the first good reading comes within the backoff's
// bound once the line is there again; and the programs themselves, vxsim stopped and started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/vxctl/json_reader.h"
#include "tests/vxctl/vxctl_run.h"
#include "tools/vxctl/session.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = s.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(s.substr(start, end - start));
  }
  return out;
}

std::size_t count_with(const std::vector<std::string>& lines, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

TEST(WatchRecovery, ALineThatComesBackIsReadAgain) {
  const std::string link = "/tmp/vx-watch-link-" + std::to_string(getpid());
  constexpr int kIntervalMs = 50;
  constexpr int kGoneMs = 1000;
  const struct {
    const char* format;
    const char* lost;       // the record of the loss
    const char* recovered;  // the record of the recovery
    const char* failed;     // a failed poll
  } cases[] = {
      {"text", "  line lost: the line to", "  line recovered: the line to", "  error -"},
      {"csv", ",line lost: the line to", ",line recovered: the line to", ",,,,,,,,,,,-"},
      {"ndjson", "\"event\":\"line lost\"", "\"event\":\"line recovered\"", "\"error\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto sim = std::make_unique<vxsim::IndicatorSim>();
    sim->make_link(link);
    VxctlRun r;
    std::thread watch([&] {
      r = run_vxctl({"--device", link, "watch", "--format", c.format, "--interval",
                     std::to_string(kIntervalMs)});
    });
    ASSERT_TRUE(sim->wait_frames(5, 5000));
    sim.reset();  // the pty and its link go away
    std::this_thread::sleep_for(std::chrono::milliseconds(kGoneMs));
    const Clock::time_point back = Clock::now();
    sim = std::make_unique<vxsim::IndicatorSim>();
    sim->make_link(link);
    const bool read_again = sim->wait_frames(1, 8000);
    const double back_s = std::chrono::duration<double>(Clock::now() - back).count();
    ASSERT_TRUE(sim->wait_frames(4, 5000));
    vxctl::request_stop();
    watch.join();

    EXPECT_TRUE(read_again);
    // The backoff's bound is 5 s; at this point of it, under 2 s. Room for a loaded machine.
    EXPECT_LT(back_s, 5.0 + 1.5) << "the line is tried again within the backoff";
    EXPECT_EQ(r.code, vxctl::kExitGaps) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    EXPECT_EQ(count_with(lines, c.lost), 1u) << r.out;
    EXPECT_EQ(count_with(lines, c.recovered), 1u) << r.out;
    const std::size_t failed = count_with(lines, c.failed);
    EXPECT_GE(failed, 1u) << r.out;
    // One line per interval at most while the line is gone, with the loss and recovery notes.
    EXPECT_LE(failed, static_cast<std::size_t>((kGoneMs + back_s * 1000) / kIntervalMs) + 2)
        << r.out;
    // In order: readings, the loss, the failed polls, the recovery, readings again.
    std::size_t lost_at = 0, recovered_at = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(c.lost) != std::string::npos) lost_at = i;
      if (lines[i].find(c.recovered) != std::string::npos) recovered_at = i;
    }
    EXPECT_GT(lost_at, 0u);
    EXPECT_LT(lost_at + 1, recovered_at);
    EXPECT_LT(recovered_at + 1, lines.size());
    EXPECT_NE(r.err.find("the line was lost 1 time; "), std::string::npos) << r.err;
    if (std::string(c.format) == "ndjson") {
      const auto j = testjson::parse(lines[recovered_at]);
      EXPECT_GE(j["seconds"].number, kGoneMs / 1000.0 - 0.1);
      EXPECT_EQ(j["note"].string.rfind("the line to the indicator at address 1 on " + link +
                                           " was lost (the device went away",
                                       0),
                0u)
          << j["note"].string;
      EXPECT_EQ(testjson::parse(lines[recovered_at + 1])["result"].integer(), 0);
    }
  }
}

// The programs themselves: vxsim stopped by its pid and started again at the same link, under a
// running vxctl watch. SIGTERM, so that it takes its link along: a link left to a pty number
// that another test's simulator takes next would lead the watch there.
pid_t start(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string file_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Waits up to ms until what(file) holds.
bool wait_for(const std::string& path, const std::function<bool(const std::string&)>& what,
              int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (what(file_text(path))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(WatchRecovery, TheSimulatorStoppedAndStartedAgainAtItsLink) {
  const std::string dir = "/tmp/vx-watch-kill-" + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  const std::string link = dir + "/ttyVX";
  const std::string records = dir + "/watch.ndjson";
  pid_t sim = start({VXSIM_PROGRAM, "--link", link}, dir + "/sim1.out");
  ASSERT_TRUE(wait_for(
      dir + "/sim1.out", [](const std::string& s) { return !s.empty(); }, 5000));
  const pid_t watch =
      start({VXCTL_PROGRAM, "--device", link, "watch", "--format", "ndjson", "--interval", "100"},
            records);
  const auto readings = [](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = s.find("\"result\":0", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_TRUE(wait_for(
      records, [&](const std::string& s) { return readings(s) >= 3; }, 5000));
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sim = start({VXSIM_PROGRAM, "--link", link}, dir + "/sim2.out");
  const bool back = wait_for(
      records,
      [](const std::string& s) {
        return s.find("\"event\":\"line recovered\"") != std::string::npos;
      },
      8000);
  const std::size_t before_stop = readings(file_text(records));
  EXPECT_TRUE(wait_for(
      records, [&](const std::string& s) { return readings(s) > before_stop; }, 3000));
  kill(watch, SIGTERM);
  int status = 0;
  waitpid(watch, &status, 0);
  kill(sim, SIGTERM);
  waitpid(sim, nullptr, 0);

  EXPECT_TRUE(back);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == vxctl::kExitGaps) << status;
  const std::vector<std::string> lines = lines_of(file_text(records));
  EXPECT_EQ(count_with(lines, "\"event\":\"line lost\""), 1u) << file_text(records);
  EXPECT_EQ(count_with(lines, "\"event\":\"line recovered\""), 1u) << file_text(records);
  for (const char* f : {"/watch.ndjson", "/sim1.out", "/sim2.out"}) unlink((dir + f).c_str());
  unlink(link.c_str());
  rmdir(dir.c_str());
}

}  // namespace
