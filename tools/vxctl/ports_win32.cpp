// The ports of a Windows machine: the registry's SERIALCOMM list, each opened as the port
// does. Windows does not say which program holds a port.
#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "serial/open.h"
#include "tools/vxctl/ports.h"
#include "tools/vxctl/text.h"

namespace vxctl {

namespace {

// s must end in a zero, as the length is counted here.
std::string narrow(const wchar_t* s) {
  return to_utf8(s, static_cast<std::uint32_t>(wcslen(s)));
}

// The system allocates the buffer and stores its address in text, hence the cast and the
// LocalFree(). When there is no message for the code, n is 0 and the result is of the form "error
// 5"; text is then still null, which LocalFree() accepts.
std::string system_message(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string s = n > 0 ? to_utf8(text, n) : "error " + std::to_string(error);
  LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

// "COM12" to 12; 0 for anything else.
int com_number(const std::string& name) {
  // Four characters are the least that hold a digit after the prefix.
  if (name.size() < 4 || name.compare(0, 3, "COM") != 0) return 0;
  char* end = nullptr;
  const long n = std::strtol(name.c_str() + 3, &end, 10);
  // The whole rest must be a number in range: "COM3x" stops strtol at the x and gives 0.
  return *end == '\0' && n >= vx::serial::kMinPortNumber && n <= vx::serial::kMaxPortNumber
             ? static_cast<int>(n)
             : 0;
}

}  // namespace

Probe probe_port(const std::string& device) {
  Probe p;
  // Share mode 0 asks for the port exclusively, so the open fails while another program has it.
  const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    switch (e) {
      case ERROR_ACCESS_DENIED:  // what Windows says of a port another program has open
      case ERROR_SHARING_VIOLATION:
        p.state = PortState::kHeld;
        break;
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        p.state = PortState::kMissing;
        break;
      default:
        p.state = PortState::kFailed;
        break;
    }
    p.error = system_message(e);
    // holders stays empty, and there is no handle to close.
    return p;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  // Reading the line settings succeeds only on a communications device, which tells a serial line
  // from anything else that opens. Nothing is changed on it.
  p.state = GetCommState(h, &dcb) ? PortState::kFree : PortState::kNotSerial;
  CloseHandle(h);
  return p;
}

std::vector<SerialPort> list_ports() {
  std::vector<SerialPort> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    // Without the key there are no ports to list, so this is an empty result and not an error.
    return ports;
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    wchar_t data[256] = {};
    DWORD name_len = 256;
    // One character less than the buffer: registry strings need not end in a zero, and the zeroed
    // last element then ends the text for narrow().
    DWORD data_size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = RegEnumValueW(key, i, name, &name_len, nullptr, &type,
                                 reinterpret_cast<BYTE*>(data), &data_size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    SerialPort p;
    const std::string com = narrow(data);
    p.device = "\\\\.\\" + com;
    p.kind = "registry";
    p.driver = narrow(name);
    // A name that is not COM<n> is still listed, with no number.
    if (const int n = com_number(com)) p.com.push_back(n);
    ports.push_back(p);
  }
  RegCloseKey(key);
  // By number, so that COM3 comes before COM12, which as text would be the other way round.
  std::sort(ports.begin(), ports.end(), [](const SerialPort& a, const SerialPort& b) {
    return a.com.empty() || b.com.empty() ? a.device < b.device : a.com[0] < b.com[0];
  });
  for (SerialPort& p : ports) p.probe = probe_port(p.device);
  return ports;
}

}  // namespace vxctl
