// A watch on a line that goes away and comes back at the same path, as a replugged adapter
// does: the loss and the recovery are told once each in every format, the polls in between
// come no faster than the interval, and the first good reading comes within the backoff's
// bound once the line is there again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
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

}  // namespace
