// Small helpers for the COM boundary: no C++ exception may leave a COM method or an export.
#pragma once

#include <windows.h>

#include <new>

namespace vx::com {

template <class F>
HRESULT guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace vx::com
