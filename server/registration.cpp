#include "server/registration.h"

#include <ole2.h>

#include <string>
#include <vector>

#include "server/module.h"
#include "registrar/registrar.h"
#include "server/registry_win32.h"

// oleaut32 exports these, but mingw-w64's oleauto.h does not declare them.
extern "C" {
HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* lib, OLECHAR* path, OLECHAR* helpdir);
HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid,
                                        SYSKIND syskind);
}

namespace vx::com {

namespace {

// Registration runs under the system's default locale; the caller's comes back on every path.
class SystemLocaleScope {
 public:
  SystemLocaleScope() : m_saved(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~SystemLocaleScope() { SetThreadLocale(m_saved); }
  SystemLocaleScope(const SystemLocaleScope&) = delete;
  SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

 private:
  LCID m_saved;
};

HRESULT last_error() {
  DWORD err = GetLastError();
  return err ? HRESULT_FROM_WIN32(err) : E_FAIL;
}

std::wstring ansi_to_wide(const char* s, int n) {
  std::wstring out;
  if (n <= 0) return out;
  int len = MultiByteToWideChar(CP_THREAD_ACP, 0, s, n, nullptr, 0);
  if (len <= 0) return out;
  out.resize(len);
  MultiByteToWideChar(CP_THREAD_ACP, 0, s, n, &out[0], len);
  return out;
}

// The module's path as the 8-bit API reports it, widened; 260 characters or more fail.
HRESULT module_path(std::wstring* out) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(g_module.instance(), buf, MAX_PATH);
  if (n == 0) return last_error();
  if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  *out = ansi_to_wide(buf, static_cast<int>(n));
  return S_OK;
}

HRESULT load_script(UINT id, std::wstring* text) {
  HMODULE self = g_module.instance();
  HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(id), L"REGISTRY");
  if (!res) return last_error();
  HGLOBAL mem = LoadResource(self, res);
  const void* data = mem ? LockResource(mem) : nullptr;
  if (!data) return last_error();
  *text = ansi_to_wide(static_cast<const char*>(data), static_cast<int>(SizeofResource(self, res)));
  return S_OK;
}

HRESULT run_script(UINT id, bool do_register, Scope scope) {
  std::wstring path;
  HRESULT hr = module_path(&path);
  if (FAILED(hr)) return hr;
  std::wstring quoted;
  for (wchar_t c : path) {
    quoted += c;
    if (c == L'\'') quoted += L'\'';
  }
  std::wstring text;
  if (FAILED(hr = load_script(id, &text))) return hr;
  const std::vector<vx::reg::Replacement> replacements{{L"APPID", kAppId}, {L"Module", quoted}};
  vx::reg::Win32Registry machine;
  if (scope == Scope::kMachine) {
    return vx::reg::run_script(machine, text, replacements, do_register);
  }
  // Per user, HKCU\Software\Classes stands for HKCR.
  vx::reg::Registry::Key classes = 0;
  const std::int32_t err =
      machine.create_key(machine.root(vx::reg::Root::kCurrentUser), L"Software\\Classes", &classes);
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  vx::reg::Win32Registry user(classes);
  hr = vx::reg::run_script(user, text, replacements, do_register);
  machine.close_key(classes);
  return hr;
}

// The type library from the module's own resource, else from the .tlb beside it.
HRESULT load_own_typelib(ITypeLib** lib, std::wstring* from) {
  *lib = nullptr;
  std::wstring path;
  HRESULT hr = module_path(&path);
  if (FAILED(hr)) return hr;
  hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib);
  if (SUCCEEDED(hr)) {
    *from = path;
    return hr;
  }
  std::size_t dot = path.find_last_of(L".\\/:");
  if (dot != std::wstring::npos && path[dot] == L'.') path.erase(dot);
  path += L".tlb";
  HRESULT hr2 = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib);
  if (FAILED(hr2)) return hr2;
  *from = path;
  return hr2;
}

template <class F>
HRESULT with_own_typelib(F&& f) {
  ITypeLib* lib = nullptr;
  std::wstring path;
  HRESULT hr = load_own_typelib(&lib, &path);
  if (FAILED(hr)) return hr;
  hr = f(lib, path);
  lib->Release();
  return hr;
}

// Registered with the path it was loaded from and that path's folder as the help directory.
HRESULT register_typelib(Scope scope) {
  return with_own_typelib([scope](ITypeLib* lib, std::wstring& path) {
    std::wstring helpdir = path.substr(0, path.find_last_of(L"\\/:") + 1);
    OLECHAR* dir = helpdir.empty() ? nullptr : &helpdir[0];
    return scope == Scope::kMachine ? RegisterTypeLib(lib, &path[0], dir)
                                    : RegisterTypeLibForUser(lib, &path[0], dir);
  });
}

// Unregistered by the identity the library itself states.
HRESULT unregister_typelib(Scope scope) {
  return with_own_typelib([scope](ITypeLib* lib, std::wstring&) {
    TLIBATTR* attr = nullptr;
    HRESULT hr = lib->GetLibAttr(&attr);
    if (FAILED(hr)) return hr;
    auto unregister = scope == Scope::kMachine ? UnRegisterTypeLib : UnRegisterTypeLibForUser;
    hr = unregister(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
    return hr;
  });
}

}  // namespace

// The class table has one entry, VX, with no component categories.
HRESULT RegisterServer(Scope scope) {
  SystemLocaleScope locale;
  HRESULT hr = run_script(kAppIdScript, true, scope);
  if (SUCCEEDED(hr)) hr = run_script(kClassScript, true, scope);
  if (SUCCEEDED(hr)) hr = register_typelib(scope);
  return hr;
}

HRESULT UnregisterServer(Scope scope) {
  SystemLocaleScope locale;
  HRESULT hr = run_script(kClassScript, false, scope);
  if (SUCCEEDED(hr)) hr = unregister_typelib(scope);
  if (SUCCEEDED(hr)) hr = run_script(kAppIdScript, false, scope);
  return hr;
}

}  // namespace vx::com
