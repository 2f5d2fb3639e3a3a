#pragma once

#include <memory>
#include <string>

#include "connection/cvx.h"
#include "platform/platform.h"
#include "serial/open.h"

// CVX on the port the factory makes for a name (a path, a port number, a device server's
// URL), as a face opens one.
struct OpenedByName {
  std::unique_ptr<vx::serial::Port> port;
  CVX vx;
  vx::Result open(const std::string& name, vx::Long rate) {
    const vx::serial::Target target = vx::serial::resolve_name(name);
    port = vx::serial::make_port(target);
    if (port == nullptr) return vx::kPortFailed;
    vx.attach_port(port.get());
    return vx.OpenDevice(target.device.c_str(), rate);
  }
};

// An automation string as 8-bit text (every unit below 0x100) and freed.
inline std::string take_text(vx::AutoStr s) {
  std::string out;
  for (std::uint32_t i = 0; i < vx::autostr_len(s); ++i) out += static_cast<char>(s[i] & 0xFF);
  vx::autostr_free(s);
  return out;
}

inline std::u16string take_units(vx::AutoStr s) {
  std::u16string out(reinterpret_cast<const char16_t*>(s), vx::autostr_len(s));
  vx::autostr_free(s);
  return out;
}

inline std::string write_str(CVX& vx) {
  vx::AutoStr s = nullptr;
  vx.get_WriteStr(&s);
  return take_text(s);
}

inline std::string read_str(CVX& vx) {
  vx::AutoStr s = nullptr;
  vx.get_ReadStr(&s);
  return take_text(s);
}

inline std::string weight_str(CVX& vx) {
  vx::AutoStr s = nullptr;
  vx.get_WeightStr(&s);
  return take_text(s);
}

// The seven flags IsZero..IsStable as a string of '0' and '1'.
inline std::string flags(CVX& vx) {
  using Getter = vx::Result (CVX::*)(vx::Long*);
  const Getter getters[] = {&CVX::get_IsZero, &CVX::get_IsTare, &CVX::get_IsGross, &CVX::get_IsHold,
                            &CVX::get_IsLow,  &CVX::get_IsHigh, &CVX::get_IsStable};
  std::string out;
  for (Getter g : getters) {
    vx::Long v = -7;
    (vx.*g)(&v);
    out += v == 1 ? '1' : v == 0 ? '0' : '?';
  }
  return out;
}

inline std::string crlf(const std::string& s) {
  return s + "\r\n";
}
