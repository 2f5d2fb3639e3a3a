// Allocation for the COM objects. The DLL is built without exceptions: the objects live in the
// COM task allocator, so a failed allocation is a null result (E_OUTOFMEMORY at the boundary),
// and a malloc spy sees every one.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <new>  // placement new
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

}  // namespace vx::com
