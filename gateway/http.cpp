#include "gateway/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "connection/result_codes.h"
#include "gateway/accept.h"
#include "gateway/daemon.h"
#include "gateway/fd_budget.h"
#include "gateway/journal_cli.h"
#include "gateway/metrics.h"
#include "gateway/modbus.h"
#include "gateway/pool.h"
#include "gateway/tiles.h"

// The page, built into the binary (page.cpp is made from gateway/page/index.html).
extern const unsigned char kVxdPage[];
extern const std::size_t kVxdPageSize;
// Its Content-Security-Policy, made with it: its inline script and style by their hashes.
extern const char kVxdPageCsp[];

namespace vx::gateway {

Json indicator_view(const Snapshot& s, SteadyClock::time_point now) {
  Json v;
  v["id"] = s.config.id;
  v["name"] = s.config.name.empty() ? s.config.id : s.config.name;
  v["online"] = s.online;
  if (s.state.is_object()) {
    Json state = s.state;
    if (s.reading) {
      state["age_ms"] =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_success).count();
    }
    v["state"] = std::move(state);
  } else {
    v["state"] = nullptr;
  }
  // What the indicator's display shows: the digits with their sign, and the unit apart.
  if (s.reading && s.reading->parsed) {
    const protocol::WeightValue& w = s.reading->value;
    v["display"] =
        Json{{"digits", (w.sign != 0 ? std::string(1, w.sign) : "") + w.number}, {"unit", w.unit}};
  } else {
    v["display"] = nullptr;
  }
  const Quality q = quality_of(s, now);
  v["stale"] = q == Quality::kStale || (q == Quality::kOffline && s.reading.has_value());
  v["age_ms"] =
      s.reading
          ? Json(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_success).count())
          : Json(nullptr);
  if (s.last_failed) {
    v["error"] =
        Json{{"result", s.last_result}, {"error", s.last_error}, {"retry_in_ms", s.retry_in_ms}};
  } else {
    v["error"] = nullptr;
  }
  return v;
}

// A wrong length already makes diff nonzero, yet the loop still runs over the whole token, with 0
// for bytes that given lacks: "ab" against "abc" starts at 1 and still compares the third byte. An
// empty token equals an empty given, so the caller must rule out an unset token first, as
// command() does.
bool same_token(std::string_view given, std::string_view token) {
  unsigned char diff = given.size() != token.size() ? 1 : 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name of host:port, [v6]:port or a bare name, lowered, brackets and one final dot
// dropped; empty when it is not of that form.
std::string host_name_of(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "";
      port = rest.substr(1);
      if (port.empty()) return "";
    }
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return "";
  }
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return "";
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return lower(name);
}

bool is_address(const std::string& name) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1 || inet_pton(AF_INET6, name.c_str(), &v6) == 1;
}

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

Json error_body(const std::string& error) {
  return Json{{"error", error}};
}

// What a client of the stream was last told of one indicator.
struct Told {
  std::uint64_t seq = 0;
  bool online = false;
  bool stale = false;
  bool failed = false;
  std::string name;  // a reload may give another
  bool operator==(const Told& o) const {
    return seq == o.seq && online == o.online && stale == o.stale && failed == o.failed &&
           name == o.name;
  }
};

// One indicator's view as the stream sends it, made once for every client.
struct Rendered {
  std::string id;
  Told told;
  std::string data;
};
using Views = std::shared_ptr<const std::vector<Rendered>>;

// How long a made view serves the clients: its age_ms is that much behind at most.
constexpr auto kViewsFresh = std::chrono::milliseconds(100);

Told told_of(const Json& view) {
  Told t;
  t.seq = view["state"].is_object() ? view["state"].value("seq", 0ULL) : 0;
  t.online = view["online"].get<bool>();
  t.stale = view["stale"].get<bool>();
  t.failed = !view["error"].is_null();
  t.name = view["name"].get<std::string>();
  return t;
}

}  // namespace

bool host_allowed(std::string_view host, const HttpConfig& config) {
  const std::string name = host_name_of(host);
  if (name.empty()) return false;
  const std::string listen = lower(config.listen.host);
  if (name == listen || name == "localhost") return true;
  for (const std::string& allowed : config.allowed_hosts) {
    const bool bracketed = allowed.size() >= 2 && allowed.front() == '[';
    if (name == host_name_of(bracketed ? allowed : "[" + allowed + "]")) return true;
  }
  const bool every_interface = listen == "0.0.0.0" || listen == "::";
  return every_interface && is_address(name);
}

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(5);
// A client that takes no more of a stream for this long is dropped, with its thread.
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kKeepAliveIdle = std::chrono::seconds(5);
constexpr int kRequestsPerConnection = 5;
// Every wait is cut in slices of this, so that a stop is seen within one.
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr std::size_t kRequestLineMax = 8192;
// What the kernel holds for one client that reads nothing (it doubles the figure): left to
// itself it grows to megabytes, and a stalled stream would fill them before a write waits.
constexpr int kSendBuffer = 32 * 1024;

// The parser and the routes of cpp-httplib, fed by vxd's own connections: vxd accepts, and
// chooses the thread, itself.
class Engine : public httplib::Server {
 public:
  bool serve_one(httplib::Stream& stream, bool close, bool& closed) {
    return process_request(stream, close, closed, nullptr);
  }
  // cpp-httplib ends a chunked response as soon as it sees no listening socket.
  void set_listening(int fd) { svr_sock_ = fd; }
};

// Waits until fd has one of events, for at most until the deadline or a stop; the events
// seen, 0 when none.
short wait_for(int fd, short events, SteadyClock::time_point until,
               const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    const auto left = until - SteadyClock::now();
    if (left <= SteadyClock::duration::zero()) return 0;
    pollfd p{fd, events, 0};
    const auto slice = std::min<SteadyClock::duration>(left, kSlice);
    const int n = poll(
        &p, 1,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slice).count()) + 1);
    if (n > 0) return p.revents;
    if (n < 0 && errno != EINTR) return POLLERR;
  }
  return 0;
}

// One accepted connection: its socket and the bytes read from it but not yet parsed. It moves
// whole from a request thread to a stream thread.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  ~Conn() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what has come, waiting until the deadline: false at its end, on a stop, at the
  // end of the connection or on an error.
  bool fill(SteadyClock::time_point until, const std::atomic<bool>& stopping) {
    if ((wait_for(fd, POLLIN, until, stopping) & (POLLIN | POLLHUP | POLLERR)) == 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  std::size_t unread() const { return in.size() - pos; }

  const int fd;
  std::string in;
  std::size_t pos = 0;
};

// cpp-httplib's view of a Conn, with vxd's time-outs: a read waits kReadTimeout for a byte, a
// write kWriteTimeout for the whole of it, and a stop ends both.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, const std::atomic<bool>& stopping) : m_c(c), m_stopping(stopping) {}

  bool is_readable() const override {
    return m_c.unread() > 0 ||
           wait_for(m_c.fd, POLLIN, SteadyClock::now() + kReadTimeout, m_stopping) != 0;
  }
  // Room to write within the time-out, and a client still there: an event-stream client
  // sends nothing after its request, so the end of its side is its leaving.
  bool is_writable() const override {
    const short seen =
        wait_for(m_c.fd, POLLOUT | POLLRDHUP, SteadyClock::now() + kWriteTimeout, m_stopping);
    return (seen & POLLOUT) != 0 && (seen & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (m_c.unread() == 0) {
      m_c.in.clear();
      m_c.pos = 0;
      const auto until = SteadyClock::now() + kReadTimeout;
      while (m_c.unread() == 0) {
        if (!m_c.fill(until, m_stopping)) return -1;
      }
    }
    const std::size_t n = std::min(size, m_c.unread());
    std::memcpy(ptr, m_c.in.data() + m_c.pos, n);
    m_c.pos += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    const auto until = SteadyClock::now() + kWriteTimeout;
    std::size_t done = 0;
    while (done < size) {
      if ((wait_for(m_c.fd, POLLOUT, until, m_stopping) & (POLLOUT | POLLERR | POLLHUP)) == 0) {
        return -1;
      }
      const ssize_t n = ::send(m_c.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(getsockname, ip, port);
  }
  socket_t socket() const override { return m_c.fd; }

 private:
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    char text[INET6_ADDRSTRLEN] = {};
    ip.clear();
    port = 0;
    if (get(m_c.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  Conn& m_c;
  const std::atomic<bool>& m_stopping;
};

// The answer to a connection that finds every thread busy and the queue full, written
// without waiting: the accepting thread must not stall on one client.
void refuse_busy(Conn& c) {
  static const std::string body =
      R"({"error":"vxd is serving as many requests as it can; try again in a second"})";
  static const std::string reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: "
      "1\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  char drain[4096];
  while (::recv(c.fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  (void)!::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(c.fd, SHUT_WR);
}

// True when the next request on c is GET /events, read as far as its request line.
bool next_is_stream(Conn& c, const std::atomic<bool>& stopping) {
  const auto until = SteadyClock::now() + kReadTimeout;
  while (c.in.find('\n', c.pos) == std::string::npos && c.unread() < kRequestLineMax) {
    if (!c.fill(until, stopping)) return false;
  }
  static const std::string kStream = "GET /events";
  if (c.in.compare(c.pos, kStream.size(), kStream) != 0) return false;
  const std::size_t after = c.pos + kStream.size();
  return after < c.in.size() && (c.in[after] == ' ' || c.in[after] == '?');
}

thread_local bool t_stream_thread = false;

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpConfig& c, Gateway& g, const Log& l) : config(c), gateway(g), log(l) {}

  const HttpConfig config;
  Gateway& gateway;
  const Log& log;
  // How a record names the holder of the token: its file's name ("token vxd-ops.token").
  const std::string token_name =
      "token " + config.token_file.substr(config.token_file.find_last_of('/') + 1);
  Engine server;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // written at a stop: ends the accepting thread's wait
  std::thread acceptor;
  // Requests and event streams on threads of their own: a stream never holds a thread that
  // a command or /metrics needs, and each side refuses past its bound instead of queueing.
  std::unique_ptr<BoundedPool> requests;
  std::unique_ptr<BoundedPool> streams;
  std::atomic<bool> stopping{false};
  bool started = false;
  std::atomic<std::uint64_t> refused_busy{0};
  std::atomic<std::uint64_t> refused_streams{0};
  std::atomic<std::uint64_t> refused_host{0};

  std::mutex views_mu;
  std::uint64_t views_version = 0;
  SteadyClock::time_point views_at{};
  Views views_made;

  // The views of every indicator at `version`: made once, read by every client of the stream.
  Views views(std::uint64_t version) {
    // Held while rendering, so that streams woken by the same change wait for one rendering and
    // share it.
    std::lock_guard<std::mutex> lock(views_mu);
    const SteadyClock::time_point now = SteadyClock::now();
    // The version alone is not enough: an indicator can go stale by the passing of time. A list of
    // the same version is therefore made again once it is 100 ms old.
    if (views_made && views_version == version && now - views_at < kViewsFresh) {
      return views_made;
    }
    auto made = std::make_shared<std::vector<Rendered>>();
    for (const Snapshot& s : gateway.snapshots().all()) {
      const Json v = indicator_view(s, now);
      made->push_back({s.config.id, told_of(v), v.dump()});
    }
    // Only the pointer is replaced; a stream still reading the former list keeps it alive through
    // its own shared_ptr.
    views_made = std::move(made);
    // This is the version the caller read before the snapshots were copied, so the list may be
    // newer than its number, not older. At worst it is rendered once more, and Told keeps clients
    // from being sent the same thing twice.
    views_version = version;
    views_at = now;
    return views_made;
  }

  void routes() {
    server.set_payload_max_length(kMaxBody);
    server.set_keep_alive_max_count(kRequestsPerConnection);
    server.set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"},
                                {"Content-Security-Policy", kVxdPageCsp}});
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        const char* why = res.status == 404   ? "no such path; see /api/indicators"
                          : res.status == 413 ? "the body is over 64 KB"
                                              : "refused";
        res.set_content(error_body(why).dump(), "application/json");
      }
    });

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::string host = req.get_header_value("Host");
      if (host_allowed(host, config)) return httplib::Server::HandlerResponse::Unhandled;
      ++refused_host;
      json_reply(res, 421,
                 error_body("the Host \"" + host.substr(0, 100) +
                            "\" is not a name of this gateway: open http://" + config.listen.text +
                            "/ or http://localhost:" + std::to_string(config.listen.port) +
                            "/, or add the name to [http] allowed_hosts"));
      return httplib::Server::HandlerResponse::Handled;
    });
    // The page with the tiles as they are: the first paint waits for no request of its own.
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      PageRequest page{gateway.config().name, !config.token.empty(),
                       only_ids(req.get_param_value("only"))};
      std::vector<Json> shown;
      const SteadyClock::time_point now = SteadyClock::now();
      for (const Snapshot& s : gateway.snapshots().all()) shown.push_back(indicator_view(s, now));
      res.set_content(
          page_html(std::string_view(reinterpret_cast<const char*>(kVxdPage), kVxdPageSize), shown,
                    page, WallClock::now()),
          "text/html; charset=utf-8");
    });
    server.Get("/api/info", [this](const httplib::Request&, httplib::Response& res) {
      json_reply(res, 200,
                 Json{{"gateway", gateway.config().name}, {"commands", !config.token.empty()}});
    });
    server.Get("/api/indicators", [this](const httplib::Request&, httplib::Response& res) {
      Json list = Json::array();
      const SteadyClock::time_point now = SteadyClock::now();
      for (const Snapshot& s : gateway.snapshots().all()) list.push_back(indicator_view(s, now));
      json_reply(res, 200, list);
    });
    server.Get(R"(/api/indicators/([a-z0-9_-]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 Snapshot s;
                 if (!gateway.snapshots().get(req.matches[1], &s)) {
                   json_reply(res, 404,
                              error_body("no indicator \"" + std::string(req.matches[1]) +
                                         "\"; see /api/indicators"));
                   return;
                 }
                 json_reply(res, 200, indicator_view(s, SteadyClock::now()));
               });
    server.Post(R"(/api/indicators/([a-z0-9_-]+)/cmd)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  command(req, res, req.body);
                });
    server.Post(R"(/api/indicators/([a-z0-9_-]+)/capture)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  command(req, res, R"({"cmd":"capture"})");
                });
    // The books, for reading: no token.
    server.Get("/api/weighings", [this](const httplib::Request& req, httplib::Response& res) {
      weighings(req, res);
    });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      GatewayCounters g;
      g.mqtt_connected = gateway.mqtt_connected();
      g.mqtt_reconnects = gateway.mqtt_reconnects();
      g.mqtt_published = gateway.mqtt_published();
      g.mqtt_dropped = gateway.mqtt_dropped();
      g.mqtt_waiting = gateway.mqtt_waiting();
      g.commands = gateway.snapshots().commands();
      g.uptime_s = std::chrono::duration<double>(gateway.uptime()).count();
      g.http_streams = streams->busy();
      g.http_refused = {{"busy", refused_busy.load()},
                        {"streams", refused_streams.load()},
                        {"host", refused_host.load()}};
      res.set_content(metrics_text(gateway.snapshots().all(), g),
                      "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      // Here on a request thread only when every stream thread is taken.
      if (!t_stream_thread) {
        ++refused_streams;
        res.set_header("Retry-After", "5");
        json_reply(res, 503,
                   error_body("vxd serves " + std::to_string(config.max_streams) +
                              " event streams at once ([http] max_streams); try again later"));
        return;
      }
      res.set_header("X-Accel-Buffering", "no");
      auto told = std::make_shared<std::map<std::string, Told>>();
      auto first = std::make_shared<bool>(true);
      res.set_chunked_content_provider("text/event-stream",
                                       [this, told, first](std::size_t, httplib::DataSink& sink) {
                                         return stream(sink, *told, first.get());
                                       });
    });
  }

  bool bind(std::string* error) {
    listen_fd = open_listener(config.listen, "http", error);
    if (listen_fd < 0) return false;
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = "[http] listen " + config.listen.text + ": " + std::strerror(errno);
      ::close(listen_fd);
      return false;
    }
    return true;
  }

  // Takes each connection and hands it to a request thread, or answers 503 when they are all
  // taken and enough wait; out of descriptors, it waits and tries again (see accept.h).
  void accept_loop() {
    AcceptBackoff backoff;
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    int wait_ms = -1;
    while (!stopping.load()) {
      // While backing off only the stop is watched: the listener stays ready meanwhile.
      const int n = poll(wait_ms < 0 ? fds : fds + 1, wait_ms < 0 ? 2 : 1, wait_ms);
      if (stopping.load()) return;
      if (n < 0 && errno != EINTR) return;
      if (wait_ms >= 0 && n == 0) {
        wait_ms = -1;
        continue;
      }
      if (n <= 0 || (fds[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        const int why = errno;
        if (!accept_wants_resources(why)) continue;
        if (!backoff.failing()) {
          log.error("http: cannot take a connection: " + std::string(std::strerror(why)) +
                    "; waiting for descriptors to be freed (vxd's limit is " +
                    std::to_string(descriptor_limit()) + ")");
        }
        wait_ms = static_cast<int>(backoff.next().count());
        continue;
      }
      if (backoff.failing()) log.info("http: taking connections again");
      backoff.reset();
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
      auto c = std::make_shared<Conn>(fd);
      if (!requests->try_submit([this, c] { serve(c); })) {
        ++refused_busy;
        refuse_busy(*c);
      }
    }
  }

  // The requests of one connection in turn. A request for the event stream takes the
  // connection to a stream thread when one is free; a stream thread serves that one request.
  void serve(const std::shared_ptr<Conn>& c) {
    ConnStream stream(*c, stopping);
    for (int left = kRequestsPerConnection; left > 0 && !stopping.load(); --left) {
      if (c->unread() == 0 && !c->fill(SteadyClock::now() + kKeepAliveIdle, stopping)) return;
      if (!t_stream_thread && next_is_stream(*c, stopping) && streams->try_submit([this, c] {
            t_stream_thread = true;
            ConnStream on(*c, stopping);
            bool closed = false;
            server.serve_one(on, true, closed);
          })) {
        return;
      }
      bool closed = false;
      const bool last = left == 1 || stopping.load();
      if (!server.serve_one(stream, last, closed) || closed) return;
    }
  }

  // GET /api/weighings?since=ID&limit=N: JSON as the weighings request answers, or CSV.
  void weighings(const httplib::Request& req, httplib::Response& res) {
    Books* books = gateway.books();
    if (books == nullptr) {
      json_reply(res, 404, error_body("this gateway keeps no journal"));
      return;
    }
    const auto number = [&](const char* key, std::uint64_t fallback, std::uint64_t* out) {
      if (!req.has_param(key)) {
        *out = fallback;
        return true;
      }
      const std::string v = req.get_param_value(key);
      if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      *out = std::stoull(v);
      return true;
    };
    std::uint64_t since = 0, limit = 0;
    std::vector<JournalRecord> records;
    if (!number("since", 0, &since) || !number("limit", 100, &limit) ||
        !books->since(since, static_cast<std::size_t>(limit), &records)) {
      json_reply(res, 400,
                 error_body("since is the id of the last record you have (0 or more), limit 1 to " +
                            std::to_string(kMaxWeighingsAsked)));
      return;
    }
    if (req.get_header_value("Accept").find("text/csv") != std::string::npos) {
      res.status = 200;
      res.set_content(journal_csv(records), "text/csv; charset=utf-8");
      return;
    }
    Json list = Json::array();
    for (const JournalRecord& r : records) list.push_back(Json::parse(to_json(r)));
    json_reply(res, 200, Json{{"records", std::move(list)}});
  }

  void command(const httplib::Request& req, httplib::Response& res, const std::string& payload) {
    if (config.token.empty()) {
      json_reply(res, 403,
                 error_body("commands over HTTP are off: give [http] token_file to allow them"));
      return;
    }
    // No token and a wrong one are told apart (RFC 6750's invalid_token), so that an
    // operator knows whether to type it or to check it.
    const std::string auth = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (auth.compare(0, scheme.size(), scheme) != 0 || auth.size() == scheme.size()) {
      res.set_header("WWW-Authenticate", "Bearer");
      json_reply(res, 401, error_body("a command needs Authorization: Bearer <token>"));
      return;
    }
    if (!same_token(std::string_view(auth).substr(scheme.size()), config.token)) {
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      json_reply(res, 401, error_body("wrong token"));
      return;
    }
    const std::string id = req.matches[1];
    Json body;
    switch (gateway.command_wait(id, payload, "http " + req.remote_addr, std::chrono::seconds(30),
                                 stopping, &body, token_name)) {
      case Gateway::Wait::kAnswered:
        json_reply(res, 200, body);
        return;
      case Gateway::Wait::kNoIndicator:
        json_reply(res, 404, error_body("no indicator \"" + id + "\"; see /api/indicators"));
        return;
      case Gateway::Wait::kTimedOut:
        json_reply(res, 503, error_body("the line did not answer in 30 s"));
        return;
      case Gateway::Wait::kStopping:
        json_reply(res, 503, error_body("vxd is stopping"));
        return;
    }
  }

  static bool send(httplib::DataSink& sink, const std::string& text) {
    return sink.is_writable() && sink.write(text.data(), text.size());
  }

  // One turn of a client's stream: the snapshot first, then each indicator whose view
  // changed, and a comment when nothing was said for kKeepAlive. False ends the stream.
  bool stream(httplib::DataSink& sink, std::map<std::string, Told>& told, bool* first) {
    Snapshots& store = gateway.snapshots();
    // Read before the views are made: a change that comes in between leaves this number behind, so
    // it is looked at again and not missed.
    std::uint64_t version = store.version();
    if (*first) {
      *first = false;
      std::string all = "[";
      const Views made = views(version);  // held: another client may make the next meanwhile
      for (const Rendered& r : *made) {
        // Noted for each indicator, so the next turn sends only what differs from this snapshot.
        told[r.id] = r.told;
        all += (all.size() > 1 ? "," : "") + r.data;
      }
      return send(sink, "retry: 1000\nevent: snapshot\ndata: " + all + "]\n\n");
    }
    // Started anew at each call, because a call ends as soon as something was sent. With waits of
    // up to a second, the keep-alive may come about a second late.
    const SteadyClock::time_point quiet_since = SteadyClock::now();
    while (!stopping.load()) {
      std::string out;
      const Views made = views(version);
      for (const Rendered& r : *made) {
        auto it = told.find(r.id);
        // The same Told means nothing to say, even if the age in the rendered text has moved on.
        if (it != told.end() && it->second == r.told) continue;
        told[r.id] = r.told;
        out += "id: " + std::to_string(r.told.seq) + "\nevent: indicator\ndata: " + r.data + "\n\n";
      }
      if (!out.empty()) return send(sink, out);
      if (SteadyClock::now() - quiet_since >= kKeepAlive) return send(sink, ": keep-alive\n\n");
      if (!sink.is_writable()) return false;
      // Woken by a change; at least each second, for an indicator that went stale.
      version = store.wait_change(version, std::chrono::milliseconds(1000));
    }
    return false;
  }
};

HttpServer::HttpServer(const HttpConfig& config, Gateway& gateway, const Log& log)
    : m(std::make_unique<Impl>(config, gateway, log)) {}

HttpServer::~HttpServer() {
  stop();
}

bool HttpServer::start(std::string* error) {
  m->routes();
  if (!m->bind(error)) return false;
  const auto clients = static_cast<std::size_t>(m->config.max_clients);
  m->requests = std::make_unique<BoundedPool>(clients, clients);
  m->streams = std::make_unique<BoundedPool>(static_cast<std::size_t>(m->config.max_streams), 0);
  m->server.set_listening(m->listen_fd);
  m->acceptor = std::thread([this] { m->accept_loop(); });
  m->started = true;
  m->log.info("http: the page, the API and /metrics on http://" + m->config.listen.text +
              (m->config.token.empty() ? "/ (commands refused: no token_file)"
                                       : "/ (commands with the token)"));
  return true;
}

void HttpServer::stop() {
  if (!m->started) return;
  m->started = false;
  m->stopping.store(true);
  m->gateway.snapshots().wake_all();
  (void)!::write(m->wake[1], "x", 1);
  m->acceptor.join();
  m->streams->stop();
  m->requests->stop();
  m->server.set_listening(-1);
  ::close(m->listen_fd);
  ::close(m->wake[0]);
  ::close(m->wake[1]);
}

}  // namespace vx::gateway
