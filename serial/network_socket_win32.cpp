// Winsock: the same non-blocking calls, WSAPoll for the waits (whole milliseconds, rounded up)
// and Winsock's errors turned into the errno values the network port reports.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>

#include "platform/platform.h"
#include "serial/network_socket.h"

namespace vx::serial::net {

namespace {

// Winsock must be started before any other socket call. The static runs WSAStartup once, on first
// use, and keeps the result, so a failed start is not retried and later connects fail with EIO.
bool started() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

// An aborted connection counts as a reset, and a code not listed becomes EIO.
int errno_of(int wsa) {
  switch (wsa) {
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAECONNRESET:
    case WSAECONNABORTED:
      return ECONNRESET;
    case WSAENETUNREACH:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    default:
      return EIO;
  }
}

// Rounding up keeps a wait with under a millisecond left from becoming a zero time-out, which
// would return at once: 1 ns gives 1 ms, 1,000,001 ns gives 2 ms. A deadline already passed
// returns 0 without polling, even if the socket is ready; a negative time-out would make WSAPoll
// wait forever.
int wait_socket(SOCKET s, short events, long long until_ns) {
  const long long left = until_ns - monotonic_ns();
  if (left <= 0) return 0;
  WSAPOLLFD p{};
  p.fd = s;
  p.events = events;
  const int ready = WSAPoll(&p, 1, static_cast<INT>((left + 999999) / 1000000));
  return ready == SOCKET_ERROR ? -1 : ready;
}

int connect_one(const addrinfo* ai, long long deadline_ns, Socket* out) {
  SOCKET s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
  if (s == INVALID_SOCKET) return errno_of(WSAGetLastError());
  u_long nonblocking = 1;
  int err = 0;
  if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
    err = errno_of(WSAGetLastError());
  } else if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    const int wsa = WSAGetLastError();
    // On a non-blocking socket this code means the connect is under way, as EINPROGRESS does on
    // POSIX; any other is final.
    if (wsa != WSAEWOULDBLOCK) {
      err = errno_of(wsa);
    } else {
      const int ready = wait_socket(s, POLLWRNORM, deadline_ns);
      int so = 0;
      int len = sizeof so;
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0 ||
                 getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so), &len) != 0) {
        err = errno_of(WSAGetLastError());
      } else if (so != 0) {
        // SO_ERROR holds a Winsock code here, not an errno value, so it is translated too.
        err = errno_of(so);
      }
    }
  }
  // *out is set only on success, so a failed socket has to be closed here before connect_first
  // moves on to the next address.
  if (err != 0) {
    closesocket(s);
    return err;
  }
  const BOOL one = TRUE;
  (void)setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  *out = static_cast<Socket>(s);
  return 0;
}

}  // namespace

Socket connect_before(const char* host, const char* port, long long deadline_ns, int* error) {
  if (!started()) {
    *error = EIO;
    return kNoSocket;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // The lookup blocks under the system's own time-out; deadline_ns bounds only the connects after
  // it.
  if (getaddrinfo(host, port, &hints, &list) != 0) {
    *error = EHOSTUNREACH;
    return kNoSocket;
  }
  const Socket s = connect_first(list, deadline_ns, connect_one, error);
  freeaddrinfo(list);
  return s;
}

int wait_ready(Socket s, bool for_write, long long until_ns) {
  return wait_socket(static_cast<SOCKET>(s), for_write ? POLLWRNORM : POLLRDNORM, until_ns);
}

// May take fewer than n bytes; the count returned tells the caller where to resume.
long send_some(Socket s, const std::uint8_t* p, std::size_t n, int* error) {
  const int w =
      send(static_cast<SOCKET>(s), reinterpret_cast<const char*>(p), static_cast<int>(n), 0);
  if (w >= 0) return w;
  const int wsa = WSAGetLastError();
  if (wsa == WSAEWOULDBLOCK) return kWouldBlock;
  *error = errno_of(wsa);
  return kFailed;
}

long recv_some(Socket s, std::uint8_t* p, std::size_t n, int* error) {
  const int r = recv(static_cast<SOCKET>(s), reinterpret_cast<char*>(p), static_cast<int>(n), 0);
  // Zero passes through as kClosed: the peer has finished sending.
  if (r >= 0) return r;
  const int wsa = WSAGetLastError();
  if (wsa == WSAEWOULDBLOCK) return kWouldBlock;
  *error = errno_of(wsa);
  return kFailed;
}

void close_socket(Socket s) {
  if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

}  // namespace vx::serial::net
