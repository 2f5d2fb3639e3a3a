// An in-process TCP peer on 127.0.0.1 for the network port's tests: it accepts one connection
// and plays a script on it, on its own thread. Peer reads and writes raw wire bytes; its
// Telnet helpers are written from the RFCs here, apart from the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nettest {

using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

inline void sleep_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240,
                        NOP = 241;
constexpr unsigned char kBinary = 0, kEcho = 1, kSga = 3, kTermType = 24, kComPort = 44;

inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

inline std::string cmd(unsigned char verb, unsigned char option) {
  return bytes({IAC, verb, option});
}

// IAC SB COM-PORT-OPTION command value IAC SE, 0xFF in the value doubled.
inline std::string sub(unsigned char command, const std::string& value) {
  std::string s = bytes({IAC, SB, kComPort, command});
  for (char c : value) {
    s += c;
    if (static_cast<unsigned char>(c) == IAC) s += c;
  }
  return s + bytes({IAC, SE});
}

inline std::string doubled(const std::string& data) {
  std::string s;
  for (char c : data) {
    s += c;
    if (static_cast<unsigned char>(c) == IAC) s += c;
  }
  return s;
}

// What a client sent, taken apart: data, the option commands, the subnegotiations.
struct Parsed {
  std::string data;
  std::vector<std::pair<unsigned char, unsigned char>> options;  // verb, option
  std::vector<std::string> subs;                                 // unescaped, IAC SB/SE off
};

inline Parsed parse(const std::string& wire) {
  Parsed p;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const auto b = static_cast<unsigned char>(wire[i]);
    if (b != IAC) {
      p.data += wire[i];
      continue;
    }
    if (++i >= wire.size()) break;
    const auto c = static_cast<unsigned char>(wire[i]);
    if (c == IAC) {
      p.data += wire[i];
    } else if (c >= WILL && c <= DONT) {
      if (++i < wire.size()) p.options.emplace_back(c, static_cast<unsigned char>(wire[i]));
    } else if (c == SB) {
      std::string body;
      for (++i; i < wire.size(); ++i) {
        if (static_cast<unsigned char>(wire[i]) == IAC && i + 1 < wire.size()) {
          ++i;
          if (static_cast<unsigned char>(wire[i]) == SE) break;
        }
        body += wire[i];
      }
      p.subs.push_back(body);
    }
  }
  return p;
}

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(const std::string& wire) {
    if (fd_ >= 0) (void)::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL);
  }
  // Everything that arrives until ms pass without more (or the peer closes); kept in all().
  std::string take(int quiet_ms) {
    std::string got;
    char buf[1024];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    all_ += got;
    return got;
  }
  // Waits up to timeout_ms until the data received (Telnet stripped when telnet) holds a
  // frame ending in LF; returns the data of that frame.
  std::string frame(bool telnet, int timeout_ms = 2000) {
    const auto start = Clock::now();
    for (;;) {
      const std::string data = telnet ? parse(all_).data : all_;
      const std::size_t lf = data.find('\n', frames_seen_);
      if (lf != std::string::npos) {
        const std::string f = data.substr(frames_seen_, lf + 1 - frames_seen_);
        frames_seen_ = lf + 1;
        return f;
      }
      if (ms_since(start) > timeout_ms) return {};
      take(5);
    }
  }
  // A TCP reset: no orderly close, unread data lost.
  void reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& all() const { return all_; }

 private:
  int fd_;
  std::string all_;
  std::size_t frames_seen_ = 0;
};

// How the server side answers the client's opening of RFC 2217.
enum class Answer {
  kAll,           // agrees to every option and acknowledges every command
  kNoModemAck,    // ... but leaves SET-CONTROL unanswered, as ser2net does on a pty
  kRefuseComPort  // agrees to BINARY and SGA, refuses COM-PORT-OPTION
};

// Plays the server half of the opening until the client's purge (or, refused, its options)
// came; false when it did not come within the time.
inline bool serve_opening(Peer& peer, Answer answer, int timeout_ms = 1500) {
  const auto start = Clock::now();
  std::size_t options_done = 0;
  std::size_t subs_done = 0;
  for (;;) {
    peer.take(5);
    const Parsed p = parse(peer.all());
    for (; options_done < p.options.size(); ++options_done) {
      const auto [verb, option] = p.options[options_done];
      const bool refuse = answer == Answer::kRefuseComPort && option == kComPort;
      if (verb == WILL) peer.send(cmd(refuse ? DONT : DO, option));
      if (verb == DO) peer.send(cmd(WILL, option));
    }
    for (; subs_done < p.subs.size(); ++subs_done) {
      const std::string& s = p.subs[subs_done];
      if (s.size() < 2 || static_cast<unsigned char>(s[0]) != kComPort) continue;
      const auto command = static_cast<unsigned char>(s[1]);
      if (command == 5 && answer == Answer::kNoModemAck) continue;
      peer.send(sub(static_cast<unsigned char>(command + 100), s.substr(2)));
      if (command == 12) return true;
    }
    if (answer == Answer::kRefuseComPort && options_done >= 5) return true;
    if (ms_since(start) > timeout_ms) return false;
  }
}

class FaultServer {
 public:
  using Script = std::function<void(Peer&)>;

  // On 127.0.0.1, or on ::1 when v6.
  explicit FaultServer(Script script, bool v6 = false) {
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (v6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a4;
    }
    (void)::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len);
    (void)getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    if (!script) return;  // bound, never listening: connections are refused
    (void)::listen(listen_fd_, 4);
    thread_ = std::thread([this, script] {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Peer peer(fd);
      script(peer);
      // Keep the connection until the test is done with it, unless the script ended it.
      while (!stop_) {
        peer.take(10);
      }
    });
  }
  ~FaultServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fillers_) ::close(fd);
    ::close(listen_fd_);
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // A listener whose backlog is full: a further connect is never answered.
  static std::unique_ptr<FaultServer> full_backlog() {
    auto s = std::make_unique<FaultServer>(nullptr);
    (void)::listen(s->listen_fd_, 0);
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(s->port_));
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      s->fillers_.push_back(fd);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 200) == 0) break;  // this one hangs: the queue is full
    }
    return s;
  }

  int port() const { return port_; }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace nettest
