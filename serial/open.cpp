/*
 * Turns a name or port number into a Target, and a Target into a port that is still to be opened.
 * resolve_name tries the name as a port number first and passes it to resolve_port, which looks up
 * the mapped device; other names are judged as URL or path. A failure travels as a kBadName Target
 * with its reason, for which make_port returns null.
 */
#include "serial/open.h"

#include <new>

#include "serial/network_port.h"
#include "serial/open_backend.h"

namespace vx::serial {

namespace {

constexpr char kBadUrl[] = "not a device server's name: rfc2217://HOST:PORT or tcp://HOST:PORT";

// The kind of what device opens; a malformed URL is a bad name.
NameKind kind_of_device(const std::string& device) {
  if (!is_network_device(device.c_str())) return NameKind::kPath;
  Endpoint ep;
  if (!parse_endpoint(device.c_str(), &ep)) return NameKind::kBadName;
  return ep.telnet ? NameKind::kRfc2217 : NameKind::kTcp;
}

// "3" and "017" are port numbers; "3a", "-3" and "" are not.
bool port_number(const std::string& name, std::int32_t* n) {
  // Nine digits at most keep v within 999999999, so it cannot overflow 32 bits; a longer run of
  // digits is judged as a device name instead.
  if (name.empty() || name.size() > 9) return false;
  std::int32_t v = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *n = v;
  return true;
}

// Fields already filled in, such as port and device, survive in the returned Target.
Target bad(Target t, std::string problem) {
  t.kind = NameKind::kBadName;
  t.opens = NameKind::kBadName;
  t.problem = std::move(problem);
  return t;
}

}  // namespace

Target resolve_port(std::int32_t port) {
  Target t;
  t.name = std::to_string(port);
  t.port = port;
  char device[1024];
  bool from_variable = false;
  if (port < kMinPortNumber || port > kMaxPortNumber) {
    return bad(t, "COM" + t.name + " maps to no device: a port number is " +
                      std::to_string(kMinPortNumber) + ".." + std::to_string(kMaxPortNumber));
  }
  // A mapping too long for a device name.
  if (!device_for_port(port, device, sizeof device, &from_variable)) {
    return bad(t, "COM" + t.name + " maps to no device");
  }
  t.device = device;
  t.origin = from_variable ? kPortVariable + t.name : kDefaultOrigin;
  t.kind = NameKind::kPort;
  t.opens = kind_of_device(t.device);
  if (t.opens == NameKind::kBadName) {
    return bad(t, t.origin + " holds " + t.device + ", " + kBadUrl);
  }
  return t;
}

Target resolve_name(const std::string& name) {
  std::int32_t n = 0;
  if (port_number(name, &n)) {
    Target t = resolve_port(n);
    // "017" resolves as port 17 but keeps its own spelling here; problem and origin still say 17.
    t.name = name;
    return t;
  }
  Target t;
  t.name = name;
  if (name.empty()) return bad(t, "no device named");
  t.kind = kind_of_device(name);
  if (t.kind == NameKind::kBadName) return bad(t, kBadUrl);
  // Only a path gets the platform's prefix; a URL must reach the network backend unchanged.
  t.device = t.kind == NameKind::kPath ? local_device(name) : name;
  t.opens = t.kind;
  return t;
}

std::unique_ptr<Port> make_port(const Target& target) noexcept {
  if (target.kind == NameKind::kBadName) return nullptr;
  // A throwing new would end the program here, since the function is noexcept.
  if (target.network()) return std::unique_ptr<Port>(new (std::nothrow) NetworkPort);
  return std::unique_ptr<Port>(new (std::nothrow) SystemPort);
}

}  // namespace vx::serial
