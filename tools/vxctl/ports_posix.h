// The Linux port list over another root, so that a test can lay out /dev and /sys itself.
#pragma once

#include <string>
#include <vector>

#include "tools/vxctl/ports.h"

namespace vxctl {

// list_ports() with ROOT/dev and ROOT/sys/class/tty in place of /dev and /sys/class/tty;
// "" is the machine's own.
std::vector<SerialPort> list_ports_in(const std::string& root);

}  // namespace vxctl
