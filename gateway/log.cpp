/*
 * Formats log lines, escapes them and writes them to a stdio stream, folding repeated refusals
 * into counts. write and refusal take the same path: read the clock, lock, close the windows that
 * have run out, then emit, so a pending count is printed ahead of the new line. emit and
 * close_windows rely on the caller's lock and must not take it themselves, since the mutex is not
 * recursive.
 */
#include "gateway/log.h"

#include <cstdlib>
#include <mutex>

namespace vx::gateway {

namespace {
std::mutex g_mu;
// Both tables are indexed by Level's numeric value, so their order must follow the enum.
const char* const kWords[] = {"error", "warning", "info", "debug"};
const int kPriorities[] = {3, 4, 6, 7};  // syslog's err, warning, info, debug

// The length of the well-formed UTF-8 sequence at s[i] that is not a C1 control, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The size test comes first so that b(1) is not read past the end: a text that stops after 0xE2
  // gives 0.
  if (i + n > s.size() || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  if (c == 0xC2 && b(1) <= 0x9F) return 0;  // U+0080..U+009F, which terminals obey
  return n;
}
}  // namespace

std::string escaped(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // A byte that starts no valid sequence is written as hex and only that byte is skipped, so
      // 0xC3 followed by A becomes \xc3A.
      if (const std::size_t n = utf8_length(text, i)) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
  }
  return out;
}

bool parse_level(const std::string& word, Level* out) {
  for (int i = 0; i < 4; ++i) {
    if (word == kWords[i]) {
      *out = static_cast<Level>(i);
      return true;
    }
  }
  return false;
}

Log::Log()
    : Log(stderr, std::getenv("JOURNAL_STREAM") != nullptr, std::chrono::steady_clock::now) {}

Log::Log(std::FILE* out, bool journal, Clock clock)
    : m_out(out), m_journal(journal), m_clock(std::move(clock)) {}

void Log::emit(Level level, const std::string& line) const {
  if (!enabled(level)) return;
  const int i = static_cast<int>(level);
  std::string text;
  if (m_journal) {
    text = "<" + std::to_string(kPriorities[i]) + ">";
  } else {
    text = "vxd: ";
    if (level <= Level::kWarning) text += std::string(kWords[i]) + ": ";
  }
  // The newline is added after escaping, otherwise it would itself be turned into a backslash and
  // an n.
  text += escaped(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), m_out);
  std::fflush(m_out);
}

void Log::write(Level level, const std::string& line) const {
  if (!enabled(level)) return;
  const auto now = m_clock();
  std::lock_guard<std::mutex> lock(g_mu);
  close_windows(now);
  emit(level, line);
}

void Log::close_windows(std::chrono::steady_clock::time_point now) const {
  for (auto it = m_windows.begin(); it != m_windows.end();) {
    if (now - it->second.start < kRefusalWindow) {
      ++it;
      continue;
    }
    // A window that counted nothing is dropped without a line.
    if (it->second.more > 0) {
      emit(it->second.level, it->first.first + ": " + std::to_string(it->second.more) +
                                 (it->second.more == 1 ? " more refusal (" : " more refusals (") +
                                 it->first.second + ") in the minute after the first was logged");
    }
    it = m_windows.erase(it);
  }
}

void Log::refusal(Level level, const std::string& source, const std::string& cause,
                  const std::string& line) const {
  const auto now = m_clock();
  std::lock_guard<std::mutex> lock(g_mu);
  close_windows(now);
  // An existing window keeps its start, so the minute does not slide: refusals at 0, 30 and 59 s
  // give one line and a count of 2, and one at 60 s finds the window closed and is written in
  // full.
  const auto [it, first] = m_windows.try_emplace({source, cause}, Window{now, level, 0});
  if (first) {
    emit(level, line);
  } else {
    ++it->second.more;
  }
}

}  // namespace vx::gateway
