// The client side of the simulator's pty, opened as the serial backend would open a port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace vxsim_test {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct Burst {
  std::string bytes;
  double first_ms = 0;  // from the start of the read
  double last_ms = 0;
};

class Client {
 public:
  explicit Client(const std::string& path, bool raw = true) {
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && raw) {
      termios tio{};
      tcgetattr(fd_, &tio);
      cfmakeraw(&tio);
      tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int fd() const { return fd_; }

  // The line rate, as a serial backend sets it: a pty keeps it for the master to read.
  bool set_rate(speed_t speed) {
    termios tio{};
    return tcgetattr(fd_, &tio) == 0 && cfsetispeed(&tio, speed) == 0 &&
           cfsetospeed(&tio, speed) == 0 && tcsetattr(fd_, TCSANOW, &tio) == 0;
  }
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Reads until `quiet_ms` pass without a byte (counted from the start while nothing came) or
  // `max_ms` in all; a silence longer than `burst_gap_ms` between bytes starts a new burst.
  std::vector<Burst> bursts(int quiet_ms, int burst_gap_ms, int max_ms = 5000) {
    std::vector<Burst> out;
    const auto t0 = Clock::now();
    auto last = t0;
    char buf[256];
    for (;;) {
      auto now = Clock::now();
      double left = std::min(quiet_ms - ms_since(last, now), max_ms - ms_since(t0, now));
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      int rc = poll(&p, 1, static_cast<int>(left) + 1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      now = Clock::now();
      if (out.empty() || ms_since(last, now) > burst_gap_ms) {
        out.push_back({{}, ms_since(t0, now), 0});
      }
      out.back().bytes.append(buf, static_cast<std::size_t>(n));
      out.back().last_ms = ms_since(t0, now);
      last = now;
    }
    return out;
  }

  // Everything that arrives until `quiet_ms` of silence.
  std::string read_all(int quiet_ms = 250) {
    std::string all;
    for (const auto& b : bursts(quiet_ms, 1 << 30)) all += b.bytes;
    return all;
  }

  std::string exchange(const std::string& frame, int quiet_ms = 250) {
    if (!send(frame)) return "<send failed>";
    return read_all(quiet_ms);
  }

 private:
  int fd_ = -1;
};

}  // namespace vxsim_test
