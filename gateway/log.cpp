/*
 * Turns level words into levels and writes the enabled lines to standard error, with one mutex for
 * every Log so that lines of different threads do not mix.
 */
#include "gateway/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vx::gateway {

namespace {
std::mutex g_mu;
// Indexed by Level, as kPriorities is; both must keep the order of the enum.
const char* const kWords[] = {"error", "warning", "info", "debug"};
const int kPriorities[] = {3, 4, 6, 7};  // syslog's err, warning, info, debug
}  // namespace

bool parse_level(const std::string& word, Level* out) {
  for (int i = 0; i < 4; ++i) {
    if (word == kWords[i]) {
      *out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

// systemd sets JOURNAL_STREAM when it connects a service's output to the journal.
Log::Log() : m_journal(std::getenv("JOURNAL_STREAM") != nullptr) {}

void Log::write(Level level, const std::string& line) const {
  if (!enabled(level)) return;
  const int i = static_cast<int>(level);
  std::lock_guard<std::mutex> lock(g_mu);
  if (m_journal) {
    std::fprintf(stderr, "<%d>%s\n", kPriorities[i], line.c_str());
  } else {
    std::fprintf(stderr, "vxd: %s%s\n", level <= Level::kWarning ? kWords[i] : "",
                 level <= Level::kWarning ? (": " + line).c_str() : line.c_str());
  }
  std::fflush(stderr);
}

}  // namespace vx::gateway
