#include "gateway/http.h"

#include <httplib.h>

#include <future>
#include <thread>

#include "connection/result_codes.h"
#include "gateway/daemon.h"
#include "gateway/metrics.h"
#include "gateway/modbus.h"

// The page, built into the binary (page.cpp is made from gateway/page/index.html).
extern const unsigned char kVxdPage[];
extern const std::size_t kVxdPageSize;

namespace vx::gateway {

Json indicator_view(const Snapshot& s, SteadyClock::time_point now) {
  Json v;
  v["id"] = s.config.id;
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
    v["error"] = Json{{"result", s.last_result}, {"error", s.last_error}};
  } else {
    v["error"] = nullptr;
  }
  return v;
}

bool same_token(std::string_view given, std::string_view token) {
  unsigned char diff = given.size() != token.size() ? 1 : 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(token[i]));
  }
  return diff == 0;
}

namespace {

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
  bool operator==(const Told& o) const {
    return seq == o.seq && online == o.online && stale == o.stale && failed == o.failed;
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
  return t;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const HttpConfig& c, Gateway& g, const Log& l) : config(c), gateway(g), log(l) {}

  const HttpConfig config;
  Gateway& gateway;
  const Log& log;
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> stopping{false};
  bool started = false;

  std::mutex views_mu;
  std::uint64_t views_version = 0;
  SteadyClock::time_point views_at{};
  Views views_made;

  // The views of every indicator at `version`: made once, read by every client of the stream.
  Views views(std::uint64_t version) {
    std::lock_guard<std::mutex> lock(views_mu);
    const SteadyClock::time_point now = SteadyClock::now();
    if (views_made && views_version == version && now - views_at < kViewsFresh) {
      return views_made;
    }
    auto made = std::make_shared<std::vector<Rendered>>();
    for (const Snapshot& s : gateway.snapshots().all()) {
      const Json v = indicator_view(s, now);
      made->push_back({s.config.id, told_of(v), v.dump()});
    }
    views_made = std::move(made);
    views_version = version;
    views_at = now;
    return views_made;
  }

  void routes() {
    server.set_payload_max_length(kMaxBody);
    const std::size_t threads = static_cast<std::size_t>(config.max_clients);
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                                {"Cache-Control", "no-store"},
                                {"Content-Security-Policy",
                                 "default-src 'self'; style-src 'unsafe-inline'; script-src "
                                 "'unsafe-inline'; connect-src 'self'; img-src 'self' data:"}});
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) {
        const char* why = res.status == 404   ? "no such path; see /api/indicators"
                          : res.status == 413 ? "the body is over 64 KB"
                                              : "refused";
        res.set_content(error_body(why).dump(), "application/json");
      }
    });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(kVxdPage), kVxdPageSize,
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
                [this](const httplib::Request& req, httplib::Response& res) { command(req, res); });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      GatewayCounters g;
      g.mqtt_connected = gateway.mqtt_connected();
      g.mqtt_reconnects = gateway.mqtt_reconnects();
      g.mqtt_published = gateway.mqtt_published();
      g.mqtt_dropped = gateway.mqtt_dropped();
      g.mqtt_waiting = gateway.mqtt_waiting();
      g.commands = gateway.snapshots().commands();
      g.uptime_s = std::chrono::duration<double>(gateway.uptime()).count();
      res.set_content(metrics_text(gateway.snapshots().all(), g),
                      "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Accel-Buffering", "no");
      auto told = std::make_shared<std::map<std::string, Told>>();
      auto first = std::make_shared<bool>(true);
      res.set_chunked_content_provider("text/event-stream",
                                       [this, told, first](std::size_t, httplib::DataSink& sink) {
                                         return stream(sink, *told, first.get());
                                       });
    });
  }

  void command(const httplib::Request& req, httplib::Response& res) {
    if (config.token.empty()) {
      json_reply(res, 403,
                 error_body("commands over HTTP are off: give [http] token_file to allow them"));
      return;
    }
    const std::string auth = req.get_header_value("Authorization");
    const std::string scheme = "Bearer ";
    if (auth.compare(0, scheme.size(), scheme) != 0 ||
        !same_token(std::string_view(auth).substr(scheme.size()), config.token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      json_reply(res, 401, error_body("a command needs Authorization: Bearer <token>"));
      return;
    }
    auto done = std::make_shared<std::promise<Json>>();
    std::future<Json> reply = done->get_future();
    const std::string id = req.matches[1];
    if (!gateway.command(id, req.body, [done](const Json& body) { done->set_value(body); })) {
      json_reply(res, 404, error_body("no indicator \"" + id + "\"; see /api/indicators"));
      return;
    }
    // A stop does not wait for the line: the reply, when it comes, finds the promise alone.
    for (int waited_ms = 0; waited_ms < 30000 && !stopping.load(); waited_ms += 50) {
      if (reply.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) {
        json_reply(res, 200, reply.get());
        return;
      }
    }
    json_reply(res, 503,
               error_body(stopping.load() ? "vxd is stopping" : "the line did not answer in 30 s"));
  }

  static bool send(httplib::DataSink& sink, const std::string& text) {
    return sink.is_writable() && sink.write(text.data(), text.size());
  }

  // One turn of a client's stream: the snapshot first, then each indicator whose view
  // changed, and a comment when nothing was said for kKeepAlive. False ends the stream.
  bool stream(httplib::DataSink& sink, std::map<std::string, Told>& told, bool* first) {
    Snapshots& store = gateway.snapshots();
    std::uint64_t version = store.version();
    if (*first) {
      *first = false;
      std::string all = "[";
      const Views made = views(version);  // held: another client may make the next meanwhile
      for (const Rendered& r : *made) {
        told[r.id] = r.told;
        all += (all.size() > 1 ? "," : "") + r.data;
      }
      return send(sink, "retry: 1000\nevent: snapshot\ndata: " + all + "]\n\n");
    }
    const SteadyClock::time_point quiet_since = SteadyClock::now();
    while (!stopping.load()) {
      std::string out;
      const Views made = views(version);
      for (const Rendered& r : *made) {
        auto it = told.find(r.id);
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
  if (!m->server.bind_to_port(m->config.listen.host, m->config.listen.port)) {
    *error = "[http] listen " + m->config.listen.text +
             ": cannot bind (in use, or a port under 1024 without CAP_NET_BIND_SERVICE)";
    return false;
  }
  m->thread = std::thread([this] { m->server.listen_after_bind(); });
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
  m->server.stop();
  m->thread.join();
}

}  // namespace vx::gateway
