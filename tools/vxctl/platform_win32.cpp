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

}  // namespace vxctl::platform
