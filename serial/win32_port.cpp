// Win32 backend: the port opened as a file, the line settings and the five time-outs the
// platform enforces itself.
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

  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = kIntervalMs;
  t.ReadTotalTimeoutMultiplier = kPerByteMs;
  t.ReadTotalTimeoutConstant = kConstantMs;
  t.WriteTotalTimeoutMultiplier = kPerByteMs;
  t.WriteTotalTimeoutConstant = kConstantMs;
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

// The Win32 port's read ends on the gap that its time-outs set, judge or not, and leaves the
// input to the purge of its open.
std::int32_t SystemPort::read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge&) {
  return read(buf, n);
}

std::int32_t SystemPort::discard_waiting() {
  return 0;
}

}  // namespace vx::serial
