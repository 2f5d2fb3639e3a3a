// The DLL's entry point, its four exports and DllInstall for registration by the current user.
#include <olectl.h>
#include <windows.h>

#include "Vm4825X7_RS232.h"
#include "server/module.h"
#include "server/registration.h"

using vx::com::g_module;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    if (!g_module.ready()) return FALSE;
    g_module.set_instance(instance);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && !reserved) {
    // Only an unload by FreeLibrary gives back what the module holds. When the process ends
    // (reserved non-null), the DLLs we would call may be gone already, and the system takes
    // back the memory anyway.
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
  return g_module.GetClassObject(riid, ppv);
}

STDAPI DllRegisterServer() {
  return vx::com::RegisterServer();
}

STDAPI DllUnregisterServer() {
  return vx::com::UnregisterServer();
}

// regsvr32 /n /i:user (and /u /n /i:user): the registration of DllRegisterServer, for the
// current user only, so that no administrator is needed. No other command line is known.
STDAPI DllInstall(BOOL install, LPCWSTR cmdline) {
  if (!cmdline || lstrcmpiW(cmdline, L"user") != 0) return E_INVALIDARG;
  using vx::com::Scope;
  return install ? vx::com::RegisterServer(Scope::kUser) : vx::com::UnregisterServer(Scope::kUser);
}
