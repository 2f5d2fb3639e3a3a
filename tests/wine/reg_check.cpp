// Reads the registry view of its own bitness and checks what registration left there.
//
//   reg_check present <module path>   every key and value of the two scripts and the type library
//   reg_check absent                  what unregistration removes is gone, HKCR\CLSID and
//                                     HKCR\AppID stay, and late binding fails
//   reg_check mark                    adds a subkey under the class key
//   reg_check marked yes|no           whether that subkey is there
//   reg_check longpath <module>       registering a module whose path has 260 characters or more
//                                     fails at its first script and writes nothing
//   reg_check dllinstall <module>     DllInstall refuses every command line but "user" and
//                                     writes nothing then; "user" in any case works
//   reg_check user-present <module>   the per-user registration: the same entries under
//                                     HKCU\Software\Classes, none in the machine's classes, and
//                                     an object made from them
//   reg_check user-absent             the per-user registration is gone again
//   reg_check machine-scripts <module> the scripts' entries in HKLM\Software\Classes itself
#include <ole2.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Vm4825X7_RS232.h"
#include "tests/wine/check.h"
#include "tests/wine/com_ptr.h"

namespace {

const std::wstring kClsid = vxtest::guid_string(CLSID_VX);
const std::wstring kClassKey = L"CLSID\\" + kClsid;
const wchar_t kAppId[] = L"{96801069-CBEA-4B4E-AC74-DBE458E1F17E}";

// Where the checks read: HKCR, or HKCU\Software\Classes for the per-user registration.
HKEY g_classes = HKEY_CLASSES_ROOT;

bool key_exists_in(HKEY root, const std::wstring& path) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

bool key_exists(const std::wstring& path) {
  return key_exists_in(g_classes, path);
}

// The machine's own classes, which HKCR merges with the user's on Windows.
bool machine_key_exists(const std::wstring& path) {
  return key_exists_in(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + path);
}

// The string value, or "(missing)".
std::wstring value(const std::wstring& path, const wchar_t* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(g_classes, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return L"(missing key)";
  wchar_t buf[1024] = {};
  DWORD size = sizeof buf - sizeof(wchar_t), type = 0;
  LONG err = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(h);
  if (err != ERROR_SUCCESS) return L"(missing)";
  if (type != REG_SZ) return L"(not a string)";
  return buf;
}

// The names of a key's subkeys, or of its values.
std::set<std::wstring> names(const std::wstring& path, bool values) {
  std::set<std::wstring> out;
  HKEY h = nullptr;
  if (RegOpenKeyExW(g_classes, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    LONG err = values ? RegEnumValueW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr)
                      : RegEnumKeyExW(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (err != ERROR_SUCCESS) break;
    out.insert(name);
  }
  RegCloseKey(h);
  return out;
}

std::set<std::wstring> subkeys(const std::wstring& path) {
  return names(path, false);
}
std::set<std::wstring> value_names(const std::wstring& path) {
  return names(path, true);
}

const std::wstring kLib = vxtest::guid_string(LIBID_Vm4825X7_RS232Lib);

// What the two scripts write, relative to the classes key.
void check_script_entries(const std::wstring& module) {
  const std::wstring& lib = kLib;
  static const struct {
    const wchar_t* key;  // relative to HKCR; "#" stands for the class key
    const wchar_t* name;
    const wchar_t* data;  // null: the class identifier; "@module"/"@appid"/"@libid"
  } kValues[] = {
      {L"Vm4825X7_RS232.VX.1", nullptr, L"VX Class"},
      {L"Vm4825X7_RS232.VX.1\\CLSID", nullptr, nullptr},
      {L"Vm4825X7_RS232.VX", nullptr, L"VX Class"},
      {L"Vm4825X7_RS232.VX\\CLSID", nullptr, nullptr},
      {L"Vm4825X7_RS232.VX\\CurVer", nullptr, L"Vm4825X7_RS232.VX.1"},
      {L"#", nullptr, L"VX Class"},
      {L"#", L"AppID", L"@appid"},
      {L"#\\ProgID", nullptr, L"Vm4825X7_RS232.VX.1"},
      {L"#\\VersionIndependentProgID", nullptr, L"Vm4825X7_RS232.VX"},
      {L"#\\InprocServer32", nullptr, L"@module"},
      {L"#\\InprocServer32", L"ThreadingModel", L"Free"},
      {L"#\\TypeLib", nullptr, L"@libid"},
      {L"AppID\\@appid", nullptr, L"Vm4825X7_RS232"},
      {L"AppID\\Vm4825X7_RS232.DLL", L"AppID", L"@appid"},
  };
  auto subst = [&](std::wstring s) {
    if (s == L"@module") return module;
    if (s == L"@appid") return std::wstring(kAppId);
    if (s == L"@libid") return lib;
    if (!s.empty() && s[0] == L'#') return kClassKey + s.substr(1);
    std::size_t at = s.find(L"@appid");
    if (at != std::wstring::npos) s.replace(at, 6, kAppId);
    return s;
  };
  for (const auto& v : kValues) {
    std::wstring key = subst(v.key);
    std::wstring want = v.data ? subst(v.data) : kClsid;
    CHECK_EQ_CTX(vxtest::narrow(key.c_str()), value(key, v.name), want);
  }
  CHECK(key_exists(kClassKey + L"\\Programmable"));
  CHECK(subkeys(kClassKey) == (std::set<std::wstring>{L"InprocServer32", L"ProgID", L"Programmable",
                                                      L"TypeLib", L"VersionIndependentProgID"}));
  CHECK(value_names(kClassKey) == (std::set<std::wstring>{L"", L"AppID"}));
  CHECK(subkeys(L"Vm4825X7_RS232.VX") == (std::set<std::wstring>{L"CLSID", L"CurVer"}));
  CHECK(subkeys(L"Vm4825X7_RS232.VX.1") == std::set<std::wstring>{L"CLSID"});
}

// The type library's registration, written by the platform.
void check_typelib(const std::wstring& module) {
  const std::wstring& lib = kLib;
  const std::wstring tl = L"TypeLib\\" + lib + L"\\1.0";
  CHECK_EQ(value(tl, nullptr), std::wstring(L"Vm4825X7_RS232 1.0 Type Library"));
#ifdef _WIN64
  CHECK_EQ(value(tl + L"\\0\\win64", nullptr), module);
#else
  CHECK_EQ(value(tl + L"\\0\\win32", nullptr), module);
#endif
  // HELPDIR is shared by both bitnesses: the last registration's folder.
  std::wstring helpdir = value(tl + L"\\HELPDIR", nullptr);
  CHECK(!helpdir.empty() && helpdir.back() == L'\\');
  // The library declares no flags; Wine's RegisterTypeLib also writes FHASDISKIMAGE (8).
  std::wstring flags = value(tl + L"\\FLAGS", nullptr);
  CHECK(flags == L"0" || flags == L"8");
  const std::wstring itf = L"Interface\\" + vxtest::guid_string(IID_IVX);
  CHECK_EQ(value(itf, nullptr), std::wstring(L"IVX"));
  CHECK_EQ(value(itf + L"\\TypeLib", nullptr), lib);
  CHECK_EQ(value(itf + L"\\ProxyStubClsid32", nullptr),
           std::wstring(L"{00020424-0000-0000-C000-000000000046}"));
}

// Late binding: the name Open has its dispatch identifier, and the ID property goes through
// the function table.
void check_object(IUnknown* object) {
  vxtest::ComPtr<IDispatch> d;
  CHECK_EQ(object->QueryInterface(IID_IDispatch, d.put_void()), S_OK);
  if (d) {
    LPOLESTR name = const_cast<LPOLESTR>(L"Open");
    DISPID id = 0;
    CHECK_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    CHECK_EQ(id, 1l);
  }
  vxtest::ComPtr<IVX> vx;
  CHECK_EQ(object->QueryInterface(IID_IVX, vx.put_void()), S_OK);
  if (vx) {
    LONG address = -1;
    CHECK_EQ(vx->put_ID(7), 0l);
    CHECK_EQ(vx->get_ID(&address), 0l);
    CHECK_EQ(address, 7l);
  }
}

void check_present(const std::wstring& module) {
  check_script_entries(module);
  check_typelib(module);

  // Late binding by the programmatic identifier.
  CLSID clsid{};
  CHECK_EQ(CLSIDFromProgID(L"Vm4825X7_RS232.VX", &clsid), S_OK);
  CHECK(IsEqualCLSID(clsid, CLSID_VX));
  vxtest::ComPtr<IUnknown> u;
  CHECK_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, u.put_void()),
           S_OK);
  if (u) check_object(u.get());
}

void check_absent() {
  for (const std::wstring& k :
       {std::wstring(L"Vm4825X7_RS232.VX.1"), std::wstring(L"Vm4825X7_RS232.VX"), kClassKey,
        L"AppID\\" + std::wstring(kAppId), std::wstring(L"AppID\\Vm4825X7_RS232.DLL"),
        L"TypeLib\\" + vxtest::guid_string(LIBID_Vm4825X7_RS232Lib) + L"\\1.0\\0"})
    CHECK_EQ_CTX(vxtest::narrow(k.c_str()), key_exists(k), false);
  CHECK(key_exists(L"CLSID"));
  CHECK(key_exists(L"AppID"));
  CLSID clsid{};
  CHECK(FAILED(CLSIDFromProgID(L"Vm4825X7_RS232.VX", &clsid)));
  vxtest::ComPtr<IUnknown> u;
  CHECK(FAILED(
      CoCreateInstance(CLSID_VX, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, u.put_void())));
  vxtest::ComPtr<ITypeLib> lib;
  CHECK(FAILED(LoadRegTypeLib(LIBID_Vm4825X7_RS232Lib, 1, 0, 0, lib.put())));
}

const wchar_t kMark[] = L"AddedByOthers";

bool on_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Every key that a script creates and unregistration removes.
std::vector<std::wstring> script_keys() {
  return {L"Vm4825X7_RS232.VX.1", L"Vm4825X7_RS232.VX", kClassKey,
          L"AppID\\" + std::wstring(kAppId), L"AppID\\Vm4825X7_RS232.DLL"};
}

const std::wstring kTypeLibKey = L"TypeLib\\" + kLib + L"\\1.0\\0";

void check_none_for_machine() {
  for (const std::wstring& k : script_keys())
    CHECK_EQ_CTX("machine " + vxtest::narrow(k.c_str()), machine_key_exists(k), false);
}

HKEY open_user_classes() {
  HKEY h = nullptr;
  CHECK_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, KEY_READ, &h), ERROR_SUCCESS);
  return h ? h : HKEY_CURRENT_USER;
}

std::wstring user_value(const std::wstring& path) {
  HKEY saved = g_classes;
  g_classes = open_user_classes();
  std::wstring v = value(path, nullptr);
  RegCloseKey(g_classes);
  g_classes = saved;
  return v;
}

// An object made the way COM makes it from the per-user entries: the class identifier from the
// programmatic identifier, the server from InprocServer32, its class object, an instance.
void check_object_from_user_entries(const std::wstring& module) {
  CLSID clsid{};
  std::wstring text = user_value(L"Vm4825X7_RS232.VX\\CLSID");
  CHECK_EQ(CLSIDFromString(&text[0], &clsid), S_OK);
  CHECK(IsEqualCLSID(clsid, CLSID_VX));
  std::wstring server = user_value(kClassKey + L"\\InprocServer32");
  CHECK_EQ(server, module);
  HMODULE m = LoadLibraryW(server.c_str());
  if (!CHECK(m != nullptr)) return;
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void*>(GetProcAddress(m, "DllGetClassObject")));
  vxtest::ComPtr<IClassFactory> factory;
  if (CHECK(get != nullptr)) CHECK_EQ(get(clsid, IID_IClassFactory, factory.put_void()), S_OK);
  vxtest::ComPtr<IUnknown> u;
  if (factory) CHECK_EQ(factory->CreateInstance(nullptr, IID_IUnknown, u.put_void()), S_OK);
  if (u) check_object(u.get());
}

void check_user_present(const std::wstring& module) {
  g_classes = open_user_classes();
  check_script_entries(module);
  check_none_for_machine();

  // Windows writes the user's type library registration under HKCU\Software\Classes; Wine 8's
  // RegisterTypeLibForUser registers it for the machine instead.
  if (key_exists(kTypeLibKey)) {
    check_typelib(module);
  } else if (CHECK(on_wine())) {
    std::printf("known Wine difference: the type library was registered for the machine\n");
    RegCloseKey(g_classes);
    g_classes = HKEY_CLASSES_ROOT;
    check_typelib(module);
  }

  // Windows' COM reads the user's classes before the machine's; Wine 8's reads only the
  // machine's, so there the object is made from the entries as COM would make it.
  vxtest::ComPtr<IUnknown> u;
  HRESULT hr =
      CoCreateInstance(CLSID_VX, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, u.put_void());
  if (hr == S_OK) {
    check_object(u.get());
  } else if (CHECK(on_wine() && hr == REGDB_E_CLASSNOTREG)) {
    std::printf("known Wine difference: COM does not read HKCU\\Software\\Classes\n");
    check_object_from_user_entries(module);
  }
}

void check_user_absent() {
  g_classes = open_user_classes();
  for (const std::wstring& k : script_keys())
    CHECK_EQ_CTX(vxtest::narrow(k.c_str()), key_exists(k), false);
  CHECK(key_exists(L"CLSID"));
  CHECK(key_exists(L"AppID"));
  CHECK_EQ_CTX("user", key_exists(kTypeLibKey), false);
  CHECK_EQ_CTX("machine", key_exists_in(HKEY_CLASSES_ROOT, kTypeLibKey), false);
  check_none_for_machine();
  RegCloseKey(g_classes);
  g_classes = HKEY_CLASSES_ROOT;
}

// The user's classes key may not exist before the first per-user registration.
bool user_key_exists(const std::wstring& path) {
  return key_exists_in(HKEY_CURRENT_USER, L"Software\\Classes\\" + path);
}

void check_dllinstall(const std::wstring& module) {
  HMODULE m = LoadLibraryW(module.c_str());
  if (!CHECK(m != nullptr)) return;
  using Install = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
  auto install =
      reinterpret_cast<Install>(reinterpret_cast<void*>(GetProcAddress(m, "DllInstall")));
  if (!CHECK(install != nullptr)) return;

  static const wchar_t* const kRefused[] = {nullptr,  L"",      L"machine", L"users",
                                            L"user ", L"/user", L"i:user"};
  for (BOOL on : {TRUE, FALSE}) {
    for (const wchar_t* cmdline : kRefused) {
      std::string ctx = (on ? "install " : "uninstall ") + vxtest::str(cmdline);
      CHECK_EQ_CTX(ctx, install(on, cmdline), E_INVALIDARG);
      CHECK_EQ_CTX(ctx, user_key_exists(kClassKey), false);
      check_none_for_machine();
    }
  }
  // The word is matched without regard to case, as regsvr32 passes on what was typed.
  CHECK_EQ(install(TRUE, L"User"), S_OK);
  CHECK_EQ(user_key_exists(kClassKey), true);
  CHECK_EQ(install(FALSE, L"USER"), S_OK);
  CHECK_EQ(user_key_exists(kClassKey), false);
  FreeLibrary(m);
}

}  // namespace

int main(int argc, char** argv) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "present" && argc == 3) {
    wchar_t path[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path, MAX_PATH);
    check_present(path);
  } else if (mode == "absent") {
    check_absent();
  } else if (mode == "mark") {
    HKEY h = nullptr;
    CHECK_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (kClassKey + L"\\" + kMark).c_str(), 0, nullptr, 0,
                             KEY_WRITE, nullptr, &h, nullptr),
             ERROR_SUCCESS);
    if (h) RegCloseKey(h);
  } else if (mode == "marked" && argc == 3) {
    CHECK_EQ(key_exists(kClassKey + L"\\" + kMark), std::strcmp(argv[2], "yes") == 0);
  } else if (mode == "longpath" && argc == 3) {
    // Only the wide API with the \\?\ prefix loads from a path that long.
    wchar_t path[1024] = L"\\\\?\\";
    MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path + 4, 1000);
    HMODULE m = LoadLibraryW(path);
    if (CHECK(m != nullptr)) {
      using Fn = HRESULT(STDAPICALLTYPE*)();
      auto reg =
          reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "DllRegisterServer")));
      auto unreg =
          reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, "DllUnregisterServer")));
      CHECK_EQ(reg(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
      CHECK_EQ(unreg(), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
      CHECK_EQ(key_exists(L"AppID\\" + std::wstring(kAppId)), false);
      CHECK_EQ(key_exists(kClassKey), false);
      FreeLibrary(m);
    }
  } else if ((mode == "dllinstall" || mode == "user-present") && argc == 3) {
    wchar_t path[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path, MAX_PATH);
    if (mode == "dllinstall")
      check_dllinstall(path);
    else
      check_user_present(path);
  } else if (mode == "user-absent") {
    check_user_absent();
  } else if (mode == "machine-scripts" && argc == 3) {
    wchar_t path[MAX_PATH];
    MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path, MAX_PATH);
    CHECK_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes", 0, KEY_READ, &g_classes),
             ERROR_SUCCESS);
    check_script_entries(path);
  } else {
    std::printf(
        "usage: reg_check present <module> | absent | mark | marked yes|no | longpath <module>\n"
        "       | dllinstall <module> | user-present <module> | user-absent\n"
        "       | machine-scripts <module>\n");
    return 2;
  }
  CoUninitialize();
  return vxtest::finish(("reg_check " + mode).c_str());
}
