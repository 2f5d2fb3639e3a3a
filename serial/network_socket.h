// The few socket calls the network backend makes, behind one face: network_socket_posix.cpp
// (BSD sockets) or network_socket_win32.cpp (Winsock), one is built. Everything is
// non-blocking and bounded by a deadline on the monotonic clock, in nanoseconds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::serial::net {

using Socket = std::intptr_t;  // a descriptor, or a SOCKET
constexpr Socket kNoSocket = -1;

// Results of send_some and recv_some besides a count.
constexpr long kClosed = 0;       // recv only: the peer closed its side
constexpr long kWouldBlock = -2;  // nothing can move now
constexpr long kFailed = -1;      // the connection is broken; *error says why

// Resolves host (a name or a numeric address, IPv4 or IPv6) and port, and connects to the first
// address that accepts before deadline_ns. kNoSocket on failure, with an errno value in
// *error (ETIMEDOUT when the deadline passed).
Socket connect_before(const char* host, const char* port, long long deadline_ns, int* error);

// 1 when s is ready to read (for_write false) or write, also when it has failed or closed;
// 0 when until_ns passed first; -1 on an error of the wait itself.
int wait_ready(Socket s, bool for_write, long long until_ns);

long send_some(Socket s, const std::uint8_t* p, std::size_t n, int* error);
long recv_some(Socket s, std::uint8_t* p, std::size_t n, int* error);
void close_socket(Socket s);

}  // namespace vx::serial::net
