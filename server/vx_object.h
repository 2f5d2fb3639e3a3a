// The VX object: the CVX core behind the dual interface IVX. VXCore is the IDispatch half and the
// 45 forwarders; the IUnknown half comes from the object that wraps it, plain or aggregated.
#pragma once

#include <windows.h>

#include "Vm4825X7_RS232.h"
#include "connection/cvx.h"
#include "server/members.h"

namespace vx::com {

class VXCore : public IVX {
 public:
  VXCore(const VXCore&) = delete;
  VXCore& operator=(const VXCore&) = delete;

  // The interface map: IUnknown, IDispatch and IVX, all this one pointer. The reference goes
  // through the wrapper's AddRef (to the outer object when aggregated).
  HRESULT InternalQueryInterface(REFIID riid, void** ppv);

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                          DISPID* ids) override;
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                   UINT* argErr) override;

// A null out pointer is refused before the core sees it: the core writes through it.
#define VX_OUT_CHECK_None()
#define VX_OUT_CHECK_L1(a)
#define VX_OUT_CHECK_L2(a, b)
#define VX_OUT_CHECK_Get(T) \
  if (!pVal) return E_POINTER;
#define VX_OUT_CHECK_Put(T)
#define VX_OUT_CHECK_GetAt(T) VX_OUT_CHECK_Get(T)
#define VX_OUT_CHECK_PutAt(T)
#define VX_FORWARD(kind, name, dispid, help, shape, args)                                       \
  HRESULT STDMETHODCALLTYPE VX_CXX_NAME(kind, name)(VX_SHAPE(VX_DECL_, shape, args)) override { \
    VX_SHAPE(VX_OUT_CHECK_, shape, args)                                                        \
    return m_core.VX_CXX_NAME(kind, name)(VX_SHAPE(VX_ARGS_, shape, args));                     \
  }
  VX_MEMBERS(VX_FORWARD)
#undef VX_FORWARD

 protected:
  VXCore();  // raises the module's lock count
  virtual ~VXCore();

 private:
  CVX m_core;
};

// Makes a VX object, plain without an outer object, aggregated with one (the caller has
// already insisted on IUnknown then), and asks it for riid.
HRESULT CreateVXInstance(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace vx::com
