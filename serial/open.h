// The one way from a name to a port: a device path, a port number (as text, "3"), or a
// device server's URL (rfc2217://HOST:PORT, tcp://HOST:PORT). Every face opens through here,
// so none reads VX_COM<n> or picks a backend itself. It is built with the network backend
// (in the core on POSIX, in vxnet on Windows); the DLL links neither and opens COM ports only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serial/port.h"

namespace vx::serial {

enum class NameKind : std::uint8_t {
  kPath,     // a device path, opened as given
  kPort,     // a port number, mapped to a device
  kRfc2217,  // a device server with the Com Port Control option: it sets the line
  kTcp,      // a raw device server: the line is the server's, a rate means nothing
  kBadName,  // names nothing that opens (a malformed URL, no name, a port number out of range)
};

// The port numbers, COM1 to COM255: resolve_port maps no other, and every face that takes or
// lists a port number keeps to these.
inline constexpr std::int32_t kMinPortNumber = 1;
inline constexpr std::int32_t kMaxPortNumber = 255;

// The origin of a port number's mapping where the environment set none.
inline constexpr char kDefaultOrigin[] = "the default";

// What a name meant, before anything was opened.
struct Target {
  NameKind kind = NameKind::kBadName;
  std::string name;       // as given
  std::int32_t port = 0;  // a port number's: the number (also when its mapping is bad)
  std::string device;     // what is opened: the path, the mapped device, or the URL
  std::string origin;   // a port number's: where the mapping came from, "VX_COM3" or "the default"
  std::string problem;  // kBadName: why, in words
  // The kind of what is opened: a port number mapped to a URL is a device server.
  NameKind opens = NameKind::kBadName;
  bool network() const { return opens == NameKind::kRfc2217 || opens == NameKind::kTcp; }
};

Target resolve_name(const std::string& name);
Target resolve_port(std::int32_t port);

// A new, unopened port of the backend that opens target.device; null for kBadName (and
// when memory is short).
std::unique_ptr<Port> make_port(const Target& target) noexcept;

}  // namespace vx::serial
