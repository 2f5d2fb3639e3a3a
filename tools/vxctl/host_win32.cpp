#include <io.h>
#include <windows.h>

#include "tools/vxctl/host.h"

namespace vxctl::host {

bool stdout_is_terminal() {
  return _isatty(1) != 0;
}

std::unique_ptr<Simulator> start_simulator(std::string* error) {
  *error = "the built-in simulator runs on Linux only; name a port with --port N";
  return nullptr;
}

}  // namespace vxctl::host
