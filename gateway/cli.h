// vxd's command line, read into options; the help text is the manual page's source too.
#pragma once

#include <string>
#include <vector>

#include "gateway/log.h"

namespace vx::gateway {

struct Options {
  std::string config;  // --config FILE; empty for the default
  bool config_given = false;
  std::string check;  // --check-config FILE
  int sim = 0;        // --sim N
  Level level = Level::kInfo;
  bool help = false;
  bool version = false;
};

inline constexpr int kExitUsage = 64;  // sysexits' EX_USAGE
inline constexpr int kMaxSim = 256;

extern const char kHelp[];

// False with *error set for a refused command line.
bool parse_options(const std::vector<std::string>& args, Options* out, std::string* error);

}  // namespace vx::gateway
