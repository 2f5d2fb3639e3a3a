// vxd's HTTP side: the live page, the JSON API with the states MQTT carries, commands by
// POST with a bearer token, one event stream for every indicator, and /metrics. Commands go
// through the gateway's one request path; with no token configured they are refused (403).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "gateway/config.h"
#include "gateway/log.h"
#include "gateway/snapshot.h"

namespace vx::gateway {

class Gateway;

inline constexpr std::size_t kMaxBody = 64 * 1024;
inline constexpr std::chrono::seconds kKeepAlive{15};

// What the API and the event stream say of one indicator at `now`: its id, online, the state
// object as MQTT carries it (age_ms counted to now), whether it is stale and since when, and
// its last error.
Json indicator_view(const Snapshot& s, SteadyClock::time_point now);

// True when given is the token, in a time that does not depend on where they differ.
bool same_token(std::string_view given, std::string_view token);

// Whether a request's Host header names this server: the listen host, localhost or one of
// allowed_hosts, with any port or none, the name in any case; with a listen host of every
// interface, any address too. A page from another site reaches the API only through a name
// of its own (DNS rebinding), and that name is refused.
bool host_allowed(std::string_view host, const HttpConfig& config);

class HttpServer {
 public:
  HttpServer(const HttpConfig& config, Gateway& gateway, const Log& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool start(std::string* error);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace vx::gateway
