// The commands of vxctl, each a function of a Session whose port is open (scan opens it at
// each rate itself).
#pragma once

#include "tools/vxctl/session.h"

namespace vxctl {

// opt().command on the open port: the one table of commands.
int run_on_open_port(Session& s);

int run_weight(Session& s);  // weight and weight --stable
int run_watch(Session& s);
int run_scan(Session& s);
int run_key(Session& s);
int run_select(Session& s);
int run_batching(Session& s);  // get and set
int run_system(Session& s);    // get and set

}  // namespace vxctl
