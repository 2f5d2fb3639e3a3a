#include "serial/open_backend.h"

namespace vx::serial {

std::string local_device(const std::string& name) {
  // The device namespace serves every port; a bare "COM10" does not open.
  if (name.rfind("\\\\.\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

}  // namespace vx::serial
