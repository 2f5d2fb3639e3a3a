// The POSIX backend's line settings against a driver that refuses what a real one may refuse:
// open goes on whenever the settings can be read, the line is raw 8N1, and a refused rate leaves
// the rate the line had. A pty takes every rate, so only a played driver can refuse one.
#include <gtest/gtest.h>

#include <vector>

#include "serial/posix_line.h"

namespace {

using vx::serial::configure_line;

constexpr tcflag_t kBaud = CBAUD | (CBAUD << IBSHIFT);

// A terminal as a driver leaves it before anyone configured it: canonical, echoing, 7E1 with
// flow control, blocking reads, at 19200.
termios2 cooked_19200() {
  termios2 t{};
  t.c_iflag = ICRNL | IXON | IXANY | ISTRIP;
  t.c_oflag = OPOST;
  t.c_lflag = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
  t.c_cflag = CS7 | PARENB | CSTOPB | CRTSCTS | CREAD | B19200 | (B19200 << IBSHIFT);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  t.c_ispeed = t.c_ospeed = 19200;
  return t;
}

enum class Refuses { kNothing, kOtherRates, kRatesWithoutAConstant, kEverything, kToBeRead };

class PlayedDriver final : public vx::serial::LineDriver {
 public:
  PlayedDriver(termios2 line, Refuses refuses) : line(line), refuses(refuses) {}
  bool get(termios2& tio) override {
    if (refuses == Refuses::kToBeRead) return false;
    tio = line;
    return true;
  }
  bool set(const termios2& tio) override {
    asked.push_back(tio);
    const bool other_rate =
        tio.c_ospeed != line.c_ospeed || (tio.c_cflag & kBaud) != (line.c_cflag & kBaud);
    const bool no_constant = (tio.c_cflag & CBAUD) == BOTHER;
    if (refuses == Refuses::kEverything || (refuses == Refuses::kOtherRates && other_rate) ||
        (refuses == Refuses::kRatesWithoutAConstant && no_constant))
      return false;
    line = tio;
    return true;
  }
  termios2 line;
  Refuses refuses;
  std::vector<termios2> asked;
};

bool raw_8n1(const termios2& t) {
  return (t.c_iflag & (ICRNL | IXON | IXANY | ISTRIP)) == 0 && (t.c_oflag & OPOST) == 0 &&
         (t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0 &&
         (t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 &&
         (t.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD) && t.c_cc[VMIN] == 0 &&
         t.c_cc[VTIME] == 0;
}

struct Case {
  const char* name;
  std::int32_t rate;
  Refuses refuses;
  bool opens;          // what configure_line gives, and so whether open goes on
  bool raw;            // the line is raw 8N1 afterwards
  tcflag_t baud;       // the rate bits of c_cflag afterwards (output and input)
  speed_t speed;       // c_ispeed and c_ospeed afterwards
  std::size_t writes;  // settings written to the driver
};

constexpr tcflag_t both(tcflag_t b) {
  return b | (b << IBSHIFT);
}

const Case kCases[] = {
    {"a rate with a constant", 9600, Refuses::kNothing, true, true, both(B9600), 9600, 1},
    {"a rate without one", 12345, Refuses::kNothing, true, true, both(BOTHER), 12345, 1},
    {"no rate (0) leaves the line's", 0, Refuses::kOtherRates, true, true, both(B19200), 19200, 1},
    {"no rate (-5) leaves the line's", -5, Refuses::kOtherRates, true, true, both(B19200), 19200,
     1},
    {"a refused rate", 9600, Refuses::kOtherRates, true, true, both(B19200), 19200, 2},
    {"a refused rate without a constant", 250000, Refuses::kRatesWithoutAConstant, true, true,
     both(B19200), 19200, 2},
    {"the rate without a constant, taken", 115200, Refuses::kRatesWithoutAConstant, true, true,
     both(B115200), 115200, 1},
    // A driver that takes no settings at all leaves the line as it was; open still goes on.
    {"every write refused", 9600, Refuses::kEverything, true, false, both(B19200), 19200, 2},
    {"settings that cannot be read", 9600, Refuses::kToBeRead, false, false, both(B19200), 19200,
     0},
};

TEST(LineSettings, RefusedRatesKeepTheRateTheLineHad) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PlayedDriver driver(cooked_19200(), c.refuses);
    EXPECT_EQ(configure_line(driver, c.rate), c.opens);
    EXPECT_EQ(raw_8n1(driver.line), c.raw);
    EXPECT_EQ(driver.line.c_cflag & kBaud, c.baud);
    EXPECT_EQ(driver.line.c_ispeed, c.speed);
    EXPECT_EQ(driver.line.c_ospeed, c.speed);
    EXPECT_EQ(driver.asked.size(), c.writes);
  }
}

}  // namespace
