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

// The frequency is asked each time: a function-local static would need the runtime's guarded
// initialisation, which brings its exception support into the DLL. The call only reads a value
// fixed at boot.
long long monotonic_ns() {
  LARGE_INTEGER f;
  LARGE_INTEGER c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<long long>(c.QuadPart / f.QuadPart * 1000000000LL +
                                c.QuadPart % f.QuadPart * 1000000000LL / f.QuadPart);
}

}  // namespace vx
