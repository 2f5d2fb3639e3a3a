// The one wait of the POSIX backends (the tty in posix_port.cpp, the socket in
// network_socket_posix.cpp): poll one descriptor until a deadline on the monotonic clock.
#pragma once

namespace vx::serial {

// Waits for events on fd until the monotonic time until_ns, with the clock's own precision; a
// signal that interrupts the wait resumes it. 1 ready (the events that came in *revents, when
// given), 0 when until_ns passed first, -1 on an error of the wait itself (errno).
int wait_fd(int fd, short events, long long until_ns, short* revents = nullptr);

}  // namespace vx::serial
