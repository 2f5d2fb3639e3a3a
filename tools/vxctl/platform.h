// What vxctl does differently on each system, one implementation file per platform
// (platform_posix.cpp, platform_win32.cpp), chosen once in the build.
#pragma once

#include <memory>
#include <string>

#include "serial/port.h"

namespace vxctl::platform {

// The path that opens what the user named with --device: a Linux path as given; on Windows
// "COM12" as \\.\COM12, so that every port number opens. A device server's URL stays as given.
std::string device_path(const std::string& name);

// The port that opens device: the system's, which on POSIX also takes a device server's URL;
// on Windows, where the system port opens COM ports alone, the network port for a URL.
std::unique_ptr<vx::serial::Port> port_for(const std::string& device);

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

}  // namespace vxctl::platform
