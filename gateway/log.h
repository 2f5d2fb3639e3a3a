// vxd's log: one line per event on standard error, which the journal takes. Under systemd
// each line starts with its syslog priority, so the journal files it at its level.
// Much of what is logged comes from outside (a topic, a request's words): every line is escaped
// here, so that no sender can end it and forge another at any priority, and refusals are
// counted rather than written one by one, so that a flood of them cannot fill the journal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vx::gateway {

enum class Level : unsigned char { kError, kWarning, kInfo, kDebug };

// False for a word that names no level ("error", "warning", "info", "debug").
bool parse_level(const std::string& word, Level* out);

// The text as one printable line: \n, \r, \t and \\ for themselves, \xNN for every other
// control byte, DEL, C1 control and byte that is not part of well-formed UTF-8.
std::string escaped(std::string_view text);

class Log {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The window in which refusals of one source and cause after the first are only counted.
  static constexpr std::chrono::seconds kRefusalWindow{60};

  Log();
  // To a stream of the caller's, in the plain form or the journal's, with the caller's clock.
  Log(std::FILE* out, bool journal, Clock clock);
  void set_level(Level level) { m_level = level; }
  bool enabled(Level level) const { return level <= m_level; }
  void write(Level level, const std::string& line) const;  // thread-safe
  void error(const std::string& line) const { write(Level::kError, line); }
  void warning(const std::string& line) const { write(Level::kWarning, line); }
  void info(const std::string& line) const { write(Level::kInfo, line); }
  void debug(const std::string& line) const { write(Level::kDebug, line); }
  // A request refused on account of its sender: the first of a source (an indicator, a unit)
  // and a cause (fixed words of the caller's, never the sender's) is written, the others in
  // the minute after it are only counted, and the count is written by the first line of any
  // kind once that minute is over.
  void refusal(Level level, const std::string& source, const std::string& cause,
               const std::string& line) const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    Level level;
    std::size_t more = 0;  // refusals counted, not written
  };
  // Both with the log's lock held.
  void emit(Level level, const std::string& line) const;
  void close_windows(std::chrono::steady_clock::time_point now) const;

  Level m_level = Level::kInfo;
  std::FILE* m_out;
  bool m_journal = false;
  Clock m_clock;
  // By source and cause; only those whose minute has not been closed. Sources and causes are
  // the caller's words, bounded by the configuration.
  mutable std::map<std::pair<std::string, std::string>, Window> m_windows;
};

}  // namespace vx::gateway
