// Win32 backend: the port opened as a file, the line settings and the five time-outs the
// platform enforces itself. A plain read is the driver's under the gap time-outs; a framed
// read waits piece by piece and puts them back.
#include <windows.h>

#include <cstdio>

#include "serial/port.h"

namespace vx::serial {

bool device_for_port(std::int32_t nCom, char* path, std::size_t cap, bool* from_variable) {
  // The device namespace serves every port number; a bare "COM10" does not open. Nothing in
  // the environment maps a port here.
  if (from_variable != nullptr) *from_variable = false;
  return std::snprintf(path, cap, "\\\\.\\COM%d", static_cast<int>(nCom)) < static_cast<int>(cap);
}

SystemPort::~SystemPort() {
  close();
}

namespace {

// GetLastError of a failed CreateFile to its cause. A port held by another program answers
// access denied: an exclusive open is the only kind a COM port has.
OpenCause cause_of(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_NAME:
      return OpenCause::kNoDevice;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return OpenCause::kHeld;
    default:
      return OpenCause::kOther;
  }
}

// 8N1 and nothing else: no flow control, no parity check, no byte replaced or dropped. A
// previous user of the port may have left any of these on, and a status byte of 0x11 or 0x13
// must not be taken for XON or XOFF.
void raw_8n1(DCB& dcb) {
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fAbortOnError = FALSE;
}

// The gap read's time-outs, which open sets and read relies on.
COMMTIMEOUTS gap_timeouts() {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = kIntervalMs;
  t.ReadTotalTimeoutMultiplier = kPerByteMs;
  t.ReadTotalTimeoutConstant = kConstantMs;
  t.WriteTotalTimeoutMultiplier = kPerByteMs;
  t.WriteTotalTimeoutConstant = kConstantMs;
  return t;
}

// A read of one byte under these returns with it as soon as it is there, or with none after
// ms: a wait for the next byte that Windows and Wine both honour. (The drivers' "return at
// the first byte" setting, MAXDWORD twice, is one that Wine reads as a plain total time-out.)
COMMTIMEOUTS wait_timeouts(DWORD ms) {
  COMMTIMEOUTS t = gap_timeouts();
  t.ReadIntervalTimeout = 0;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = ms;
  return t;
}

// Only what is waiting, at once: the one setting both take alike.
COMMTIMEOUTS waiting_timeouts() {
  COMMTIMEOUTS t = gap_timeouts();
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = 0;
  return t;
}

// The tick count steps by 15.6 ms on Windows, coarser than the gap it would time.
long long now_ms() {
  LARGE_INTEGER f{}, c{};
  (void)QueryPerformanceFrequency(&f);
  (void)QueryPerformanceCounter(&c);
  return c.QuadPart / (f.QuadPart / 1000);
}

}  // namespace

std::int32_t SystemPort::fail_open(OpenCause cause, int os_code) {
  m_lastOpen = {cause, os_code, 0};
  return -1;
}

// A read or write that fails outright, not by its time-out: the device is gone (an adapter
// unplugged answers with an error to every call after).
void SystemPort::lose(int os_code, std::int32_t after_bytes) {
  m_loss.cause = LossCause::kGone;
  m_loss.os_code = os_code;
  m_loss.after_bytes = after_bytes;
}

std::int32_t SystemPort::open(const char* device, std::int32_t rate) {
  close();
  m_lastOpen = {};
  m_loss = {};
  HANDLE h = CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  m_hPort = h;
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return fail_open(cause_of(err), static_cast<int>(err));
  }
  m_held = true;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // A file or a pipe opens as well but has no line state.
  if (!GetCommState(h, &dcb)) {
    return fail_open(OpenCause::kNotSerial, static_cast<int>(GetLastError()));
  }
  const DWORD had = dcb.BaudRate;
  raw_8n1(dcb);
  dcb.BaudRate = static_cast<DWORD>(rate);
  if (!SetCommState(h, &dcb)) {
    // The driver refused the rate: keep the line raw at the rate it had.
    dcb.BaudRate = had;
    (void)SetCommState(h, &dcb);
  }

  COMMTIMEOUTS t = gap_timeouts();
  if (!SetCommTimeouts(h, &t) || !purge()) {
    return fail_open(OpenCause::kConfig, static_cast<int>(GetLastError()));
  }
  DCB now{};
  now.DCBlength = sizeof now;
  m_lastOpen.line_rate = GetCommState(h, &now) ? static_cast<std::int32_t>(now.BaudRate) : 0;
  return 0;
}

void SystemPort::close() {
  if (!m_held) return;
  (void)CloseHandle(m_hPort);
  m_hPort = nullptr;
  m_held = false;
  m_loss = {};
}

bool SystemPort::purge() {
  return m_held &&
         PurgeComm(m_hPort, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR) != 0;
}

std::int32_t SystemPort::read(std::uint8_t* buf, std::int32_t n) {
  if (!m_held || n < 0) return -1;
  // A line whose device is gone fails here at once; Wine's read on a hung-up tty would
  // otherwise take its 0-byte reads for a quiet line and poll through the whole time-out.
  DWORD errors = 0;
  DWORD got = 0;
  if (!ClearCommError(m_hPort, &errors, nullptr) ||
      !ReadFile(m_hPort, buf, static_cast<DWORD>(n), &got, nullptr)) {
    lose(static_cast<int>(GetLastError()), 0);
    return -1;
  }
  return static_cast<std::int32_t>(got);
}

bool SystemPort::write(const std::uint8_t* buf, std::int32_t n) {
  if (!m_held || n < 0) return false;
  DWORD sent = 0;
  if (!WriteFile(m_hPort, buf, static_cast<DWORD>(n), &sent, nullptr)) {
    lose(static_cast<int>(GetLastError()), 0);
    return false;
  }
  return sent == static_cast<DWORD>(n);
}

std::int32_t SystemPort::read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge& judge) {
  if (judge.check == nullptr) return read(buf, n);
  if (!m_held || n < 0) return -1;
  const std::int32_t got = read_until(buf, n, &judge);
  // The plain read takes the port as open left it.
  COMMTIMEOUTS t = gap_timeouts();
  if (!SetCommTimeouts(m_hPort, &t) && got >= 0) {
    lose(static_cast<int>(GetLastError()), got);
    return got > 0 ? got : -1;
  }
  return got;
}

// The driver cannot end a read on a judge's word, so the framed read waits for one byte at a
// time and then takes what is waiting behind it: the gap after the last piece or the total
// time-out ends it, as the interval and total time-outs end a plain read, and the judge's
// whole with nothing waiting ends it at once.
std::int32_t SystemPort::read_until(std::uint8_t* buf, std::int32_t n, const FrameJudge* judge) {
  const long long deadline = now_ms() + line_budget_ms(n);
  long long until = deadline;
  const FrameJudge* j = judge;
  std::int32_t got = 0;
  DWORD set_ms = 0;  // the wait the port holds now; each gap's is mostly the same
  while (got < n) {
    const long long left = until - now_ms();
    if (left <= 0) break;  // total time-out or a gap
    const DWORD wait_ms = static_cast<DWORD>(left);
    COMMTIMEOUTS t = wait_timeouts(wait_ms);
    DWORD errors = 0;
    COMSTAT st{};
    DWORD r = 0;
    if ((wait_ms != set_ms && !SetCommTimeouts(m_hPort, &t)) ||
        !ClearCommError(m_hPort, &errors, nullptr) ||
        !ReadFile(m_hPort, buf + got, 1, &r, nullptr)) {
      lose(static_cast<int>(GetLastError()), got);
      return got > 0 ? got : -1;
    }
    set_ms = wait_ms;
    if (r == 0) break;  // silence for the whole wait
    got += 1;
    if (!ClearCommError(m_hPort, &errors, &st)) {
      lose(static_cast<int>(GetLastError()), got);
      return got;
    }
    // What is waiting is there: a read of it returns at once.
    const std::int32_t more =
        st.cbInQue < static_cast<DWORD>(n - got) ? static_cast<std::int32_t>(st.cbInQue) : n - got;
    if (more > 0) {
      if (!ReadFile(m_hPort, buf + got, static_cast<DWORD>(more), &r, nullptr)) {
        lose(static_cast<int>(GetLastError()), got);
        return got;
      }
      got += static_cast<std::int32_t>(r);
    }
    if (j != nullptr) {
      const FrameCheck check = j->check(j->context, buf, got);
      if (check == FrameCheck::kWhole) {
        if (!ClearCommError(m_hPort, &errors, &st)) {
          lose(static_cast<int>(GetLastError()), got);
          return got;
        }
        if (st.cbInQue == 0) return got;
      }
      // More in the same burst, or no reply the judge knows: the gap judges the whole.
      if (check != FrameCheck::kMore) j = nullptr;
    }
    const long long gap_end = now_ms() + kIntervalMs;
    until = gap_end < deadline ? gap_end : deadline;
  }
  return got;
}

// Read out rather than purged, so that the count is what was thrown away. The common case,
// nothing waiting, costs one status call and leaves the time-outs alone.
std::int32_t SystemPort::discard_waiting() {
  if (!m_held) return 0;
  DWORD errors = 0;
  COMSTAT st{};
  if (!ClearCommError(m_hPort, &errors, &st) || st.cbInQue == 0) return 0;
  COMMTIMEOUTS t = waiting_timeouts();
  if (!SetCommTimeouts(m_hPort, &t)) return 0;
  // Only what was waiting at the look: a line that streams on ends nothing otherwise.
  const std::int32_t waiting = static_cast<std::int32_t>(st.cbInQue);
  std::int32_t dropped = 0;
  std::uint8_t scrap[64];
  while (dropped < waiting) {
    const std::int32_t want = waiting - dropped < 64 ? waiting - dropped : 64;
    DWORD r = 0;
    if (!ReadFile(m_hPort, scrap, static_cast<DWORD>(want), &r, nullptr) || r == 0) break;
    dropped += static_cast<std::int32_t>(r);
  }
  t = gap_timeouts();
  (void)SetCommTimeouts(m_hPort, &t);
  return dropped;
}

}  // namespace vx::serial
