// The DLL's entry point and its four exports.
#include <olectl.h>
#include <windows.h>

#include "Vm4825X7_RS232.h"
#include "server/com_util.h"
#include "server/module.h"
#include "server/registration.h"

using vx::com::g_module;
using vx::com::guarded;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (!g_module.ready()) return FALSE;
    g_module.set_instance(instance);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    g_module.Term();
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() {
  return g_module.GetLockCount() == 0 ? S_OK : S_FALSE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!IsEqualCLSID(clsid, CLSID_VX)) return CLASS_E_CLASSNOTAVAILABLE;
  return guarded([&] { return g_module.GetClassObject(riid, ppv); });
}

STDAPI DllRegisterServer() {
  return guarded([] { return vx::com::RegisterServer(); });
}

STDAPI DllUnregisterServer() {
  return guarded([] { return vx::com::UnregisterServer(); });
}
