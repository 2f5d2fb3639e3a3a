// The cached class object of VX. The module holds one reference from the moment it is made, so
// the module's lock count sees only the references held outside the module.
#pragma once

#include <ole2.h>
#include <windows.h>

#include "server/com_util.h"

namespace vx::com {

class ClassFactory final : public IClassFactory {
 public:
  ClassFactory() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

 private:
  template <class T>
  friend void com_delete(T* p) noexcept;
  ~ClassFactory() = default;
  volatile LONG m_ref = 1;
};

}  // namespace vx::com
