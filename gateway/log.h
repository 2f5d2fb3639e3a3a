// vxd's log: one line per event on standard error, which the journal takes. Under systemd
// each line starts with its syslog priority, so the journal files it at its level.
#pragma once

#include <string>

namespace vx::gateway {

enum class Level : unsigned char { kError, kWarning, kInfo, kDebug };

// False for a word that names no level ("error", "warning", "info", "debug").
bool parse_level(const std::string& word, Level* out);

class Log {
 public:
  Log();
  void set_level(Level level) { m_level = level; }
  bool enabled(Level level) const { return level <= m_level; }
  void write(Level level, const std::string& line) const;  // thread-safe
  void error(const std::string& line) const { write(Level::kError, line); }
  void warning(const std::string& line) const { write(Level::kWarning, line); }
  void info(const std::string& line) const { write(Level::kInfo, line); }
  void debug(const std::string& line) const { write(Level::kDebug, line); }

 private:
  Level m_level = Level::kInfo;
  bool m_journal = false;
};

}  // namespace vx::gateway
