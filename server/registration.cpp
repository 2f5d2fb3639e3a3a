#include "server/registration.h"

#include <ole2.h>

#include <cwchar>

#include "registrar/registrar.h"
#include "server/module.h"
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

// A path the module can name: the module's own, the .tlb beside it, their folder.
struct Path {
  wchar_t text[MAX_PATH + 4];
  DWORD size;
};

// The module's path exactly as the file system names it. One of MAX_PATH characters or more
// fails: the loader of a client could not load the module from it.
HRESULT module_path(Path* out) {
  const DWORD n = GetModuleFileNameW(g_module.instance(), out->text, MAX_PATH);
  if (n == 0) return last_error();
  if (n >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  out->size = n;
  out->text[n] = L'\0';
  return S_OK;
}

// The script resource as text: ASCII, widened one to one.
HRESULT load_script(UINT id, vx::reg::Text* text) {
  HMODULE self = g_module.instance();
  HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(id), L"REGISTRY");
  if (!res) return last_error();
  HGLOBAL mem = LoadResource(self, res);
  const auto* data = static_cast<const unsigned char*>(mem ? LockResource(mem) : nullptr);
  if (!data) return last_error();
  const DWORD n = SizeofResource(self, res);
  if (!text->resize(n)) return E_OUTOFMEMORY;
  for (DWORD i = 0; i < n; ++i) text->data()[i] = data[i];
  return S_OK;
}

HRESULT run_script(UINT id, bool do_register, Scope scope) {
  Path path;
  HRESULT hr = module_path(&path);
  if (FAILED(hr)) return hr;
  wchar_t quoted[2 * MAX_PATH + 1];
  DWORD k = 0;
  for (DWORD i = 0; i < path.size; ++i) {
    quoted[k++] = path.text[i];
    if (path.text[i] == L'\'') quoted[k++] = L'\'';
  }
  quoted[k] = L'\0';
  vx::reg::Text text;
  if (FAILED(hr = load_script(id, &text))) return hr;
  const vx::reg::Replacement replacements[] = {{L"APPID", kAppId}, {L"Module", quoted}};
  const auto run = [&](vx::reg::Registry& registry) {
    return vx::reg::run_script(registry, text.c_str(), text.size(), replacements, 2, do_register);
  };
  vx::reg::Win32Registry machine;
  if (scope == Scope::kMachine) return run(machine);
  // Per user, HKCU\Software\Classes stands for HKCR.
  vx::reg::Registry::Key classes = 0;
  const std::int32_t err =
      machine.create_key(machine.root(vx::reg::Root::kCurrentUser), L"Software\\Classes", &classes);
  if (err != ERROR_SUCCESS) return HRESULT_FROM_WIN32(err);
  vx::reg::Win32Registry user(classes);
  hr = run(user);
  machine.close_key(classes);
  return hr;
}

// The type library from the module's own resource, else from the .tlb beside it; *from is
// where it was found.
HRESULT load_own_typelib(ITypeLib** lib, Path* from) {
  *lib = nullptr;
  HRESULT hr = module_path(from);
  if (FAILED(hr)) return hr;
  hr = LoadTypeLibEx(from->text, REGKIND_NONE, lib);
  if (SUCCEEDED(hr)) return hr;
  DWORD end = from->size;
  while (end > 0 && !wcschr(L".\\/:", from->text[end - 1])) --end;
  if (end > 0 && from->text[end - 1] == L'.') from->size = end - 1;
  lstrcpyW(from->text + from->size, L".tlb");  // room: MAX_PATH + 4
  from->size += 4;
  return LoadTypeLibEx(from->text, REGKIND_NONE, lib);
}

template <class F>
HRESULT with_own_typelib(F&& f) {
  ITypeLib* lib = nullptr;
  Path path;
  HRESULT hr = load_own_typelib(&lib, &path);
  if (FAILED(hr)) return hr;
  hr = f(lib, &path);
  lib->Release();
  return hr;
}

// Registered with the path it was loaded from and that path's folder as the help directory.
HRESULT register_typelib(Scope scope) {
  return with_own_typelib([scope](ITypeLib* lib, Path* path) {
    Path helpdir = *path;
    DWORD end = helpdir.size;
    while (end > 0 && !wcschr(L"\\/:", helpdir.text[end - 1])) --end;
    helpdir.text[end] = L'\0';
    OLECHAR* dir = end ? helpdir.text : nullptr;
    return scope == Scope::kMachine ? RegisterTypeLib(lib, path->text, dir)
                                    : RegisterTypeLibForUser(lib, path->text, dir);
  });
}

// Unregistered by the identity the library itself states.
HRESULT unregister_typelib(Scope scope) {
  return with_own_typelib([scope](ITypeLib* lib, Path*) {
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
