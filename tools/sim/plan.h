// Plan mode: the simulator driven through two files in a folder, so that a test program that
// cannot link the simulator (a Windows program under Wine, which reaches the folder through
// its Z: drive) chooses the line's behaviour case by case.
//
// DIR/plan, written by the test and replaced whole (a rename), holds directives, one a line,
// applied in order once its first line "seq N" differs from the last plan applied:
//   seq N              the plan's number; a plan of this line alone only asks for the state
//   fresh              a new simulator on a new pty, linked at LINK: the state of a new line
//   gone               the simulator and its pty closed: a device unplugged
//   status 0xNN        the status byte
//   weight TEXT        the gross weight text, the load (the rest of the line)
//   xon-xoff on|off    the tty's software flow control, as a previous user left it
//   clear-frames       forget the frames received so far
//   fault CODE SPEC    a one-shot fault for the next frame of CODE, SPEC as parse_fault reads
// DIR/state, written by the simulator and replaced whole whenever it changes:
//   seq N              the last plan applied
//   plan ok|failed     whether its every directive was carried out
//   hung_up 0|1        a fault closed the line
//   batching V,V,...   the batching record, wire order
//   system V,V,...     the system settings, ascending number
//   frame HEX          each frame received, in order, as hex
//   gone               in place of all but the first two lines while no simulator runs
#pragma once

#include <signal.h>

#include <functional>
#include <optional>
#include <string>

#include "indicator_sim.h"

namespace vxsim {

// A fault from space-separated key=value tokens: reply=0, bytes=HEX, length=N, delay=MS,
// split=N, pause=MS, hang_up=1, burst=MS, burst_bytes=N, jitter=MS, seed=N. Unknown keys and
// bad values give nullopt.
std::optional<Fault> parse_fault(const std::string& spec);

// Serves plans from dir until one of the stop signals (blocked by the caller) arrives.
// configure is applied to each new simulator. Returns a process exit code.
int serve_plan(const std::string& dir, const std::string& link,
               const std::function<void(IndicatorSim&)>& configure, const sigset_t& stop);

}  // namespace vxsim
