// Small helpers for the COM boundary. The objects live in the COM task allocator, so a failed
// allocation is a null result (E_OUTOFMEMORY at the boundary), never an exception, and a
// malloc spy sees every one. Only registration uses the standard containers: its exports
// turn a stray exception into a result, since none may leave the DLL.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <new>
#include <utility>

namespace vx::com {

template <class T, class... A>
T* com_new(A&&... a) noexcept {
  void* p = CoTaskMemAlloc(sizeof(T));
  return p ? new (p) T(std::forward<A>(a)...) : nullptr;
}

template <class T>
void com_delete(T* p) noexcept {
  if (!p) return;
  p->~T();
  CoTaskMemFree(p);
}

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
