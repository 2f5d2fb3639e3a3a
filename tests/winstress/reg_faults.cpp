// Registration off the happy path: module paths at and past the 260-character limit, a module
// without its TYPELIB resource (with and without the .tlb beside it), unregistering twice, and
// the calling thread's locale, which every path must give back as it found it.
//
// usage: reg_faults <module path> <.tlb path> <module without TYPELIB> <scratch folder>
//        (Windows paths)
// The module must not be registered when this starts; nothing is left registered at the end.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module.h"

using vxstress::Module;

namespace {

const wchar_t kClassKey[] = L"CLSID\\{B693E501-C02D-44D3-8B73-A593DB304B10}";
const wchar_t kTypeLibKey[] = L"TypeLib\\{DF8AB886-1B2F-4394-B5DC-37D496C1525B}";
const wchar_t kAppIdKey[] = L"AppID\\{96801069-CBEA-4B4E-AC74-DBE458E1F17E}";
const wchar_t* const kKeys[] = {L"Vm4825X7_RS232.VX",
                                L"Vm4825X7_RS232.VX.1",
                                kClassKey,
                                kAppIdKey,
                                L"AppID\\Vm4825X7_RS232.DLL",
                                kTypeLibKey};
constexpr LCID kOddLocale = 0x0407;  // not the system default the registrar switches to

bool key_exists(const wchar_t* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::string present_keys() {
  std::string s;
  for (const wchar_t* k : kKeys)
    if (key_exists(k)) s += vxtest::narrow(k) + " ";
  return s;
}

std::wstring key_value(const std::wstring& path) {
  wchar_t buf[1024] = {};
  LONG size = sizeof buf;
  if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), buf, &size) != ERROR_SUCCESS) return L"";
  return buf;
}

std::wstring widen(const char* s) {
  return std::wstring(s, s + std::strlen(s));
}

// Registers or unregisters through the module's own export with an odd thread locale, and
// checks that the locale comes back.
HRESULT run(const Module& m, bool reg, const std::string& what) {
  SetThreadLocale(kOddLocale);
  const HRESULT hr = reg ? m.register_server() : m.unregister_server();
  CHECK_EQ_CTX(what + ": thread locale after", static_cast<unsigned long>(GetThreadLocale()),
               static_cast<unsigned long>(kOddLocale));
  return hr;
}

// A copy of the module at a path of exactly `length` characters under `base`.
std::wstring copy_at_length(const std::wstring& from, const std::wstring& base, size_t length) {
  const std::wstring name = L"\\Vm4825X7_RS232.dll";
  std::wstring dir = base;
  CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr);
  while (dir.size() + name.size() < length) {
    const size_t room = length - name.size() - dir.size() - 1;  // one for the backslash
    const size_t take = room > 60 ? 50 : room;
    if (take == 0) break;
    dir += L"\\" + std::wstring(take, static_cast<wchar_t>(L'a' + dir.size() % 26));
    CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr);
  }
  const std::wstring path = dir + name;
  if (path.size() != length) return L"";
  if (!CopyFileW(from.c_str(), (L"\\\\?\\" + path).c_str(), FALSE)) return L"";
  return path;
}

void long_paths(const std::wstring& dll, const std::wstring& scratch) {
  struct Case {
    size_t length;
    bool fits;
  };
  const Case kCases[] = {{259, true}, {260, false}, {300, false}};
  for (const Case& c : kCases) {
    const std::string what = "module path of " + std::to_string(c.length);
    const std::wstring path =
        copy_at_length(dll, scratch + L"\\len" + std::to_wstring(c.length), c.length);
    if (!CHECK_EQ_CTX(what + ": copied", path.empty(), false)) continue;
    Module m;
    m.handle = LoadLibraryW(path.c_str());
    if (!m.handle) {
      std::printf("note: %s: the loader refused the path (error %lu); not testable here\n",
                  what.c_str(), GetLastError());
      continue;
    }
    m.can_unload = nullptr;
    m.register_server = m.proc<vxstress::RegisterFn>("DllRegisterServer");
    m.unregister_server = m.proc<vxstress::RegisterFn>("DllUnregisterServer");
    if (c.fits) {
      CHECK_EQ_CTX(what, static_cast<unsigned long>(run(m, true, what)), 0ul);
      CHECK_EQ_CTX(what, key_value(std::wstring(kClassKey) + L"\\InprocServer32"), path);
      CHECK_EQ_CTX(what, static_cast<unsigned long>(run(m, false, what)), 0ul);
    } else {
      // The first script fails, so nothing at all is written.
      const HRESULT insufficient = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
      CHECK_EQ_CTX(what, static_cast<unsigned long>(run(m, true, what)),
                   static_cast<unsigned long>(insufficient));
      CHECK_EQ_CTX(what + ": keys written", present_keys(), std::string());
      CHECK_EQ_CTX(what, static_cast<unsigned long>(run(m, false, what)),
                   static_cast<unsigned long>(insufficient));
    }
    CHECK_EQ_CTX(what + ": keys left", present_keys(), std::string());
    FreeLibrary(m.handle);
  }
}

// `notlb` is the module built without its TYPELIB resource; its copy in the scratch folder
// has no .tlb beside it at first.
void missing_typelib(const std::wstring& notlb, const std::wstring& tlb,
                     const std::wstring& scratch) {
  const std::wstring dir = scratch + L"\\notlb";
  const std::wstring path = dir + L"\\Vm4825X7_RS232.dll";
  CreateDirectoryW(dir.c_str(), nullptr);
  DeleteFileW((dir + L"\\Vm4825X7_RS232.tlb").c_str());
  if (!CHECK(CopyFileW(notlb.c_str(), path.c_str(), FALSE))) return;
  HMODULE data = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  CHECK(data && FindResourceW(data, MAKEINTRESOURCEW(1), L"TYPELIB") == nullptr);
  if (data) FreeLibrary(data);
  Module m;
  m.handle = LoadLibraryW(path.c_str());
  if (!CHECK(m.handle)) return;
  m.register_server = m.proc<vxstress::RegisterFn>("DllRegisterServer");
  m.unregister_server = m.proc<vxstress::RegisterFn>("DllUnregisterServer");

  // No resource and no file: the scripts ran, the type library step fails and what they wrote
  // stays; unregistration then stops at the type library too, leaving the AppID.
  HRESULT hr = run(m, true, "no TYPELIB, no .tlb");
  CHECK(FAILED(hr));
  CHECK_EQ(key_exists(kClassKey), true);
  CHECK_EQ(key_exists(kTypeLibKey), false);
  hr = run(m, false, "no TYPELIB, no .tlb, unregister");
  CHECK(FAILED(hr));
  CHECK_EQ(key_exists(kClassKey), false);
  CHECK_EQ(key_exists(kAppIdKey), true);

  // With the .tlb beside the module it is registered from there.
  const std::wstring beside = dir + L"\\Vm4825X7_RS232.tlb";
  CHECK(CopyFileW(tlb.c_str(), beside.c_str(), FALSE));
  CHECK_EQ(static_cast<unsigned long>(run(m, true, "the .tlb beside")), 0ul);
  const std::wstring win = sizeof(void*) == 8 ? L"win64" : L"win32";
  CHECK_EQ(key_value(std::wstring(kTypeLibKey) + L"\\1.0\\0\\" + win), beside);
  CHECK_EQ(key_value(std::wstring(kTypeLibKey) + L"\\1.0\\HELPDIR"), dir + L"\\");
  ITypeLib* lib = nullptr;
  CHECK_EQ(static_cast<unsigned long>(LoadRegTypeLib(LIBID_Vm4825X7_RS232Lib, 1, 0, 0, &lib)), 0ul);
  if (lib) lib->Release();
  CHECK_EQ(static_cast<unsigned long>(run(m, false, "the .tlb beside, unregister")), 0ul);
  CHECK_EQ(present_keys(), std::string());
  FreeLibrary(m.handle);
}

void unregister_twice(const std::wstring& dll) {
  Module m;
  if (!CHECK(m.load(vxtest::narrow(dll.c_str()).c_str()))) return;
  CHECK_EQ(static_cast<unsigned long>(run(m, true, "register")), 0ul);
  CHECK_EQ(present_keys().empty(), false);
  CHECK_EQ(static_cast<unsigned long>(run(m, false, "unregister")), 0ul);
  CHECK_EQ(present_keys(), std::string());
  // The second finds no keys to remove, and the type library step then fails with the
  // platform's own status for a library that is not registered.
  const HRESULT unregistered = UnRegisterTypeLib(LIBID_Vm4825X7_RS232Lib, 1, 0, 0,
                                                 sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  CHECK(FAILED(unregistered));
  const HRESULT hr = run(m, false, "unregister again");
  std::printf("unregistering twice: the second gave 0x%08lx\n", static_cast<unsigned long>(hr));
  CHECK_EQ(static_cast<unsigned long>(hr), static_cast<unsigned long>(unregistered));
  CHECK_EQ(present_keys(), std::string());
  CHECK_EQ(static_cast<unsigned long>(run(m, true, "register after")), 0ul);
  CHECK_EQ(static_cast<unsigned long>(run(m, false, "unregister after")), 0ul);
  CHECK_EQ(present_keys(), std::string());
  FreeLibrary(m.handle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::printf("usage: reg_faults <module path> <.tlb path> <module without TYPELIB> <scratch>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::wstring dll = widen(argv[1]), tlb = widen(argv[2]), notlb = widen(argv[3]),
                     scratch = widen(argv[4]);
  CreateDirectoryW(scratch.c_str(), nullptr);
  CHECK_EQ_CTX("at the start", present_keys(), std::string());
  unregister_twice(dll);
  long_paths(dll, scratch);
  missing_typelib(notlb, tlb, scratch);
  CoUninitialize();
  return vxtest::finish("reg_faults");
}
