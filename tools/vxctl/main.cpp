// vxctl: checks a port and an indicator from the command line.
#include <iostream>
#include <string>
#include <vector>

#include "tools/vxctl/app.h"
#include "tools/vxctl/host.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vxctl::vxctl_main(args, std::cout, std::cerr, vxctl::host::stdout_is_terminal());
}
