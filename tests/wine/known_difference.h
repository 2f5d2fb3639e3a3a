// Known Wine differences. Where Wine's own code answers otherwise than Windows, a test expects
// what Wine gives and says so in its output, so that it still fails when either side changes.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace vxtest {

inline bool on_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// What to expect here: `wine` under Wine, printed as a known difference with `what`; `windows`
// elsewhere.
template <class T>
T expected_here(T windows, T wine, const std::string& what) {
  if (!on_wine()) return windows;
  std::printf("note: known Wine difference: %s\n", what.c_str());
  return wine;
}

}  // namespace vxtest
