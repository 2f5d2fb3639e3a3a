// vxctl as a function of its arguments and streams, so the tests run it in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vxctl {

// args without argv[0]; tty tells whether out is a terminal. Returns the exit code.
int vxctl_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               bool tty);

}  // namespace vxctl
