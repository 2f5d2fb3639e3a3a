// doctor on Windows: the class's registration in the 32-bit and the 64-bit registry view, each
// machine-wide and per user, the DLLs it names, the ProgID, and whether this process can create
// the object in-process; then who can use it (judge_registrations).
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <string>

#include "serial/open.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/ports.h"
#include "tools/vxctl/text.h"

namespace vxctl {

namespace {

// Set by the build from the interface description and the registration script.
const wchar_t kClsid[] = L"" VX_CLSID_TEXT;
// The empty wide literal in front makes the whole concatenated literal wide, although the macro's
// text is narrow.
const wchar_t kLibid[] = L"" VX_LIBID_TEXT;
const wchar_t kLibVersion[] = L"" VX_LIBVERSION_TEXT;
const wchar_t kProgId[] = L"" VX_PROGID_TEXT;
constexpr int kProcessBits = sizeof(void*) * 8;

std::string narrow(const std::wstring& s) {
  return to_utf8(s.c_str(), static_cast<std::uint32_t>(s.size()));
}

// Converts in two calls, the first for the length and the second for the text. The length is
// passed explicitly, so no terminator is counted or written. Empty input and a failed conversion
// both give an empty string.
std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &w[0], n);
  return w;
}

// Gives the system's text followed by the code, as in "Class not registered (0x80040154)", or the
// code alone when neither the system nor the table has a text.
std::string hresult_text(HRESULT hr) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The text is copied before the buffer that FormatMessageW allocated is freed. After a failure
  // the pointer is still null, which LocalFree accepts.
  std::string s = n > 0 ? to_utf8(text, n) : std::string();
  LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  // Where the system has no text for them (Wine has none for some), the common ones by name.
  static const struct {
    HRESULT hr;
    const char* text;
  } kKnown[] = {
      {REGDB_E_CLASSNOTREG, "class not registered"},
      {CO_E_CLASSSTRING, "invalid class string: no such ProgID"},
      {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "the DLL could not be found"},
      {HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT), "the DLL is not of this process's bitness"},
      {E_NOINTERFACE, "no such interface"},
  };
  for (const auto& k : kKnown) {
    if (s.empty() && k.hr == hr) s = k.text;
  }
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return s.empty() ? code : s + " (" + code + ")";
}

// The default value of a key in one registry view, environment strings expanded and the
// quotes of a quoted path removed; empty when there is none.
std::wstring read_path(HKEY hive, const std::wstring& path, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) {
    return {};
  }
  wchar_t data[MAX_PATH * 2] = {};
  // One character less than the zeroed buffer is offered, so the text ends in a zero even if the
  // registry value was stored without one. A value too long for it makes the query fail and reads
  // as none.
  DWORD size = sizeof data - sizeof(wchar_t);
  DWORD type = 0;
  const LONG r =
      RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
  std::wstring value = data;
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[MAX_PATH * 2];
    const DWORD n = ExpandEnvironmentStringsW(data, expanded, MAX_PATH * 2);
    // The count returned includes the terminator and exceeds the buffer when the result did not
    // fit; the unexpanded text is kept then.
    if (n > 0 && n <= MAX_PATH * 2) value = expanded;
  }
  // The length test keeps a lone quote character from being taken for both the opening and the
  // closing one.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The file as a program of its bitness would find it: a 32-bit process must not have
// System32 turned into SysWOW64 under it.
Registration examine_file(const std::wstring& path) {
  Registration r;
  r.dll = narrow(path);
  // An empty path stands for a hive without a registration and comes back with an empty dll, which
  // callers test before anything else.
  if (path.empty()) return r;
  PVOID redirection = nullptr;
  // Fails where there is no redirection to turn off, as in a 64-bit process, so just a successful
  // call is undone. The setting belongs to the thread and is restored right after the open, since
  // the handle already refers to the right file.
  const BOOL unredirected = Wow64DisableWow64FsRedirection(&redirection);
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (unredirected) Wow64RevertWow64FsRedirection(redirection);
  if (h == INVALID_HANDLE_VALUE) return r;
  r.exists = true;
  unsigned char head[4096];
  DWORD got = 0;
  // The start of the file is enough as long as the PE header lies in it. Passing the count
  // actually read keeps pe_bitness within the filled part for a short file.
  if (ReadFile(h, head, sizeof head, &got, nullptr)) r.bits = pe_bitness(head, got);
  CloseHandle(h);
  return r;
}

struct Hive {
  HKEY key;
  const char* name;
};
const Hive kMachine{HKEY_LOCAL_MACHINE, "machine-wide"};
const Hive kUser{HKEY_CURRENT_USER, "per user"};

std::wstring class_key() {
  return std::wstring(L"Software\\Classes\\CLSID\\") + kClsid + L"\\InprocServer32";
}

// The type library is registered separately for each platform, under win32 or win64 below the
// version and the language number, here 0 for neutral.
std::wstring typelib_key(int bits) {
  return std::wstring(L"Software\\Classes\\TypeLib\\") + kLibid + L"\\" + kLibVersion +
         (bits == 32 ? L"\\0\\win32" : L"\\0\\win64");
}

// Asks in the same order as broken_text: a missing file has bits 0 as well, so existence comes
// first. An empty result means that the DLL is usable for this bitness.
std::string file_problem(const Registration& r, int bits) {
  if (!r.exists) return ", which does not exist";
  if (r.bits == 0) return ", which is no Windows DLL";
  if (r.bits != bits) return ", which is a " + std::to_string(r.bits) + "-bit DLL";
  return "";
}

// The DLL of the other bitness, as the package lays them out (x86\ beside x64\).
std::wstring sibling(const std::wstring& dll, int bits) {
  // For bits 32 the path C:\Pkg\X64\a.dll becomes C:\Pkg\x86\a.dll: the match is at position 6 and
  // the text on both sides of it is kept. A path without such a folder gives an empty result,
  // which examine_file reports as not existing.
  const std::wstring from = bits == 32 ? L"\\x64\\" : L"\\x86\\";
  const std::wstring to = bits == 32 ? L"\\x86\\" : L"\\x64\\";
  std::wstring lower = dll;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  // The search runs on a lower-case copy because Windows paths ignore case. The copy has the same
  // length, so the position also holds in the original. The last match is taken, the one nearest
  // the file name.
  const std::size_t at = lower.rfind(from);
  if (at == std::wstring::npos) return {};
  return dll.substr(0, at) + to + dll.substr(at + from.size());
}

// Gathers findings in m_out in the order they are shown: the facts of both registry views, the
// ProgID, the trial creation and last the verdict. It is meant for a single run, since a second
// would append to the first one's findings.
class Doctor {
 public:
  std::vector<Finding> run() {
    BOOL wow64 = FALSE;
    IsWow64Process(GetCurrentProcess(), &wow64);
    // A 32-bit process learns that Windows is 64-bit from running under WOW64; a 64-bit process is
    // proof in itself.
    const bool os64 = kProcessBits == 64 || wow64;
    BitnessFacts b32 = view(32, KEY_WOW64_32KEY);
    BitnessFacts b64;
    b64.bits = 64;
    // Without a 64-bit view the facts stay empty and present stays false, which the judgement and
    // fix_dll both test. Otherwise the whole structure is replaced by what view returns.
    b64.present = os64;
    if (os64) b64 = view(64, KEY_WOW64_64KEY);
    // Both views must have been read first, since each call may look at the other bitness's paths,
    // and both calls must precede judge_registrations, which puts fix_dll into its commands.
    fix_dll(b32, b64);
    fix_dll(b64, b32);
    progid();
    create();
    for (Finding& f : judge_registrations(b32, b64)) m_out.push_back(std::move(f));
    return m_out;
  }

 private:
  // Reads one registry view through sam, reports what it finds and returns the facts for the later
  // judgement. Nothing is judged here about which programs are served.
  BitnessFacts view(int bits, REGSAM sam) {
    BitnessFacts b;
    b.bits = bits;
    const std::string what = std::to_string(bits) + "-bit class";
    for (const Hive* hive : {&kMachine, &kUser}) {
      Registration r = examine_file(read_path(hive->key, class_key(), sam));
      if (!r.dll.empty()) {
        const std::string problem = file_problem(r, bits);
        m_out.push_back({problem.empty() ? Level::kOk : Level::kError,
                         what + ", " + hive->name + ": " + r.dll + problem, ""});
      }
      (hive == &kMachine ? b.machine : b.user) = r;
    }
    // With no DLL in either hive there is no class for a type library to serve, so that check is
    // skipped.
    if (b.machine.dll.empty() && b.user.dll.empty()) {
      m_out.push_back({Level::kWarning, what + ": not registered, machine-wide or per user", ""});
      return b;
    }
    bool typelib = false;
    for (const Hive* hive : {&kMachine, &kUser}) {
      // Just existence is checked for these files: a type library need not be a DLL, so its bits
      // may be 0 with nothing wrong.
      const Registration t = examine_file(read_path(hive->key, typelib_key(bits), sam));
      if (t.dll.empty()) continue;
      typelib = true;
      m_out.push_back({t.exists ? Level::kOk : Level::kError,
                       std::to_string(bits) + "-bit type library, " + hive->name + ": " + t.dll +
                           (t.exists ? "" : ", which does not exist"),
                       ""});
    }
    if (!typelib) {
      m_out.push_back({Level::kError,
                       std::to_string(bits) +
                           "-bit type library: not registered, so every late-bound call "
                           "(VBScript, JScript, Office) fails",
                       "register the DLL again (regsvr32 registers the type library with it)"});
    }
    return b;
  }

  // Prefers a DLL of the right bitness that is already registered, the machine's before the
  // user's, and otherwise tries the folder beside the other bitness's DLL. The neighbour is
  // examined itself, so it can be found even if the registered DLL is missing. With no match
  // fix_dll stays empty and the advice falls back to general wording.
  static void fix_dll(BitnessFacts& b, const BitnessFacts& other) {
    if (!b.present) return;
    for (const Registration* r : {&b.machine, &b.user}) {
      if (r->exists && r->bits == b.bits) {
        b.fix_dll = r->dll;
        return;
      }
    }
    for (const Registration* r : {&other.machine, &other.user}) {
      const Registration s = examine_file(sibling(widen(r->dll), b.bits));
      if (s.exists && s.bits == b.bits) {
        b.fix_dll = s.dll;
        return;
      }
    }
  }

  // Resolving is not enough: the ProgID may lead to a different class, so the CLSID found is
  // compared with the expected one as a value and not as text.
  void progid() {
    CLSID found{};
    CLSID ours{};
    CLSIDFromString(kClsid, &ours);
    const std::string name = narrow(kProgId);
    const HRESULT hr = CLSIDFromProgID(kProgId, &found);
    if (FAILED(hr)) {
      m_out.push_back({Level::kError,
                       "ProgID " + name + " does not resolve, so CreateObject(\"" + name +
                           "\") fails: " + hresult_text(hr),
                       "register the DLL again"});
    } else if (!IsEqualCLSID(found, ours)) {
      wchar_t text[64] = {};
      StringFromGUID2(found, text, 64);
      m_out.push_back(
          {Level::kError,
           "ProgID " + name + " names another class, " + narrow(text) + ", not " + narrow(kClsid),
           "register the DLL again"});
    } else {
      m_out.push_back({Level::kOk, "ProgID " + name + " resolves to " + narrow(kClsid), ""});
    }
  }

  // In-process only: a surrogate of the other bitness would hide a missing registration.
  void create() {
    // Success includes S_FALSE, for a thread where COM was already initialised, and that too needs
    // its CoUninitialize. A failure, such as a different threading model already chosen, does not
    // stop the trial, but must not be balanced at the end.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CLSID ours{};
    CLSIDFromString(kClsid, &ours);
    IDispatch* object = nullptr;
    const HRESULT hr = CoCreateInstance(ours, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                        reinterpret_cast<void**>(&object));
    const std::string who = "this " + std::to_string(kProcessBits) + "-bit process";
    if (SUCCEEDED(hr)) {
      // The object has to be released before CoUninitialize, which may unload the DLL that holds
      // its code.
      object->Release();
      m_out.push_back({Level::kOk, who + " created the object in-process", ""});
    } else {
      m_out.push_back({Level::kError,
                       who + " could not create the object in-process: " + hresult_text(hr), ""});
    }
    if (SUCCEEDED(init)) CoUninitialize();
  }

  std::vector<Finding> m_out;
};

}  // namespace

std::vector<Finding> diagnose(const Options& opt) {
  std::vector<Finding> out = Doctor().run();
  // The registration is examined whether or not a port was named; the port check is an addition
  // made on request. Here a port number takes precedence over a device, unlike on Linux.
  if (opt.port == 0 && opt.device.empty()) return out;
  const vx::serial::Target target =
      opt.port != 0 ? vx::serial::resolve_port(opt.port) : vx::serial::resolve_name(opt.device);
  // A target without a device path is probed and reported by its name.
  const std::string device = target.device.empty() ? target.name : target.device;
  const Probe p = probe_port(device);
  if (p.state == PortState::kFree) {
    out.push_back({Level::kOk, device + " is a serial port and opens now", ""});
  } else {
    out.push_back({Level::kError,
                   device + " does not open (" + state_word(p.state) + "): " + p.error,
                   p.state == PortState::kHeld ? "close the program that has the port open"
                                               : "vxctl ports lists the ports this machine has"});
  }
  return out;
}

}  // namespace vxctl
