// Registration from folders whose names lie outside the ANSI code page: the module path must be
// registered exactly as the file system names it, machine-wide and per user, for the class and
// for the type library (its path and HELPDIR), and an object must then come from it. A path of
// MAX_PATH characters or more, in the same letters, fails with a code and writes nothing.
//
// usage: unicode_paths <module path> <scratch folder>   (Windows paths)
// Run wine with LANG=C.UTF-8, so that the Unix names of these folders keep their letters. The
// module must not be registered when this starts; nothing is left registered at the end.
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/winstress/module.h"

using vxstress::Module;

namespace {

const std::wstring kClsid = vxtest::guid_string(CLSID_VX);
const std::wstring kLibid = vxtest::guid_string(LIBID_Vm4825X7_RS232Lib);
const std::wstring kWin = sizeof(void*) == 8 ? L"win64" : L"win32";

std::wstring value_of(HKEY root, const std::wstring& path) {
  wchar_t buf[2048] = {};
  DWORD size = sizeof buf - sizeof(wchar_t);
  if (RegGetValueW(root, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return L"(none)";
  return buf;
}

bool registered() {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (L"CLSID\\" + kClsid).c_str(), 0, KEY_READ, &k) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(k);
  return true;
}

using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);

struct Scope {
  const char* name;
  HKEY classes;  // where the class entries of this scope are
  const wchar_t* classes_path;
  bool per_user;
};

const Scope kScopes[] = {
    {"machine", HKEY_LOCAL_MACHINE, L"Software\\Classes\\", false},
    {"user", HKEY_CURRENT_USER, L"Software\\Classes\\", true},
};

// Cyrillic; and accented Latin with a letter (o with double acute) that code page 1252 lacks.
const wchar_t* const kFolders[] = {L"\u0412\u0435\u0441\u044b", L"M\u00e9rleg Gy\u0151r"};

HRESULT run(const Module& m, const Scope& s, bool install) {
  if (!s.per_user) return install ? m.register_server() : m.unregister_server();
  auto dll_install = m.proc<InstallFn>("DllInstall");
  return dll_install ? dll_install(install, L"user") : E_NOTIMPL;
}

void registers_exactly(const std::wstring& dir, const Scope& s) {
  const std::wstring path = dir + L"\\Vm4825X7_RS232.dll";
  const std::string what = vxtest::narrow(path.c_str()) + " (" + s.name + ")";
  Module m;
  m.handle = LoadLibraryW(path.c_str());
  if (!CHECK_EQ_CTX(what + ": loaded", m.handle != nullptr, true)) return;
  m.register_server = m.proc<vxstress::RegisterFn>("DllRegisterServer");
  m.unregister_server = m.proc<vxstress::RegisterFn>("DllUnregisterServer");

  CHECK_EQ_CTX(what + ": register", static_cast<unsigned long>(run(m, s, true)), 0ul);
  const std::wstring cls = std::wstring(s.classes_path) + L"CLSID\\" + kClsid;
  CHECK_EQ_CTX(what, value_of(s.classes, cls + L"\\InprocServer32"), path);
  // Wine's per-user type library registration writes the machine's; both read through HKCR.
  const std::wstring lib = L"TypeLib\\" + kLibid + L"\\1.0\\";
  CHECK_EQ_CTX(what, value_of(HKEY_CLASSES_ROOT, lib + L"0\\" + kWin), path);
  CHECK_EQ_CTX(what, value_of(HKEY_CLASSES_ROOT, lib + L"HELPDIR"), dir + L"\\");

  // An object comes from the module at the registered path. Through COM only machine-wide:
  // Wine's COM does not read HKCU\Software\Classes (a known Wine difference).
  Module registered_module;
  registered_module.handle = LoadLibraryW(value_of(s.classes, cls + L"\\InprocServer32").c_str());
  CHECK_EQ_CTX(what + ": loads from the registered path", registered_module.handle != nullptr,
               true);
  if (registered_module.handle)
    registered_module.get_class_object =
        registered_module.proc<vxstress::GetClassObjectFn>("DllGetClassObject");
  IVX* vx = nullptr;
  if (registered_module.get_class_object) {
    IClassFactory* f = nullptr;
    registered_module.get_class_object(CLSID_VX, IID_IClassFactory, reinterpret_cast<void**>(&f));
    if (CHECK_EQ_CTX(what + ": class object", f != nullptr, true)) {
      CHECK_EQ_CTX(what + ": CreateInstance",
                   f->CreateInstance(nullptr, IID_IVX, reinterpret_cast<void**>(&vx)), S_OK);
      f->Release();
    }
  }
  if (!s.per_user && vx) {
    vx->Release();
    vx = nullptr;
    CHECK_EQ_CTX(what + ": CoCreateInstance",
                 CoCreateInstance(CLSID_VX, nullptr, CLSCTX_INPROC_SERVER, IID_IVX,
                                  reinterpret_cast<void**>(&vx)),
                 S_OK);
  }
  if (vx) {
    LONG id = 0;
    CHECK_EQ_CTX(what + ": get_ID", vx->get_ID(&id), S_OK);
    vx->Release();
  }
  if (registered_module.handle) FreeLibrary(registered_module.handle);
  CoFreeUnusedLibraries();
  CHECK_EQ_CTX(what + ": unregister", static_cast<unsigned long>(run(m, s, false)), 0ul);
  CHECK_EQ_CTX(what + ": left registered", registered(), false);
  FreeLibrary(m.handle);
}

// A folder chain in the same letters to a module path of exactly `length` characters.
std::wstring copy_at_length(const std::wstring& from, std::wstring dir, const wchar_t* letters,
                            size_t length) {
  const std::wstring name = L"\\Vm4825X7_RS232.dll";
  while (dir.size() + name.size() < length) {
    const size_t room = length - name.size() - dir.size() - 1;  // one for the backslash
    const size_t take = room > 60 ? 50 : room;
    if (take == 0) break;
    std::wstring part;
    while (part.size() < take) part += letters;
    part.resize(take);
    dir += L"\\" + part;
    CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr);
  }
  const std::wstring path = dir + name;
  if (path.size() != length) return L"";
  if (!CopyFileW(from.c_str(), (L"\\\\?\\" + path).c_str(), FALSE)) return L"";
  return path;
}

void too_long(const std::wstring& dll, const std::wstring& scratch) {
  const std::wstring path = copy_at_length(dll, scratch, kFolders[0], 300);
  if (!CHECK_EQ_CTX("long path: copied", path.empty(), false)) return;
  Module m;
  m.handle = LoadLibraryW((L"\\\\?\\" + path).c_str());
  if (!CHECK_EQ_CTX("long path: loaded", m.handle != nullptr, true)) return;
  m.register_server = m.proc<vxstress::RegisterFn>("DllRegisterServer");
  m.unregister_server = m.proc<vxstress::RegisterFn>("DllUnregisterServer");
  for (const Scope& s : kScopes) {
    const std::string what = std::string("long path (") + s.name + ")";
    const HRESULT hr = run(m, s, true);
    CHECK_EQ_CTX(what, static_cast<unsigned long>(hr),
                 static_cast<unsigned long>(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)));
    CHECK_EQ_CTX(what + ": written", registered(), false);
  }
  FreeLibrary(m.handle);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: unicode_paths <module path> <scratch folder>\n");
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::wstring dll(argv[1], argv[1] + std::strlen(argv[1]));
  const std::wstring scratch(argv[2], argv[2] + std::strlen(argv[2]));
  CreateDirectoryW(scratch.c_str(), nullptr);
  CHECK_EQ_CTX("at the start", registered(), false);
  for (const wchar_t* folder : kFolders) {
    const std::wstring dir = scratch + L"\\" + folder;
    CreateDirectoryW(dir.c_str(), nullptr);
    if (!CHECK(CopyFileW(dll.c_str(), (dir + L"\\Vm4825X7_RS232.dll").c_str(), FALSE))) continue;
    for (const Scope& s : kScopes) registers_exactly(dir, s);
  }
  too_long(dll, scratch);
  CoUninitialize();
  return vxtest::finish("unicode_paths");
}
