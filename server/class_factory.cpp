/*
 * Creates VX objects for COM clients, and turns outside references and LockServer calls into
 * module locks, which DllCanUnloadNow checks before allowing an unload.
 */
#include "server/class_factory.h"

#include "server/com_util.h"
#include "server/module.h"
#include "server/vx_object.h"

namespace vx::com {

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory)) return E_NOINTERFACE;
  AddRef();
  *ppv = static_cast<IClassFactory*>(this);
  return S_OK;
}

// The first reference from outside the module locks it; the last one given back unlocks it.
ULONG ClassFactory::AddRef() {
  LONG n = InterlockedIncrement(&m_ref);
  // m_ref starts at 1 for the module's own reference, so a step from 1 to 2 is the first outside
  // one.
  if (n == 2) g_module.Lock();
  return n;
}

ULONG ClassFactory::Release() {
  LONG n = InterlockedDecrement(&m_ref);
  if (n == 1) g_module.Unlock();
  if (n == 0) com_delete(this);
  return n;
}

HRESULT ClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregating outer object must ask for IUnknown, because it needs the inner object's own
  // non-delegating one.
  if (outer && !IsEqualIID(riid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
  return CreateVXInstance(outer, riid, ppv);
}

HRESULT ClassFactory::LockServer(BOOL lock) {
  if (lock)
    g_module.Lock();
  else
    g_module.Unlock();
  return S_OK;
}

}  // namespace vx::com
