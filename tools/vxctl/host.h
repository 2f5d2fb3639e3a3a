// What vxctl does differently on each host system, one implementation file per backend
// (host_posix.cpp, host_win32.cpp), chosen once in the build. How a name becomes a port is
// serial/open.h's.
#pragma once

#include <memory>
#include <string>

namespace vxctl::host {

// Whether standard output is a terminal.
bool stdout_is_terminal();

// The indicator simulated on a pseudo-terminal inside this process, where the system has one.
class Simulator {
 public:
  virtual ~Simulator() = default;
  virtual const std::string& device() const = 0;
};

// Null with *error set where it cannot start or does not exist.
std::unique_ptr<Simulator> start_simulator(std::string* error);

// For the message of a failed open, as far as this system lets us see: the group whose
// members may open device, empty when unknown; the system's text for an error code.
std::string group_of(const std::string& device);
std::string error_text(int os_code);
// "a regular file", "a directory", ...; empty for a device or where unknown.
std::string file_kind(const std::string& path);

}  // namespace vxctl::host
