/*
 * Describes devices and errors through Win32 message and attribute calls; the group is always
 * unknown here.
 */
#include <windows.h>

#include "indicator/os_facts.h"

namespace vx::indicator {

std::string group_of(const std::string&) {
  return "";
}

std::string error_text(int os_code) {
  char buf[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(os_code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // Strips the message's closing stop and line end: "Access is denied.\r\n" loses three
  // characters.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return text.empty() ? "error " + std::to_string(os_code) : text;
}

std::string file_kind(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  // Tested first because this value has every bit set, the directory bit included.
  if (a == INVALID_FILE_ATTRIBUTES) return "";
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a directory" : "a regular file";
}

}  // namespace vx::indicator
