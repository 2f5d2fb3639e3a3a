// The server module loaded by path with its four exports, and a counting outer object for the
// aggregation tests; shared by the Wine and reliability programs.
#pragma once

#include <ole2.h>
#include <windows.h>

namespace vxtest {

using CanUnloadFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT(STDAPICALLTYPE*)();

struct Module {
  HMODULE handle = nullptr;
  CanUnloadFn can_unload = nullptr;
  GetClassObjectFn get_class_object = nullptr;
  RegisterFn register_server = nullptr;
  RegisterFn unregister_server = nullptr;

  template <class F>
  F proc(const char* name) const {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
  }

  // False when the module does not load or lacks an export; handle tells which.
  bool load(const char* path) {
    handle = LoadLibraryA(path);
    if (!handle) return false;
    can_unload = proc<CanUnloadFn>("DllCanUnloadNow");
    get_class_object = proc<GetClassObjectFn>("DllGetClassObject");
    register_server = proc<RegisterFn>("DllRegisterServer");
    unregister_server = proc<RegisterFn>("DllUnregisterServer");
    return can_unload && get_class_object && register_server && unregister_server;
  }
};

// Counts every reference the aggregate takes on its outer object and every query that reaches
// it; the aggregate must give back each one.
class CountingOuter final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    ++queries;
    if (IsEqualIID(riid, IID_IUnknown)) {
      *ppv = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  IUnknown* inner = nullptr;
  ULONG refs = 1;
  long queries = 0;
};

}  // namespace vxtest
