#include "serial/network_port.h"

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace vx::serial {

namespace {

constexpr long long kNsPerMs = 1000000;
constexpr std::size_t kMaxDiscard = 65536;  // a purge drains at most this much of a flood

bool starts_with_nocase(const char* s, const char* prefix) {
  for (; *prefix != '\0'; ++s, ++prefix) {
    char c = *s;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool v6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.' || c == '%' || host_char(c);
}

long long budget_end(std::int32_t n) {
  return monotonic_ns() + line_budget_ms(n) * kNsPerMs;
}

// What device servers send on the data channel in place of the line when they cannot give it,
// and then hang up; the first row that starts the connection's first data names it.
struct ServerRefusal {
  const char* starts;
  OpenCause cause;
};
constexpr ServerRefusal kServerRefusals[] = {
    {"Device open failure: Object was already in use", OpenCause::kHeld},
    {"Device open failure: Value or file not found", OpenCause::kNoDevice},
    {"Device open failure:", OpenCause::kOther},
    {"Port already in use", OpenCause::kHeld},
    {"Port's device already in use", OpenCause::kHeld},
};

const ServerRefusal* refusal_in(const char* data, std::size_t n) {
  for (const ServerRefusal& r : kServerRefusals) {
    const std::size_t len = std::strlen(r.starts);
    if (n >= len && std::memcmp(data, r.starts, len) == 0) return &r;
  }
  return nullptr;
}

}  // namespace

bool is_network_device(const char* device) {
  return device != nullptr &&
         (starts_with_nocase(device, "tcp://") || starts_with_nocase(device, "rfc2217://"));
}

bool parse_endpoint(const char* device, Endpoint* out) {
  if (!is_network_device(device)) return false;
  *out = Endpoint{};
  out->telnet = starts_with_nocase(device, "rfc2217://");
  const char* p = std::strstr(device, "://") + 3;
  const char* host = p;
  std::size_t len = 0;
  if (*p == '[') {
    host = ++p;
    while (*p != '\0' && *p != ']' && v6_char(*p)) ++p;
    if (*p != ']') return false;
    len = static_cast<std::size_t>(p - host);
    ++p;
  } else {
    while (host_char(*p)) ++p;
    len = static_cast<std::size_t>(p - host);
  }
  if (len == 0 || len >= sizeof out->host || *p != ':') return false;
  std::memcpy(out->host, host, len);
  ++p;
  long port = 0;
  std::size_t digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 5; ++p, ++digits) port = port * 10 + (*p - '0');
  if (digits == 0 || *p != '\0' || port < 1 || port > 65535) return false;
  std::memcpy(out->port, p - digits, digits);
  return true;
}

OpenReport NetworkPort::last_open() const {
  OpenReport report;
  report.os_code = m_openError;
  report.line_rate = m_lineRate;
  if (m_openError != 0 && m_loss.cause == LossCause::kServerText) {
    const ServerRefusal* r = refusal_in(m_first, m_firstLen);
    report.cause = r != nullptr ? r->cause : OpenCause::kOther;
    return report;
  }
  switch (m_openError) {
    case 0:
      report.cause = OpenCause::kNone;
      break;
    case EINVAL:
    case EHOSTUNREACH:
    case ECONNREFUSED:
      report.cause = OpenCause::kNoDevice;
      break;
    case EPROTO:
    case EOPNOTSUPP:
      report.cause = OpenCause::kConfig;
      break;
    default:
      report.cause = OpenCause::kOther;
  }
  return report;
}

NetworkPort::~NetworkPort() {
  close();
}

std::int32_t NetworkPort::fail(int error) {
  m_error = error;
  m_openError = error;
  errno = error;
  return -1;
}

void NetworkPort::lose(int error) {
  m_lost = true;
  m_error = error;
  m_loss = {};
  m_loss.cause = error == EPIPE ? LossCause::kClosed : LossCause::kReset;
  m_loss.os_code = error;
  if (!m_answered) {
    // Before any reply, what is buffered may be the server's words; nothing reads it later.
    std::uint8_t scratch[64];
    while (m_firstOpen && m_inBegin < m_inEnd && decode(scratch, sizeof scratch) > 0) {
    }
    if (refusal_in(m_first, m_firstLen) != nullptr) take_server_text();
  }
  net::close_socket(m_sock);
  m_sock = net::kNoSocket;
}

void NetworkPort::take_server_text() {
  m_loss.cause = LossCause::kServerText;
  std::size_t n = 0;
  // One line, printable: the words come from the peer and go to a terminal.
  for (std::size_t i = 0; i < m_firstLen && n + 1 < sizeof m_loss.text; ++i) {
    const char c = m_first[i];
    if (c == '\r' || c == '\n') break;
    m_loss.text[n++] = c >= ' ' && c <= '~' ? c : '?';
  }
  m_loss.text[n] = '\0';
}

void NetworkPort::note_first(const std::uint8_t* data, std::size_t n) {
  for (std::size_t i = 0; i < n && m_firstOpen; ++i) {
    if (m_firstLen < sizeof m_first) m_first[m_firstLen++] = static_cast<char>(data[i]);
    if (data[i] == '\n' || m_firstLen == sizeof m_first) m_firstOpen = false;
  }
}

std::int32_t NetworkPort::open(const char* device, std::int32_t rate) {
  close();
  m_error = 0;
  m_openError = 0;
  m_lineRate = 0;
  m_firstLen = 0;
  m_firstOpen = true;
  m_answered = false;
  Endpoint ep;
  if (!parse_endpoint(device, &ep)) return fail(EINVAL);
  const long long deadline = monotonic_ns() + kOpenBudgetMs * kNsPerMs;
  int err = 0;
  m_sock = net::connect_before(ep.host, ep.port, deadline, &err);
  if (m_sock == net::kNoSocket) return fail(err);
  m_held = true;
  m_lost = false;
  m_telnet = ep.telnet;
  m_inBegin = m_inEnd = 0;
  m_answers.size = 0;
  if (m_telnet) {
    m_session.start(rate, m_answers);
    // Data that comes before the line is set is stale: decoded, handled and dropped.
    while (!m_session.settled()) {
      const int flushed = flush_answers(deadline);
      if (flushed < 0) return fail(m_error);
      if (flushed == 0) return fail(EPROTO);
      if (!discard_input()) return fail(m_error);
      if (m_session.settled()) break;
      const int ready = net::wait_ready(m_sock, false, deadline);
      if (ready == 0) return fail(EPROTO);
      if (ready < 0) return fail(errno);
      if (receive() < 0) return fail(m_error);
    }
    // Without the option the rate asked for never reaches the line.
    if (!m_session.com_port()) return fail(EOPNOTSUPP);
  }
  // The settings carried the purge; what is buffered locally goes too.
  if (!discard_input()) return fail(m_error);
  m_lineRate = m_telnet ? m_session.acked_rate() : 0;
  // Stale data is no reply: the first data of the line starts after it.
  m_firstLen = 0;
  m_firstOpen = true;
  return 0;
}

void NetworkPort::close() {
  if (!m_held) return;
  net::close_socket(m_sock);
  m_sock = net::kNoSocket;
  m_held = false;
  m_lost = false;
  m_loss = {};
}

std::size_t NetworkPort::decode(std::uint8_t* data, std::size_t cap) {
  const std::size_t avail = m_inEnd - m_inBegin;
  std::size_t got = 0;
  if (m_telnet) {
    m_inBegin += m_session.take(m_in + m_inBegin, avail, data, cap, &got, m_answers);
  } else {
    got = avail < cap ? avail : cap;
    std::memcpy(data, m_in + m_inBegin, got);
    m_inBegin += got;
  }
  note_first(data, got);
  return got;
}

int NetworkPort::receive() {
  if (m_lost) return -1;
  if (m_inBegin == m_inEnd) {
    m_inBegin = m_inEnd = 0;
  } else if (m_inBegin > 0) {
    std::memmove(m_in, m_in + m_inBegin, m_inEnd - m_inBegin);
    m_inEnd -= m_inBegin;
    m_inBegin = 0;
  }
  if (m_inEnd == sizeof m_in) return 0;
  int err = 0;
  const long r = net::recv_some(m_sock, m_in + m_inEnd, sizeof m_in - m_inEnd, &err);
  if (r > 0) {
    m_inEnd += static_cast<std::size_t>(r);
    return 1;
  }
  if (r == net::kWouldBlock) return 0;
  lose(r == net::kClosed ? EPIPE : err);
  return -1;
}

int NetworkPort::send_by(const std::uint8_t* p, std::size_t n, long long until_ns,
                         std::size_t* sent) {
  *sent = 0;
  while (*sent < n) {
    if (m_lost) return -1;
    int err = 0;
    const long w = net::send_some(m_sock, p + *sent, n - *sent, &err);
    if (w > 0) {
      *sent += static_cast<std::size_t>(w);
      continue;
    }
    if (w == net::kFailed) {
      lose(err);
      return -1;
    }
    const int ready = net::wait_ready(m_sock, true, until_ns);
    if (ready == 0) return 0;
    if (ready < 0) {
      lose(errno);
      return -1;
    }
  }
  return 1;
}

int NetworkPort::flush_answers(long long until_ns) {
  std::size_t sent = 0;
  const int r = send_by(m_answers.bytes, m_answers.size, until_ns, &sent);
  m_answers.drop_front(sent);
  return r;
}

bool NetworkPort::discard_input(std::int32_t* dropped) {
  std::uint8_t scratch[256];
  std::size_t drained = 0;
  for (;;) {
    while (m_inBegin < m_inEnd) {
      const std::size_t data = decode(scratch, sizeof scratch);
      if (dropped != nullptr) *dropped += static_cast<std::int32_t>(data);
      const int flushed = flush_answers(monotonic_ns() + kConstantMs * kNsPerMs);
      if (flushed < 0) return false;
      if (flushed == 0) return true;  // a peer that does not take our answers keeps the rest
    }
    if (drained >= kMaxDiscard) return true;
    const int r = receive();
    if (r < 0) return false;
    if (r == 0) return true;
    drained += m_inEnd;  // the buffer was empty before this receive
  }
}

std::int32_t NetworkPort::discard_waiting() {
  std::int32_t dropped = 0;
  // A loss found here is reported by the write that follows.
  if (m_held && !m_lost) (void)discard_input(&dropped);
  return dropped;
}

std::size_t NetworkPort::take_waiting(std::uint8_t* data, std::size_t cap) {
  for (int round = 0; round < 4; ++round) {
    const std::size_t fresh = decode(data, cap);
    if (fresh > 0) return fresh;
    if (m_inBegin < m_inEnd) {  // decoding stopped for the answers
      if (flush_answers(monotonic_ns() + kConstantMs * kNsPerMs) != 1) return 0;
      continue;
    }
    if (receive() != 1) return 0;
  }
  return 0;
}

std::int32_t NetworkPort::read(std::uint8_t* buf, std::int32_t n) {
  return read_until(buf, n, nullptr);
}

std::int32_t NetworkPort::read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge& judge) {
  return read_until(buf, n, judge.check != nullptr ? &judge : nullptr);
}

std::int32_t NetworkPort::read_until(std::uint8_t* buf, std::int32_t n, const FrameJudge* judge) {
  if (!m_held || m_lost || n < 0) return -1;
  const long long deadline = budget_end(n);
  long long until = deadline;  // after the first data byte: also no later than the gap allows
  const auto want = static_cast<std::size_t>(n);
  std::size_t got = 0;
  bool whole = false;
  for (;;) {
    const std::size_t fresh = decode(buf + got, want - got);
    if (fresh > 0) {
      got += fresh;
      const long long gap_end = monotonic_ns() + kIntervalMs * kNsPerMs;
      until = gap_end < deadline ? gap_end : deadline;
      if (judge != nullptr) {
        const FrameCheck check = judge->check(judge->context, buf, static_cast<std::int32_t>(got));
        if (check == FrameCheck::kWhole) {
          const std::size_t more = got < want ? take_waiting(buf + got, want - got) : 0;
          got += more;
          whole = more == 0;
        }
        // More data in the same burst, or no reply the judge knows: the gap judges the whole.
        if (check != FrameCheck::kMore) judge = nullptr;
      }
    }
    const int flushed = flush_answers(until);
    if (flushed < 0) break;
    if (whole || got == want || flushed == 0) break;
    if (m_inBegin < m_inEnd) continue;  // decoding stopped for the answers, now sent
    const int ready = net::wait_ready(m_sock, false, until);
    if (ready == 0) break;  // total time-out or a gap
    if (ready < 0) return -1;
    if (receive() < 0) break;
  }
  if (!m_answered && got > 0 && !m_lost && refusal_in(m_first, m_firstLen) != nullptr) {
    lose(EPIPE);  // the server hangs up after its words: no reply will follow them
  }
  if (m_lost) {
    m_loss.after_bytes = static_cast<std::int32_t>(got);
    // What came whole before a close is a reply like any other; the server's words are none.
    if (m_loss.cause == LossCause::kServerText || got == 0) return -1;
  }
  m_answered = m_answered || got > 0;
  return static_cast<std::int32_t>(got);
}

bool NetworkPort::write(const std::uint8_t* buf, std::int32_t n) {
  if (!m_held || m_lost || n < 0) return false;
  const long long deadline = budget_end(n);
  // A peer that closed since the last command is found here, before anything is sent; what
  // it sent stays buffered for the next read, as a driver's buffer would keep it.
  while (m_inEnd - m_inBegin < sizeof m_in) {
    const int r = receive();
    if (r < 0) return false;
    if (r == 0) break;
  }
  if (flush_answers(deadline) != 1) return false;
  const auto total = static_cast<std::size_t>(n);
  std::size_t sent = 0;
  if (!m_telnet) return send_by(buf, total, deadline, &sent) == 1;
  std::uint8_t wire[512];
  for (std::size_t done = 0; done < total;) {
    std::size_t len = 0;
    done += telnet::escape(buf + done, total - done, wire, sizeof wire, &len);
    if (send_by(wire, len, deadline, &sent) != 1) return false;
  }
  return true;
}

}  // namespace vx::serial
