/*
 * Gives the answers about the host that Windows can: a terminal check, system error text and a
 * coarse file kind, while the simulator is refused with a message and the group stays empty.
 */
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

std::string group_of(const std::string&) {
  return "";
}

std::string error_text(int os_code) {
  char buf[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(os_code), 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // System messages usually end in a full stop and a line break, which would split the caller's
  // sentence.
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  // FormatMessageA returns 0 for a code it has no text for, so 99999 becomes "error 99999".
  return text.empty() ? "error " + std::to_string(os_code) : text;
}

std::string file_kind(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return "";
  return (a & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a directory" : "a regular file";
}

}  // namespace vxctl::host
