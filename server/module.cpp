/*
 * Builds the class object and loads the type information on first demand, then hands the same
 * pointers to later callers. Both first-time paths run under one critical section, while a type
 * information pointer already published is read without it. Term takes no lock and drops both, so
 * it must come after the last call.
 */
#include "server/module.h"

#include "Vm4825X7_RS232.h"
#include "server/class_factory.h"
#include "server/com_util.h"

namespace vx::com {

Module g_module;

const wchar_t kAppId[] = L"{96801069-CBEA-4B4E-AC74-DBE458E1F17E}";

Module::Module() noexcept {
  m_lockReady = InitializeCriticalSectionAndSpinCount(&m_lock, 0) != FALSE;
}

HRESULT Module::GetClassObject(REFIID riid, void** ppv) {
  EnterCriticalSection(&m_lock);
  if (!m_factory) m_factory = com_new<ClassFactory>();
  ClassFactory* factory = m_factory;
  LeaveCriticalSection(&m_lock);
  if (!factory) return E_OUTOFMEMORY;
  return factory->QueryInterface(riid, ppv);
}

HRESULT Module::GetTypeInfo(LCID lcid, ITypeInfo** out) {
  ITypeInfo* ti = m_typeInfo.load(std::memory_order_acquire);
  if (ti) {
    *out = ti;
    return S_OK;
  }
  HRESULT hr = S_OK;
  EnterCriticalSection(&m_lock);
  // Read again under the lock: another thread may have stored its pointer since the first load,
  // and storing over it would leak that reference.
  ti = m_typeInfo.load(std::memory_order_relaxed);
  if (!ti) {
    ITypeLib* lib = nullptr;
    hr = LoadRegTypeLib(LIBID_Vm4825X7_RS232Lib, 1, 0, lcid, &lib);
    if (SUCCEEDED(hr)) {
      hr = lib->GetTypeInfoOfGuid(IID_IVX, &ti);
      lib->Release();
      if (FAILED(hr)) ti = nullptr;
    }
    if (ti) m_typeInfo.store(ti, std::memory_order_release);
  }
  LeaveCriticalSection(&m_lock);
  *out = ti;
  return ti ? S_OK : hr;
}

void Module::Term() {
  if (ITypeInfo* ti = m_typeInfo.exchange(nullptr)) ti->Release();
  if (m_factory) {
    m_factory->Release();
    m_factory = nullptr;
  }
  if (m_lockReady) DeleteCriticalSection(&m_lock);
  m_lockReady = false;
}

}  // namespace vx::com
