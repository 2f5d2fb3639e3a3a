// BSD sockets: a non-blocking connect timed with ppoll, no SIGPIPE on a closed peer.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "serial/network_socket.h"
#include "serial/posix_wait.h"

namespace vx::serial::net {

namespace {

// One address: 0 connected, else an errno value.
int connect_one(const addrinfo* ai, long long deadline_ns, Socket* fd_out) {
  const int fd =
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return errno;
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      const int ready = wait_fd(fd, POLLOUT, deadline_ns);
      socklen_t len = sizeof err;
      if (ready == 0) {
        err = ETIMEDOUT;
      } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    return err;
  }
  // Frames are small and each waits for its reply: send them at once.
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  *fd_out = fd;
  return 0;
}

}  // namespace

Socket connect_before(const char* host, const char* port, long long deadline_ns, int* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // A name is looked up by the system's resolver, under its own time-out.
  const int gai = getaddrinfo(host, port, &hints, &list);
  if (gai != 0) {
    *error = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return kNoSocket;
  }
  const Socket s = connect_first(list, deadline_ns, connect_one, error);
  freeaddrinfo(list);
  return s;
}

int wait_ready(Socket s, bool for_write, long long until_ns) {
  return wait_fd(static_cast<int>(s), for_write ? POLLOUT : POLLIN, until_ns);
}

long send_some(Socket s, const std::uint8_t* p, std::size_t n, int* error) {
  for (;;) {
    const ssize_t w = ::send(static_cast<int>(s), p, n, MSG_NOSIGNAL);
    if (w >= 0) return static_cast<long>(w);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    *error = errno;
    return kFailed;
  }
}

long recv_some(Socket s, std::uint8_t* p, std::size_t n, int* error) {
  for (;;) {
    const ssize_t r = ::recv(static_cast<int>(s), p, n, 0);
    if (r > 0) {
      // A device server that sends each byte as it comes off the line holds the next small
      // segment until this one is acknowledged (Nagle); a delayed acknowledgement would then
      // open a gap longer than the reply's. The kernel drops quick mode on its own, so it is
      // asked for again after every segment.
      const int one = 1;
      (void)setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    *error = errno;
    return kFailed;
  }
}

void close_socket(Socket s) {
  if (s != kNoSocket) ::close(static_cast<int>(s));
}

}  // namespace vx::serial::net
