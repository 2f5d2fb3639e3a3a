// What the name-to-port factory leaves to the backend (open_posix.cpp, open_win32.cpp, one is
// built).
#pragma once

#include <string>

namespace vx::serial {

// The path that opens a device named by the user: on POSIX the name as given; on Windows
// "COM12" as \\.\COM12, since a bare COM10 and above does not open.
std::string local_device(const std::string& name);

}  // namespace vx::serial
