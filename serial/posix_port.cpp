// POSIX backend: port number n is the device in VX_COM<n>, else /dev/ttyS<n-1>.
// Time-outs are kept here to the millisecond with poll() and a monotonic clock; the tty's own
// VMIN/VTIME count in tenths of a second, too coarse for a 20 ms gap.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "serial/port.h"
#include "serial/posix_line.h"
#include "serial/posix_wait.h"

// <asm/termbits.h> and <termios.h> clash; the few libc termios calls are declared here.
extern "C" {
int tcflush(int fd, int queue_selector);
}

namespace vx::serial {

namespace {

constexpr int kNoFd = -1;

constexpr long long kNsPerMs = 1000000;

speed_t speed_constant(std::int32_t rate) {
  switch (rate) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return 0;
  }
}

// A read or write error that means the device itself went away (a USB adapter unplugged, a
// pty whose other end closed), not a fault of one transfer.
bool device_gone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV;
}

// Bytes already in the driver, asked without waiting.
bool input_waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (p.revents & POLLIN) != 0;
}

class TtyDriver final : public LineDriver {
 public:
  explicit TtyDriver(int fd) : m_fd(fd) {}
  bool get(termios2& tio) override { return ioctl(m_fd, TCGETS2, &tio) == 0; }
  bool set(const termios2& tio) override { return ioctl(m_fd, TCSETS2, &tio) == 0; }

 private:
  int m_fd;
};

}  // namespace

int wait_fd(int fd, short events, long long until_ns, short* revents) {
  for (;;) {
    const long long left = until_ns - monotonic_ns();
    if (left <= 0) return 0;
    const timespec ts{static_cast<time_t>(left / 1000000000LL),
                      static_cast<long>(left % 1000000000LL)};
    pollfd p{fd, events, 0};
    const int ready = ::ppoll(&p, 1, &ts, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (revents != nullptr) *revents = p.revents;
    return ready < 0 ? -1 : ready;
  }
}

OpenCause open_cause_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:  // a node with nothing behind it: an unplugged adapter, a ttyS with no UART
    case ENODEV:
    case EIO:
      return OpenCause::kNoDevice;
    case EACCES:
    case EPERM:
    case EROFS:  // a device on a read-only mount: no opening it for writing
      return OpenCause::kDenied;
    case EBUSY:  // another opener set TIOCEXCL
    case EWOULDBLOCK:
      return OpenCause::kHeld;
    case EISDIR:
    case ENOTTY:  // TIOCEXCL on what is no terminal
    case EINVAL:
      return OpenCause::kNotSerial;
    default:
      return OpenCause::kOther;
  }
}

bool configure_line(LineDriver& driver, std::int32_t rate) {
  termios2 tio{};
  if (!driver.get(tio)) return false;
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (rate > 0) {
    const speed_t constant = speed_constant(rate);
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    if (constant != 0) {
      tio.c_cflag |= constant | (constant << IBSHIFT);
    } else {
      tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    }
    tio.c_ispeed = tio.c_ospeed = static_cast<speed_t>(rate);
  }
  if (!driver.set(tio) && rate > 0) {
    // The driver refused the rate: keep the line raw at the rate it had.
    termios2 keep{};
    if (driver.get(keep)) {
      tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT))) |
                    (keep.c_cflag & (CBAUD | (CBAUD << IBSHIFT)));
      tio.c_ispeed = keep.c_ispeed;
      tio.c_ospeed = keep.c_ospeed;
      (void)driver.set(tio);
    }
  }
  return true;
}

bool device_for_port(std::int32_t nCom, char* path, std::size_t cap, bool* from_variable) {
  char var[32];
  std::snprintf(var, sizeof var, "%s%d", kPortVariable, static_cast<int>(nCom));
  const char* mapped = std::getenv(var);
  const bool set = mapped != nullptr && *mapped != '\0';
  if (from_variable != nullptr) *from_variable = set;
  if (set) return std::snprintf(path, cap, "%s", mapped) < static_cast<int>(cap);
  if (nCom < 1) return false;
  return std::snprintf(path, cap, "/dev/ttyS%d", static_cast<int>(nCom) - 1) <
         static_cast<int>(cap);
}

SystemPort::~SystemPort() {
  close();
}

std::int32_t SystemPort::fail_open(OpenCause cause, int os_code) {
  m_lastOpen = {cause, os_code, 0};
  return -1;
}

void SystemPort::lose(int os_code, std::int32_t after_bytes) {
  m_loss.cause = LossCause::kGone;
  m_loss.os_code = os_code;
  m_loss.after_bytes = after_bytes;
}

std::int32_t SystemPort::open(const char* device, std::int32_t rate) {
  close();
  m_lastOpen = {};
  m_loss = {};
  const int fd = ::open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail_open(open_cause_of(errno), errno);
  // Exclusive: the advisory lock stops every other opener that takes it, TIOCEXCL the rest
  // (root passes TIOCEXCL, so the lock is what counts in a root process). A file that is no
  // terminal fails TIOCEXCL with ENOTTY.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::close(fd);
    return fail_open(open_cause_of(err), err);
  }
  m_hPort = fd;
  m_held = true;
  TtyDriver driver(fd);
  if (!configure_line(driver, rate)) return fail_open(OpenCause::kConfig, errno);
  if (!purge()) return fail_open(OpenCause::kConfig, errno);
  termios2 now{};
  m_lastOpen.line_rate = driver.get(now) ? static_cast<std::int32_t>(now.c_ospeed) : 0;
  return 0;
}

void SystemPort::close() {
  if (!m_held) return;
  (void)ioctl(m_hPort, TIOCNXCL);
  ::close(m_hPort);
  m_hPort = kNoFd;
  m_held = false;
  m_loss = {};
}

bool SystemPort::purge() {
  return m_held && tcflush(m_hPort, TCIOFLUSH) == 0;
}

std::int32_t SystemPort::read(std::uint8_t* buf, std::int32_t n) {
  return read_until(buf, n, nullptr);
}

std::int32_t SystemPort::read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge& judge) {
  return read_until(buf, n, judge.check != nullptr ? &judge : nullptr);
}

// The one read loop: the gap after the last byte or the total time-out ends it, and with a
// judge also the moment the bytes are whole with nothing more waiting behind them.
std::int32_t SystemPort::read_until(std::uint8_t* buf, std::int32_t n, const FrameJudge* judge) {
  if (!m_held || n < 0) return -1;
  const long long deadline = monotonic_ns() + line_budget_ms(n) * kNsPerMs;
  long long until = deadline;  // after the first byte: also no later than the gap allows
  std::int32_t got = 0;
  while (got < n) {
    short revents = 0;
    const int ready = wait_fd(m_hPort, POLLIN, until, &revents);
    if (ready < 0) return -1;
    if (ready == 0) break;  // total time-out or a gap
    // A hang-up or error ends the read; what arrived before it is a reply like any other.
    if ((revents & POLLIN) == 0) {
      lose(0, got);
      return got > 0 ? got : -1;
    }
    const ssize_t r = ::read(m_hPort, buf + got, static_cast<std::size_t>(n - got));
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (device_gone(errno)) lose(errno, got);
      return got > 0 ? got : -1;
    }
    if (r == 0) {  // the device is gone
      lose(0, got);
      return got > 0 ? got : -1;
    }
    got += static_cast<std::int32_t>(r);
    if (judge != nullptr) {
      const FrameCheck check = judge->check(judge->context, buf, got);
      if (check == FrameCheck::kWhole && !input_waiting(m_hPort)) return got;
      // More in the same burst, or no reply the judge knows: the gap judges the whole.
      if (check != FrameCheck::kMore) judge = nullptr;
    }
    const long long gap_end = monotonic_ns() + kIntervalMs * kNsPerMs;
    until = gap_end < deadline ? gap_end : deadline;
  }
  return got;
}

std::int32_t SystemPort::discard_waiting() {
  if (!m_held) return 0;
  std::int32_t dropped = 0;
  std::uint8_t scrap[64];
  for (;;) {
    const ssize_t r = ::read(m_hPort, scrap, sizeof scrap);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return dropped;  // nothing waiting (EAGAIN), or a loss the next read reports
    dropped += static_cast<std::int32_t>(r);
  }
}

bool SystemPort::write(const std::uint8_t* buf, std::int32_t n) {
  if (!m_held || n < 0) return false;
  const long long deadline = monotonic_ns() + line_budget_ms(n) * kNsPerMs;
  std::int32_t sent = 0;
  while (sent < n) {
    short revents = 0;
    const int ready = wait_fd(m_hPort, POLLOUT, deadline, &revents);
    if (ready < 0) return false;
    if (ready == 0) return false;  // not all out within the write time-out
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      lose(0, 0);
      return false;
    }
    const ssize_t w = ::write(m_hPort, buf + sent, static_cast<std::size_t>(n - sent));
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (device_gone(errno)) lose(errno, 0);
      return false;
    }
    sent += static_cast<std::int32_t>(w);
  }
  return true;
}

}  // namespace vx::serial
