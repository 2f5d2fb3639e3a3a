// The few socket calls the network backend makes, behind one face: network_socket_posix.cpp
// (BSD sockets) or network_socket_win32.cpp (Winsock), one is built. Everything is
// non-blocking and bounded by a deadline on the monotonic clock, in nanoseconds.
#pragma once

#include <cerrno>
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

// The loop of connect_before on either system: each resolved address in turn (the system's
// addrinfo list) until one connects or the deadline passes on one. connect_one(address,
// deadline_ns, &socket) gives 0 or an errno value.
template <class Address, class Connect>
Socket connect_first(const Address* list, long long deadline_ns, Connect connect_one, int* error) {
  int err = EHOSTUNREACH;
  Socket s = kNoSocket;
  for (const Address* ai = list; ai != nullptr; ai = ai->ai_next) {
    err = connect_one(ai, deadline_ns, &s);
    if (err == 0 || err == ETIMEDOUT) break;
  }
  if (err != 0) {
    *error = err;
    return kNoSocket;
  }
  return s;
}

long send_some(Socket s, const std::uint8_t* p, std::size_t n, int* error);
long recv_some(Socket s, std::uint8_t* p, std::size_t n, int* error);
void close_socket(Socket s);

}  // namespace vx::serial::net
