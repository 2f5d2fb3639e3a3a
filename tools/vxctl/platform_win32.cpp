#include <io.h>
#include <windows.h>

#include "serial/network_port.h"
#include "tools/vxctl/platform.h"

namespace vxctl::platform {

std::string device_path(const std::string& name) {
  // The device namespace serves every port; a bare "COM10" does not open.
  if (name.rfind("\\\\.\\", 0) == 0 || vx::serial::is_network_device(name.c_str())) return name;
  return "\\\\.\\" + name;
}

std::unique_ptr<vx::serial::Port> port_for(const std::string& device) {
  // The network backend is vxctl's own here: the DLL's system port opens COM ports only.
  if (vx::serial::is_network_device(device.c_str())) {
    return std::make_unique<vx::serial::NetworkPort>();
  }
  return std::make_unique<vx::serial::SystemPort>();
}

bool stdout_is_terminal() {
  return _isatty(1) != 0;
}

std::unique_ptr<Simulator> start_simulator(std::string* error) {
  *error = "the built-in simulator runs on Linux only; name a port with --port N";
  return nullptr;
}

std::string group_of(const std::string&) {
  return "";
}

std::string error_text(int os_code) {
  char buf[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(os_code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(os_code) : text;
}

std::string file_kind(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return "";
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a directory" : "a regular file";
}

}  // namespace vxctl::platform
