/*
 * Turns a configured address into a listening socket and paces the retries after a failed
 * accept(). open_listener hands its caller a descriptor to own, or -1 with a message;
 * accept_wants_resources picks out the errors worth waiting for, and AcceptBackoff supplies a wait
 * that grows until reset() clears it.
 */
#include "gateway/accept.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vx::gateway {

int open_listener(const Listen& at, const std::string& section, std::string* error) {
  const std::string where = "[" + section + "] listen " + at.text;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(at.port);
  if (const int gai = getaddrinfo(at.host.c_str(), port.c_str(), &hints, &found); gai != 0) {
    *error = where + ": " + gai_strerror(gai);
    return -1;
  }
  int listener = -1;
  int why = 0;
  for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    const int on = 1;
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) {
      listener = fd;
    } else {
      // errno is saved before close() can overwrite it. A later address that fails replaces it, so
      // the message gives the last failure.
      why = errno;
      if (fd >= 0) ::close(fd);
    }
  }
  freeaddrinfo(found);
  if (listener < 0) {
    *error = where + ": cannot bind: " + std::strerror(why);
    if (why == EACCES && at.port < 1024) {
      *error += "; a port under 1024 needs CAP_NET_BIND_SERVICE (the unit file grants it)";
    }
  }
  return listener;
}

bool accept_wants_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::chrono::milliseconds AcceptBackoff::next() {
  // Zero means no failure yet, so a run goes 10, 20, 40, 80, 160, 320, 640 and then stays at 1000
  // ms.
  m_wait = m_wait.count() == 0 ? kFirst : std::min(m_wait * 2, kLongest);
  return m_wait;
}

}  // namespace vx::gateway
