// A serial line reached through a device server over TCP, by a device name in place of a path:
//   tcp://HOST:PORT      raw bytes (a device server in TCP-server mode)
//   rfc2217://HOST:PORT  Telnet with the Com Port Control option, which also sets the line
// HOST is a name, an IPv4 address or a bracketed IPv6 address ([::1]).
//
// The line's time-outs hold as on a local port, counted on data bytes alone, so that Telnet
// commands neither start nor extend a gap. Connecting and negotiating share one budget,
// kOpenBudgetMs (port.h). Once the connection is lost every read and write fails at once, as
// on a device that went away, until close; last_loss() says how it went (a close, a reset, or
// the server's own words in place of the line), and the read that met a close still returns
// what came before it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/network_socket.h"
#include "serial/network_telnet.h"
#include "serial/port.h"

namespace vx::serial {

struct Endpoint {
  bool telnet = false;  // rfc2217:// rather than tcp://
  char host[256] = {};  // without the brackets of an IPv6 address
  char port[6] = {};    // 1..65535
};

// True when the name starts with one of the two schemes (in any case): it is ours to open,
// well-formed or not.
bool is_network_device(const char* device);
// The parts of a well-formed name; false for anything else (a path, a missing or bad port,
// an unbracketed IPv6 address, anything after the port).
bool parse_endpoint(const char* device, Endpoint* out);

class NetworkPort final : public Port {
 public:
  NetworkPort() = default;
  ~NetworkPort() override;
  NetworkPort(const NetworkPort&) = delete;
  NetworkPort& operator=(const NetworkPort&) = delete;

  // -1 with the reason in error() (and errno): EINVAL for a malformed name, EHOSTUNREACH for
  // a name that does not resolve, the connect's own error (ECONNREFUSED, ETIMEDOUT past the
  // budget), EPROTO for a negotiation not completed within the budget, EOPNOTSUPP for a
  // server that refused COM-PORT-OPTION, and for a connection lost while negotiating EPIPE
  // (closed) or ECONNRESET, with last_loss() saying more. A connection made stays held when
  // the negotiation fails, as a port handle does.
  std::int32_t open(const char* device, std::int32_t rate) override;
  void close() override;
  std::int32_t read(std::uint8_t* buf, std::int32_t n) override;
  bool write(const std::uint8_t* buf, std::int32_t n) override;
  // Judged on the data alone: Telnet commands and notifications inside a reply are no part
  // of it and end nothing.
  std::int32_t read_framed(std::uint8_t* buf, std::int32_t n, const FrameJudge& judge) override;
  std::int32_t discard_waiting() override;

  // The cause of a failed open (kNoDevice for a bad name, an unknown host or a refused
  // connection, kConfig for a negotiation not completed or COM-PORT-OPTION refused; for the
  // server's own words the cause they name, kHeld for a device in use; kOther for the rest)
  // with its errno value; after an open over RFC 2217, the rate the server reported it set.
  OpenReport last_open() const override;
  LossReport last_loss() const override { return m_loss; }

  bool is_open() const { return m_held; }

  // Why the last open failed or the connection was lost; 0 when neither.
  int error() const { return m_error; }

 private:
  std::int32_t fail(int error);
  // The connection is gone: EPIPE when the server closed it, else the error that broke it.
  void lose(int error);
  // The loss is the server's refusal in m_first: its first line becomes the loss's text.
  void take_server_text();
  // Keeps the first line of the connection's data, where a server's refusal would be.
  void note_first(const std::uint8_t* data, std::size_t n);
  // Data decoded from the buffered wire bytes into data (up to cap).
  std::size_t decode(std::uint8_t* data, std::size_t cap);
  // Wire bytes into the free end of the buffer without waiting: 1 some came, 0 none, -1 the
  // connection is gone.
  int receive();
  // Sends p[0..n) by until_ns; *sent counts what went. 1 all, 0 time-out, -1 lost.
  int send_by(const std::uint8_t* p, std::size_t n, long long until_ns, std::size_t* sent);
  int flush_answers(long long until_ns);
  // Drops every data byte received so far, handling the commands among them; *dropped,
  // when given, counts the data bytes.
  bool discard_input(std::int32_t* dropped = nullptr);
  std::int32_t read_until(std::uint8_t* buf, std::int32_t n, const FrameJudge* judge);
  // Data already here, buffered or on the socket, decoded into data without waiting.
  std::size_t take_waiting(std::uint8_t* data, std::size_t cap);

  net::Socket m_sock = net::kNoSocket;
  bool m_held = false;  // a connection was made and not closed
  bool m_lost = false;  // ... but it broke
  bool m_telnet = false;
  int m_error = 0;
  int m_openError = 0;          // why the last open failed; 0 when it did not
  std::int32_t m_lineRate = 0;  // as the server acknowledged it
  LossReport m_loss;
  char m_first[sizeof LossReport::text] = {};  // the first data since open, to its first LF
  std::size_t m_firstLen = 0;
  bool m_firstOpen = true;  // m_first is still taking data
  bool m_answered = false;  // a read has returned data that was no refusal
  telnet::Session m_session;
  telnet::Outbox m_answers;
  std::uint8_t m_in[2048] = {};  // wire bytes received, not yet decoded: [m_inBegin, m_inEnd)
  std::size_t m_inBegin = 0;
  std::size_t m_inEnd = 0;
};

}  // namespace vx::serial
