// What the system lets a failure's words say about a device, one file per platform
// (os_facts_posix.cpp, os_facts_win32.cpp), chosen once in the build.
#pragma once

#include <string>

namespace vx::indicator {

// The group whose members may open device; empty when unknown.
std::string group_of(const std::string& device);
// The system's text for an error code (errno, GetLastError).
std::string error_text(int os_code);
// "a regular file", "a directory", ...; empty for a device or where unknown.
std::string file_kind(const std::string& path);

}  // namespace vx::indicator
