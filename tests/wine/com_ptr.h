// Owning holders for interface pointers and BSTRs in the Wine tests.
#pragma once

#include <ole2.h>
#include <windows.h>

#include <string>

namespace vxtest {

// Each holder releases what it owns in its destructor or when put() empties the slot for a call to
// fill. Copying is deleted, since two holders would release the same thing twice.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  // For out parameters: releases what is held first.
  T** put() {
    reset();
    return &m_p;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (m_p) m_p->Release();
    m_p = nullptr;
  }

 private:
  T* m_p = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const wchar_t* s) : m_s(SysAllocString(s)) {}
  ~Bstr() { SysFreeString(m_s); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return m_s; }
  BSTR* put() {
    // SysFreeString ignores null, so an empty holder needs no test.
    SysFreeString(m_s);
    m_s = nullptr;
    return &m_s;
  }
  // Taking the length from the BSTR keeps embedded nulls; a null BSTR stays distinguishable from
  // an empty one.
  std::wstring str() const { return m_s ? std::wstring(m_s, SysStringLen(m_s)) : L"(null)"; }

 private:
  BSTR m_s = nullptr;
};

inline std::wstring guid_string(REFGUID g) {
  // The braced form takes 39 characters with its terminator, so 64 always suffices.
  wchar_t buf[64];
  StringFromGUID2(g, buf, 64);
  return buf;
}

}  // namespace vxtest
