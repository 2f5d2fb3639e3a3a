// The serial port behind a narrow door. The connection object talks to a Port; the system
// backend (posix_port.cpp or win32_port.cpp, one is built) talks to the operating system, and
// tests put a scripted port in its place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::serial {

// Fixed line time-outs, in milliseconds: a read or write of n bytes is bounded by
// kPerByteMs * n + kConstantMs, and once a read has its first byte a gap longer than
// kIntervalMs ends it.
constexpr int kIntervalMs = 20;
constexpr int kPerByteMs = 20;
constexpr int kConstantMs = 20;

// The bound of a read or write of n bytes, in milliseconds.
constexpr long long line_budget_ms(std::int32_t n) {
  return kPerByteMs * static_cast<long long>(n) + kConstantMs;
}

// Connecting to a device server and negotiating its line share this budget, in milliseconds.
constexpr int kOpenBudgetMs = 2000;

// What the last open found, kept at the point of failure so that a tool can say why. The
// cause is a small closed set; os_code is the system's own (errno, GetLastError) for the text.
enum class OpenCause : std::uint8_t {
  kNone,       // the open succeeded, or none was tried
  kNoDevice,   // nothing of that name
  kHeld,       // another opener holds it
  kDenied,     // no permission
  kNotSerial,  // it opens but is no serial line (a regular file, a directory)
  kConfig,     // it opened but the line settings could not be read or set
  kOther,
};

struct OpenReport {
  OpenCause cause = OpenCause::kNone;
  int os_code = 0;
  // The rate the line settings hold after a successful open, read back from the driver; 0
  // where it cannot be read. Differs from the rate asked for when the driver refused it.
  std::int32_t line_rate = 0;
};

// How a line that was open went away, kept at the point of failure until the port is closed:
// what comes back is a new line, opened again. The read that met the loss still returns the
// bytes that came before it, so a whole reply is not thrown away.
enum class LossCause : std::uint8_t {
  kNone,        // not lost
  kGone,        // the device went away: unplugged (ENXIO, EIO), a hang-up, a pty's other end
  kClosed,      // the device server closed the connection
  kReset,       // the device server reset the connection, or it broke (os_code says how)
  kServerText,  // the device server sent its own words in place of the line, and hung up
};

struct LossReport {
  LossCause cause = LossCause::kNone;
  int os_code = 0;               // the system's error, where there was one
  std::int32_t after_bytes = 0;  // bytes the failing read had received before the loss
  char text[96] = {};            // kServerText: the server's words, one line without CR LF
  bool lost() const { return cause != LossCause::kNone; }
};

// A framed read: the caller's judge of the bytes so far, which lets a read end as soon as
// they are a whole reply instead of on the gap after it. The port knows no frames; the judge
// (the connection's, over the command table) does.
enum class FrameCheck : std::uint8_t {
  kMore,   // not whole yet: read on, the gap and the time-out still bound the read
  kWhole,  // whole: the read ends here unless more bytes are already waiting
  kGap,    // not a reply the judge knows: the gap ends the read as a plain read's
};
struct FrameJudge {
  FrameCheck (*check)(const void* context, const std::uint8_t* bytes, std::int32_t n) = nullptr;
  const void* context = nullptr;
};

class Port {
 public:
  virtual ~Port() = default;

  // Opens the device exclusively and sets 8N1 at rate, the fixed time-outs and empty
  // buffers. 0 or -1. A handle obtained stays held when a later step fails; a handle already
  // held is released first.
  virtual std::int32_t open(const char* device, std::int32_t rate) = 0;
  // Releases a held handle and forgets it; a second close releases nothing.
  virtual void close() = 0;
  // Up to n bytes into buf under the read time-outs: the count received, or -1 on failure.
  virtual std::int32_t read(std::uint8_t* buf, std::int32_t n) = 0;
  // True only when all n bytes went out within the write time-out.
  virtual bool write(const std::uint8_t* buf, std::int32_t n) = 0;
  // As read, but ends once judge finds the bytes whole and no more are waiting; bytes waiting
  // after a whole reply, or a kGap, leave the rest of the read to the gap. A port that frames
  // nothing reads as read does.
  virtual std::int32_t read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge& judge) {
    (void)judge;
    return read(buf, n);
  }
  // Throws away the input waiting now, left over from an earlier reply: how many bytes, 0
  // from a port that keeps none.
  virtual std::int32_t discard_waiting() { return 0; }
  // The outcome of the last open; a backend that keeps none reports nothing.
  virtual OpenReport last_open() const { return {}; }
  // How the line held now was lost, also during its open; nothing while it is whole, and
  // nothing from a backend that keeps no record.
  virtual LossReport last_loss() const { return {}; }
};

// The environment variable that maps a port number on POSIX: VX_COM3 for port 3.
constexpr char kPortVariable[] = "VX_COM";

// The one map from a port number to the device that opens as that port: on Windows
// \\.\COM<n>; on POSIX the path (or a device server's URL) in VX_COM<n>, else
// /dev/ttyS<n-1>. False when there is none or it does not fit in cap bytes. *from_variable,
// when given, tells whether VX_COM<n> named it.
bool device_for_port(std::int32_t nCom, char* path, std::size_t cap, bool* from_variable = nullptr);

// The operating system's own port: a tty on POSIX, a COM port on Windows. A device server's
// name is the network backend's (network_port.h); serial/open.h picks between them.
class SystemPort final : public Port {
 public:
#ifdef _WIN32
  using Handle = void*;  // HANDLE
#else
  using Handle = int;  // file descriptor
#endif

  SystemPort() = default;
  ~SystemPort() override;
  SystemPort(const SystemPort&) = delete;
  SystemPort& operator=(const SystemPort&) = delete;

  std::int32_t open(const char* device, std::int32_t rate) override;
  void close() override;
  std::int32_t read(std::uint8_t* buf, std::int32_t n) override;
  bool write(const std::uint8_t* buf, std::int32_t n) override;
  std::int32_t read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge& judge) override;
  std::int32_t discard_waiting() override;
  OpenReport last_open() const override {
    return m_lastOpen;
  }
  LossReport last_loss() const override {
    return m_loss;
  }

 private:
  bool purge();  // discards pending input and output in both directions
  std::int32_t read_until(std::uint8_t* buf, std::int32_t n, const FrameJudge* judge);
  std::int32_t fail_open(OpenCause cause, int os_code);
  void lose(int os_code, std::int32_t after_bytes);  // the device went away

  Handle m_hPort{};     // null/0 until an open obtained a handle
  bool m_held = false;  // a handle is held and may be used
  OpenReport m_lastOpen;
  LossReport m_loss;
};

}  // namespace vx::serial
