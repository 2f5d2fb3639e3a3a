#include "server/vx_object.h"

#include "server/com_util.h"
#include "server/module.h"

namespace vx::com {

VXCore::VXCore() {
  g_module.Lock();
}

VXCore::~VXCore() {
  g_module.Unlock();
}

HRESULT VXCore::InternalQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
      !IsEqualIID(riid, IID_IVX))
    return E_NOINTERFACE;
  IVX* self = this;
  self->AddRef();
  *ppv = self;
  return S_OK;
}

HRESULT VXCore::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

// Every index gives the type information of IVX.
HRESULT VXCore::GetTypeInfo(UINT, LCID lcid, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  ITypeInfo* ti = nullptr;
  HRESULT hr = g_module.GetTypeInfo(lcid, &ti);
  if (FAILED(hr)) return hr;
  ti->AddRef();
  *info = ti;
  return S_OK;
}

// The type information reads every name and writes every identifier without a check of its own.
HRESULT VXCore::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  for (UINT i = 0; i < count; ++i)
    if (!names[i]) return E_POINTER;
  ITypeInfo* ti = nullptr;
  HRESULT hr = g_module.GetTypeInfo(lcid, &ti);
  if (FAILED(hr)) return hr;
  return ti->GetIDsOfNames(names, count, ids);
}

namespace {

// What the type information's Invoke would read without a check: the argument block, its
// arrays, and the target of every by-reference argument.
HRESULT check_params(const DISPPARAMS* params) {
  if (!params) return E_POINTER;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if (params->cArgs && !params->rgvarg) return E_POINTER;
  if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_POINTER;
  for (UINT i = 0; i < params->cArgs; ++i) {
    const VARIANT& v = params->rgvarg[i];
    if ((V_VT(&v) & VT_BYREF) && !V_BYREF(&v)) return E_POINTER;
  }
  return S_OK;
}

}  // namespace

HRESULT VXCore::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params,
                       VARIANT* result, EXCEPINFO* excep, UINT* argErr) {
  HRESULT hr = check_params(params);
  if (FAILED(hr)) return hr;
  ITypeInfo* ti = nullptr;
  hr = g_module.GetTypeInfo(lcid, &ti);
  if (FAILED(hr)) return hr;
  IDispatch* self = this;
  return ti->Invoke(self, id, flags, params, result, excep, argErr);
}

namespace {

// The count of an object that owns its IUnknown: the release to 0 destroys it.
template <class T>
ULONG release_owned(volatile LONG* ref, T* self) {
  LONG n = InterlockedDecrement(ref);
  if (n == 0) com_delete(self);
  return n;
}

class PlainVX final : public VXCore {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return InternalQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_ref); }
  ULONG STDMETHODCALLTYPE Release() override { return release_owned(&m_ref, this); }

 private:
  volatile LONG m_ref = 0;
};

// The part inside an aggregate: its IUnknown is the outer object's.
class ContainedVX final : public VXCore {
 public:
  explicit ContainedVX(IUnknown* outer) : m_outer(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return m_outer->QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return m_outer->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return m_outer->Release(); }

 private:
  IUnknown* m_outer;  // not held: the outer object owns us
};

// The aggregate's own, non-delegating IUnknown, which the outer object keeps.
class AggregateVX final : public IUnknown {
 public:
  explicit AggregateVX(IUnknown* outer) : m_contained(outer) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (IsEqualIID(riid, IID_IUnknown)) {
      AddRef();
      *ppv = static_cast<IUnknown*>(this);
      return S_OK;
    }
    return m_contained.InternalQueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&m_ref); }
  ULONG STDMETHODCALLTYPE Release() override { return release_owned(&m_ref, this); }

 private:
  volatile LONG m_ref = 0;
  ContainedVX m_contained;
};

template <class T, class... A>
HRESULT make_and_query(REFIID riid, void** ppv, A... a) {
  T* p = com_new<T>(a...);
  if (!p) return E_OUTOFMEMORY;
  // Held across the query so a refused interface destroys the object again.
  p->AddRef();
  HRESULT hr = p->QueryInterface(riid, ppv);
  p->Release();
  return hr;
}

}  // namespace

HRESULT CreateVXInstance(IUnknown* outer, REFIID riid, void** ppv) {
  return outer ? make_and_query<AggregateVX>(riid, ppv, outer) : make_and_query<PlainVX>(riid, ppv);
}

}  // namespace vx::com
