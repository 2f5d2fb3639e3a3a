// Recovery of a lost line in the typed layer, on a port whose far end the test takes away and
// brings back: the loss is told once, nothing is tried before the backoff has passed, each
// failed attempt doubles the wait up to its bound, a working exchange tells the recovery once
// and starts the backoff again; with recovery off, a lost line is never opened behind the
// caller's back.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection/result_codes.h"
#include "indicator/indicator.h"

namespace {

namespace ind = vx::indicator;
using vx::serial::LossCause;

// A device server's line as the layer sees it: while up it opens and answers every frame
// with one weight reply; taken down, the connection held closes and new ones are refused.
class FarEnd final : public vx::serial::Port {
 public:
  bool up = true;
  bool drop_after_open = false;  // up, but the first frame after an open finds it closed
  int opens = 0;

  std::int32_t open(const char*, std::int32_t) override {
    ++opens;
    m_loss = {};
    if (!up) {
      m_open = {vx::serial::OpenCause::kNoDevice, ECONNREFUSED, 0};
      return -1;
    }
    m_open = {};
    m_held = true;
    m_fresh = true;
    return 0;
  }
  void close() override {
    m_held = false;
    m_loss = {};
  }
  bool write(const std::uint8_t*, std::int32_t) override {
    const bool drop = drop_after_open && m_fresh;
    m_fresh = false;
    if (!m_held || m_loss.lost()) return false;  // lost stays lost until closed
    if (!up || drop) {
      m_loss.cause = LossCause::kClosed;
      m_loss.os_code = EPIPE;
      return false;
    }
    return true;
  }
  std::int32_t read(std::uint8_t* buf, std::int32_t n) override {
    static const char kReply[] = "D01KW  ;   +12.50 kg\r\n";
    const std::int32_t len = static_cast<std::int32_t>(sizeof kReply - 1);
    if (!m_held || n < len) return -1;
    std::memcpy(buf, kReply, len);
    return len;
  }
  vx::serial::OpenReport last_open() const override { return m_open; }
  vx::serial::LossReport last_loss() const override { return m_loss; }

 private:
  bool m_held = false;
  bool m_fresh = false;
  vx::serial::OpenReport m_open;
  vx::serial::LossReport m_loss;
};

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    indicator.attach_port(&far);
    ASSERT_EQ(indicator.open(vx::serial::resolve_name("tcp://ds:4001"), 9600, 1), vx::kOk);
    ASSERT_EQ(indicator.read_weight(nullptr), vx::kOk) << indicator.describe();
  }
  void recover(int first_ms, int max_ms) { indicator.set_recovery({true, first_ms, max_ms}); }
  // Waits until the next attempt is due.
  void wait_for_attempt() {
    std::this_thread::sleep_for(std::chrono::milliseconds(indicator.retry_in_ms() + 2));
  }

  FarEnd far;
  ind::Indicator indicator;
  const std::string line = "the line to the indicator at address 1 on tcp://ds:4001";
  const std::string cause = "(the device server closed the connection)";
};

TEST_F(Recovery, ALostLineComesBackWithinItsBackoff) {
  recover(20, 80);
  far.up = false;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kWriteFailed);
  EXPECT_EQ(indicator.describe().rfind("-3: " + line +
                                           " was lost at UpdateWeightStr: the device "
                                           "server closed the connection",
                                       0),
            0u)
      << indicator.describe();
  std::vector<ind::LineNote> notes = indicator.take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, ind::LineNote::Kind::kLost);
  EXPECT_EQ(notes[0].words, line + " was lost " + cause + "; opening it again in 0.0 s");
  EXPECT_TRUE(indicator.line_away());

  // Before the backoff has passed nothing is tried, and the words say when it will be.
  const int opens = far.opens;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kPortFailed);
  EXPECT_EQ(far.opens, opens);
  EXPECT_EQ(
      indicator.describe().rfind("-1: " + line + " is lost " + cause + "; trying again in ", 0), 0u)
      << indicator.describe();

  // Each failed attempt doubles the wait, up to its bound; none is told as a new loss.
  for (const long want : {40L, 80L, 80L}) {
    wait_for_attempt();
    EXPECT_EQ(indicator.read_weight(nullptr), vx::kPortFailed);
    EXPECT_EQ(far.opens, opens + 1) << "one attempt per backoff";
    const long left = indicator.retry_in_ms();
    EXPECT_LE(left, want);
    EXPECT_GT(left, want - 15) << "the wait after a failed attempt of the " << want << " ms step";
    EXPECT_NE(indicator.describe().find("; the last attempt to open it again: cannot open "
                                        "tcp://ds:4001: connection refused"),
              std::string::npos)
        << indicator.describe();
    far.opens = opens;
  }
  EXPECT_TRUE(indicator.take_notes().empty());

  // Back: the next attempt opens, the exchange works, the recovery is told once.
  far.up = true;
  wait_for_attempt();
  ind::Reading reading;
  ASSERT_EQ(indicator.read_weight(&reading), vx::kOk) << indicator.describe();
  EXPECT_TRUE(reading.parsed);
  EXPECT_FALSE(indicator.line_away());
  notes = indicator.take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, ind::LineNote::Kind::kRecovered);
  EXPECT_GT(notes[0].seconds, 0.1);
  EXPECT_EQ(notes[0].words.rfind(line + " was lost " + cause + "; connected again after ", 0), 0u)
      << notes[0].words;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kOk);
  EXPECT_TRUE(indicator.take_notes().empty());

  // The backoff started again: the next loss waits the first step.
  far.up = false;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kWriteFailed);
  EXPECT_LE(indicator.retry_in_ms(), 20);
  EXPECT_EQ(indicator.take_notes().size(), 1u);
}

// A line that opens but is lost again at once never came back: no note of it, and the wait
// goes on growing.
TEST_F(Recovery, ALineLostAgainAtOnceIsNoRecovery) {
  recover(20, 1000);
  far.up = false;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kWriteFailed);
  far.up = true;
  far.drop_after_open = true;
  for (const long want : {40L, 80L}) {
    wait_for_attempt();
    EXPECT_EQ(indicator.read_weight(nullptr), vx::kWriteFailed);
    EXPECT_TRUE(indicator.line_away());
    EXPECT_GT(indicator.retry_in_ms(), want - 15);
  }
  const std::vector<ind::LineNote> notes = indicator.take_notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].kind, ind::LineNote::Kind::kLost);
}

TEST_F(Recovery, OffALostLineStaysLostAndTheCallerOpensIt) {
  far.up = false;
  const int opens = far.opens;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(indicator.read_weight(nullptr), vx::kWriteFailed);
  EXPECT_EQ(far.opens, opens);
  EXPECT_FALSE(indicator.line_away());
  EXPECT_TRUE(indicator.take_notes().empty());
  EXPECT_NE(indicator.describe().find("then open it again"), std::string::npos);

  // An open by the caller, and a close, end a recovery in progress too.
  recover(20, 80);
  far.up = true;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kWriteFailed) << "the port still holds the loss";
  far.up = false;
  EXPECT_EQ(indicator.read_weight(nullptr), vx::kPortFailed);
  indicator.close();
  EXPECT_FALSE(indicator.line_away());
}

}  // namespace
