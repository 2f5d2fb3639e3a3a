// Device servers in ports and doctor: a port that names one (rfc2217://, tcp://) is reached over
// the network, never opened as a file. One open through the layer tells each step apart: the
// name resolves, the connection opens, the negotiation completes, the rate is accepted; doctor
// then makes one exchange. Built on both systems, as the network backend is.
#pragma once

#include <cstdint>
#include <vector>

#include "serial/open.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

// Connects and negotiates at rate, then closes: kFree when the server took the connection,
// kHeld when it says another client has its port, kNoDevice when the host is unknown or
// nothing accepts there, kFailed for the rest, with the failure's words in error.
Probe probe_server(const vx::serial::Target& target, std::int32_t rate);

// doctor's findings for a device server, each problem with its fix, ending at the first step
// that fails: the name, the host, the connection, the negotiation, the rate, one weight
// request at address.
std::vector<Finding> check_server(const vx::serial::Target& target, std::int32_t rate,
                                  std::int32_t address);

}  // namespace vxctl
