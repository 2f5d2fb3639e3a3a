// Win32 backend of the platform seams: the platform's BSTR allocator, the thread's ANSI code
// page and Sleep.
#include <windows.h>
// after windows.h, which it needs
#include <oleauto.h>

#include "platform/platform.h"

namespace vx {

AutoStr autostr_alloc(const AutoChar* text, std::uint32_t length) {
  return SysAllocStringLen(text, length);
}

void autostr_free(AutoStr s) {
  SysFreeString(s);
}

std::uint32_t autostr_len(const AutoChar* s) {
  return SysStringLen(const_cast<BSTR>(s));
}

std::uint32_t ansi_to_utf16(const char* bytes, std::uint32_t n, AutoChar* out, std::uint32_t cap) {
  if (n == 0) return 0;
  const int units =
      MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, static_cast<int>(n), out, static_cast<int>(cap));
  return units > 0 ? static_cast<std::uint32_t>(units) : 0;
}

void sleep_ms(Long ms) {
  if (ms > 0) Sleep(static_cast<DWORD>(ms));
}

long long monotonic_ns() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return static_cast<long long>(c.QuadPart / frequency * 1000000000LL +
                                c.QuadPart % frequency * 1000000000LL / frequency);
}

}  // namespace vx
