// The POSIX port on a real pseudo-terminal: naming, exclusive open, the read time-outs and a
// device that goes away. Timing checks keep generous margins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "connection/result_codes.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// A pty whose slave is published as COM<n> through VX_COM<n>; the test plays the far end on
// the master.
class Pty {
 public:
  explicit Pty(int com) : com_(com) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    grantpt(master_);
    unlockpt(master_);
    slave_ = ptsname(master_);
    setenv(("VX_COM" + std::to_string(com)).c_str(), slave_.c_str(), 1);
  }
  ~Pty() {
    hang_up();
    unsetenv(("VX_COM" + std::to_string(com_)).c_str());
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // What the port wrote, waiting up to timeout_ms for `want` bytes.
  std::string received(std::size_t want, int timeout_ms = 1000) {
    std::string out;
    const auto start = Clock::now();
    while (out.size() < want && ms_since(start) < timeout_ms) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
        char buf[256];
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      }
    }
    return out;
  }
  void hang_up() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  int com() const { return com_; }

 private:
  int com_;
  int master_ = -1;
  std::string slave_;
};

const std::string kWeight = "D01KW  ;  +0001234 kg\n";  // 22 bytes

TEST(Port, ExchangeOnAPty) {
  Pty pty(41);
  CVX vx;
  ASSERT_EQ(vx.Open(41, 9600), vx::kOk);
  std::thread indicator([&] {
    EXPECT_EQ(pty.received(7), crlf("D01KW"));
    pty.send(kWeight);
  });
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kOk);
  indicator.join();
  EXPECT_EQ(weight_str(vx), kWeight);
}

TEST(Port, OpenDiscardsPendingInput) {
  Pty pty(42);
  pty.send("stale bytes");
  CVX vx;
  ASSERT_EQ(vx.Open(42, 115200), vx::kOk);
  EXPECT_EQ(vx.KeyNull(), vx::kBadReply);
}

TEST(Port, NoSuchDevice) {
  setenv("VX_COM43", "/nonexistent/tty", 1);
  CVX vx;
  EXPECT_EQ(vx.Open(43, 9600), vx::kPortFailed);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kWriteFailed);
  EXPECT_EQ(vx.Close(), vx::kOk);
  unsetenv("VX_COM43");
  const vx::Long not_ports[] = {0, -3};
  for (vx::Long n : not_ports) EXPECT_EQ(vx.Open(n, 9600), vx::kPortFailed);
}

TEST(Port, ExclusiveOpen) {
  Pty pty(44);
  CVX first;
  CVX second;
  ASSERT_EQ(first.Open(44, 9600), vx::kOk);
  EXPECT_EQ(second.Open(44, 9600), vx::kPortFailed);
  std::thread indicator([&] {
    pty.received(7);
    pty.send("ok");
  });
  EXPECT_EQ(first.KeyNull(), vx::kOk);
  indicator.join();
  first.Close();
  EXPECT_EQ(second.Open(44, 9600), vx::kOk);
}

TEST(Port, ReleasedOnReopenCloseAndDestruction) {
  Pty a(45);
  Pty b(46);
  CVX other;
  {
    CVX vx;
    ASSERT_EQ(vx.Open(45, 9600), vx::kOk);
    ASSERT_EQ(vx.Open(46, 9600), vx::kOk);  // lets go of COM45 first
    EXPECT_EQ(other.Open(45, 9600), vx::kOk);
    other.Close();
    EXPECT_EQ(vx.Close(), vx::kOk);
    EXPECT_EQ(vx.Close(), vx::kOk);
    EXPECT_EQ(vx.KeyTare(), vx::kWriteFailed);  // the old handle is forgotten
    ASSERT_EQ(vx.Open(46, 9600), vx::kOk);
  }  // destruction closes COM46
  EXPECT_EQ(other.Open(46, 9600), vx::kOk);
}

// A pty takes every rate (and a rate <= 0 asks for none); a driver that refuses one is played in
// line_settings_test.cpp.
TEST(Port, OddRatesOpenOnAPty) {
  Pty pty(47);
  const vx::Long rates[] = {-5, 0, 12345, 250000, 9600};
  for (vx::Long r : rates) {
    CVX vx;
    EXPECT_EQ(vx.Open(47, r), vx::kOk) << r;
  }
}

TEST(Port, ReadWithNoReplyEndsAtItsTotalBound) {
  Pty pty(48);
  CVX vx;
  ASSERT_EQ(vx.Open(48, 9600), vx::kOk);
  const auto start = Clock::now();
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kBadReply);  // read of 30: 620 ms
  const long long ms = ms_since(start);
  EXPECT_GE(ms, 600);
  EXPECT_LT(ms, 1000);
}

TEST(Port, PauseEndsTheReadAndLateBytesComeFirstNextTime) {
  Pty pty(49);
  CVX vx;
  ASSERT_EQ(vx.Open(49, 9600), vx::kOk);
  std::thread indicator([&] {
    pty.received(7);
    pty.send(kWeight.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    pty.send(kWeight.substr(10));
  });
  const auto start = Clock::now();
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kBadReply);  // cut at the pause: 10 bytes
  EXPECT_LT(ms_since(start), 300);
  indicator.join();
  // The 12 late bytes wait in the driver and lead the next reply.
  std::thread again([&] {
    pty.received(7);
    pty.send("XY");
  });
  EXPECT_EQ(vx.KeyNull(), vx::kOk);
  again.join();
  EXPECT_EQ(read_str(vx), kWeight.substr(10) + "XY");
}

TEST(Port, VanishedDeviceFailsAtOnce) {
  Pty pty(50);
  CVX vx;
  ASSERT_EQ(vx.Open(50, 9600), vx::kOk);
  pty.hang_up();
  const auto start = Clock::now();
  const vx::Result r = vx.UpdateWeightStr();
  EXPECT_TRUE(r == vx::kWriteFailed || r == vx::kBadReply) << r;
  EXPECT_LT(ms_since(start), 300);
  const clock_t cpu = clock();
  for (int i = 0; i < 5; ++i) vx.KeyNull();
  EXPECT_LT(static_cast<double>(clock() - cpu) / CLOCKS_PER_SEC, 0.5);
}

}  // namespace
