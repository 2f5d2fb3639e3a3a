// What a listener does when accept() fails: for want of descriptors (EMFILE, ENFILE) or of
// memory, the connection stays in the backlog, so trying again at once only fails again in a
// loop that burns a core. The listener waits instead, longer each time up to a second, and
// starts over after the first connection it accepts.
#pragma once

#include <chrono>
#include <string>

#include "gateway/config.h"

namespace vx::gateway {

// A listening socket on at (every address its host names, the first that binds), close-on-exec
// and non-blocking, so that a connection reset between poll and accept cannot hold the loop;
// -1 with *error naming the section's key, the address and why.
int open_listener(const Listen& at, const std::string& section, std::string* error);

// True for the failures of accept() that waiting may cure; the others (a connection reset
// before it was taken, a signal) are tried again at once.
bool accept_wants_resources(int error);

class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{10};
  static constexpr std::chrono::milliseconds kLongest{1000};

  // The wait before the next try, after one more failure.
  std::chrono::milliseconds next();
  void reset() { m_wait = std::chrono::milliseconds(0); }
  // True while failures run on: the first of a run is the one to report.
  bool failing() const { return m_wait.count() != 0; }

 private:
  std::chrono::milliseconds m_wait{0};
};

}  // namespace vx::gateway
