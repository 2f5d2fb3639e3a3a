// vxctl: checks a port and an indicator from the command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "tools/vxctl/app.h"

#ifdef _WIN32
#include <io.h>
#define VXCTL_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define VXCTL_ISATTY(fd) isatty(fd)
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return vxctl::vxctl_main(args, std::cout, std::cerr, VXCTL_ISATTY(1) != 0);
}
