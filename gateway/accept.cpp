#include "gateway/accept.h"

#include <algorithm>
#include <cerrno>

namespace vx::gateway {

bool accept_wants_resources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

std::chrono::milliseconds AcceptBackoff::next() {
  m_wait = m_wait.count() == 0 ? kFirst : std::min(m_wait * 2, kLongest);
  return m_wait;
}

}  // namespace vx::gateway
