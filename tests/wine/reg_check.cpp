// Reads the registry view of its own bitness and checks what registration left there.
//
//   reg_check present <module path>   every key and value of the two scripts and the type library
//   reg_check absent                  what unregistration removes is gone, HKCR\CLSID and
//                                     HKCR\AppID stay, and late binding fails
//   reg_check mark                    adds a subkey under the class key
//   reg_check marked yes|no           whether that subkey is there
//   reg_check longpath <module>       registering a module whose path has 260 characters or more
//                                     fails at its first script and writes nothing
#include <ole2.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>

#include "Vm4825X7_RS232.h"
#include "tests/wine/check.h"
#include "tests/wine/com_ptr.h"

namespace {

const std::wstring kClsid = vxtest::guid_string(CLSID_VX);
const std::wstring kClassKey = L"CLSID\\" + kClsid;
const wchar_t kAppId[] = L"{96801069-CBEA-4B4E-AC74-DBE458E1F17E}";

bool key_exists(const std::wstring& path) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
    return false;
  RegCloseKey(h);
  return true;
}

// The string value, or "(missing)".
std::wstring value(const std::wstring& path, const wchar_t* name) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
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
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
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

void check_present(const std::wstring& module) {
  const std::wstring lib = vxtest::guid_string(LIBID_Vm4825X7_RS232Lib);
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

  // The type library's registration, written by the platform.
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

  // Late binding by the programmatic identifier.
  CLSID clsid{};
  CHECK_EQ(CLSIDFromProgID(L"Vm4825X7_RS232.VX", &clsid), S_OK);
  CHECK(IsEqualCLSID(clsid, CLSID_VX));
  vxtest::ComPtr<IDispatch> d;
  CHECK_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, d.put_void()),
           S_OK);
  if (d) {
    LPOLESTR name = const_cast<LPOLESTR>(L"Open");
    DISPID id = 0;
    CHECK_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    CHECK_EQ(id, 1l);
  }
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
  } else {
    std::printf(
        "usage: reg_check present <module> | absent | mark | marked yes|no | longpath <module>\n");
    return 2;
  }
  CoUninitialize();
  return vxtest::finish(("reg_check " + mode).c_str());
}
