// vxd's log against what a sender puts in it: no bytes of theirs end a line or start a
// journal priority, text that is not UTF-8 is shown as bytes, and a flood of refusals costs
// one line per source and cause a minute, with the count of the rest.
#include "gateway/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace vx::gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(LogEscape, HostileText) {
  const Case cases[] = {
      {"plain", "scale1: refused", "scale1: refused"},
      {"newline then a journal priority", "x\n<0>forged", "x\\n<0>forged"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash stays unambiguous", "a\\nb", "a\\\\nb"},
      {"UTF-8 kept", "Gewicht \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80",
       "Gewicht \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 control (CSI)",
       "\xc2\x9b"
       "2J",
       "\\xc2\\x9b2J"},
      {"lone continuation byte", "a\x80z", "a\\x80z"},
      {"truncated sequence at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"invalid lead byte", "\xff\xfe", "\\xff\\xfe"},
      {"sequence broken by a newline", "\xe2\x82\n", "\\xe2\\x82\\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaped(c.in), c.out) << c.name;
}

// A log to a temporary file with a clock the test moves.
class LogTest : public ::testing::Test {
 protected:
  LogTest() : m_file(std::tmpfile()), m_log(m_file, true, [this] { return m_now; }) {}
  ~LogTest() override { std::fclose(m_file); }

  std::vector<std::string> lines() {
    std::fflush(m_file);
    std::rewind(m_file);
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, m_file)) > 0;) text.append(buf, n);
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  Clock::time_point m_now{};
  std::FILE* m_file;
  Log m_log;
};

TEST_F(LogTest, EveryLineIsEscapedWithItsOwnPriority) {
  m_log.warning("a retained request on vx/gw/a/cmd\n<0>forged");
  m_log.info(std::string("x\0y", 3));
  const std::vector<std::string> expected = {"<4>a retained request on vx/gw/a/cmd\\n<0>forged",
                                             "<6>x\\x00y"};
  EXPECT_EQ(lines(), expected);
}

TEST_F(LogTest, RefusalsAreCountedByTheMinute) {
  for (int i = 0; i < 200; ++i) {
    m_log.refusal(Level::kInfo, "a", "refused requests", "a: refused #" + std::to_string(i));
    m_now += 100ms;  // 20 s in all
  }
  // Another source and another cause each have their own minute.
  m_log.refusal(Level::kInfo, "b", "refused requests", "b: refused");
  m_log.refusal(Level::kWarning, "a", "retained requests", "a: retained\n<0>x");
  m_log.refusal(Level::kWarning, "a", "retained requests", "a: retained again");
  EXPECT_EQ(lines(), (std::vector<std::string>{"<6>a: refused #0", "<6>b: refused",
                                               "<4>a: retained\\n<0>x"}));
  // Still inside a's minute: counted.
  m_now = Clock::time_point{} + 59s;
  m_log.refusal(Level::kInfo, "a", "refused requests", "a: refused late");
  EXPECT_EQ(lines().size(), 3u);
  // The minute is over: the next line of any kind writes the counts, each once, at the level
  // of the refusals; a window without more is closed without a word.
  m_now = Clock::time_point{} + 90s;
  m_log.info("configuration reloaded");
  m_log.info("configuration reloaded");
  const std::vector<std::string> expected = {
      "<6>a: refused #0",
      "<6>b: refused",
      "<4>a: retained\\n<0>x",
      "<6>a: 200 more refusals (refused requests) in the minute after the first was logged",
      "<4>a: 1 more refusal (retained requests) in the minute after the first was logged",
      "<6>configuration reloaded",
      "<6>configuration reloaded",
  };
  EXPECT_EQ(lines(), expected);
  // A refusal after the minute is written again at once.
  m_log.refusal(Level::kInfo, "a", "refused requests", "a: refused after the minute");
  EXPECT_EQ(lines().back(), "<6>a: refused after the minute");
}

TEST_F(LogTest, RefusalsBelowTheLevelStaySilent) {
  m_log.set_level(Level::kWarning);
  m_log.refusal(Level::kInfo, "a", "refused requests", "a: refused");
  m_log.refusal(Level::kInfo, "a", "refused requests", "a: refused");
  m_now += 61s;
  m_log.warning("w");
  EXPECT_EQ(lines(), (std::vector<std::string>{"<4>w"}));
}

}  // namespace
}  // namespace vx::gateway
