// The line as the simulator's end of it sees the client's settings: the rate the client set on
// the pty, and what bytes sent at one rate become when a receiver samples them at another.
#pragma once

#include <string>
#include <string_view>

namespace vxsim {

// The output rate the client set on the slave, read through the master; 0 when unknown.
int client_rate(int master_fd);

// The bytes a receiver at to_baud takes from bytes sent back to back at from_baud, 8N1: the
// receiver waits for a falling edge, samples each bit in the middle of its own bit time, and
// delivers a byte whose stop bit it read as 0 (a framing error) as NUL, as a raw Linux tty
// does. Equal rates give the bytes unchanged.
std::string resample(std::string_view bytes, int from_baud, int to_baud);

}  // namespace vxsim
