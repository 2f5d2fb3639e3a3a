/*
 * Passes the device name through unchanged, since POSIX opens it as given.
 */
#include "serial/open_backend.h"

namespace vx::serial {

std::string local_device(const std::string& name) {
  return name;
}

}  // namespace vx::serial
