#include "gateway/modbus.h"

#include <fcntl.h>
#include <modbus/modbus.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "connection/result_codes.h"
#include "gateway/accept.h"
#include "gateway/daemon.h"

namespace vx::gateway {

namespace {

struct UnitRow {
  const char* unit;
  std::uint16_t code;
};
// Register 5. Codes are never reused: a PLC program keeps its table.
const UnitRow kUnits[] = {{"g", 1}, {"kg", 2}, {"t", 3}, {"lb", 4}, {"oz", 5}, {"ct", 6}, {"N", 7}};
constexpr std::uint16_t kOtherUnit = 255;

// Limits to the signed range and returns its two's complement bits: 40000 gives 32767, and -1
// gives 0xFFFF.
std::uint16_t clamp16(std::int64_t v) {
  v = std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                               std::numeric_limits<std::int16_t>::max());
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
}

// Limits to the unsigned range: 70000 gives 65535, and a negative value gives 0 instead of
// wrapping to a large one.
std::uint16_t saturate16(std::int64_t v) {
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 0xFFFF));
}

// Writes at[0] and at[1]; the caller sees to it that both lie inside its array.
void put32(std::uint16_t* at, std::uint32_t value, WordOrder order) {
  const auto w = words_of(value, order);
  at[0] = w[0];
  at[1] = w[1];
}

// Registers 15..20: the indicator's last weighing since vxd started (0 before the first), each
// a 32-bit value in the word order: its id, its value as float32, its time in seconds since 1970.
struct WeighingRegister {
  int at;
  std::uint32_t (*value)(const Snapshot&);
};
const WeighingRegister kWeighingRegisters[] = {
    {15, [](const Snapshot& s) { return static_cast<std::uint32_t>(s.weighing_id); }},
    {17, [](const Snapshot& s) { return float_bits(static_cast<float>(s.weighing_value)); }},
    {19, [](const Snapshot& s) { return static_cast<std::uint32_t>(s.weighing_time_s); }},
};

}  // namespace

// 0 is no unit and 255 a unit outside the table, so a client can tell the two apart. The
// comparison is exact: "KG" gives 255.
std::uint16_t unit_code(const std::string& unit) {
  if (unit.empty()) return 0;
  for (const UnitRow& r : kUnits) {
    if (unit == r.unit) return r.code;
  }
  return kOtherUnit;
}

std::array<std::uint16_t, 2> words_of(std::uint32_t value, WordOrder order) {
  // The order's name lists the bytes as they go out, A the most significant.
  const char* name = word_order_row(order).name;
  const auto byte = [&](int i) { return (value >> (8 * (3 - (name[i] - 'A')))) & 0xFF; };
  return {static_cast<std::uint16_t>(byte(0) << 8 | byte(1)),
          static_cast<std::uint16_t>(byte(2) << 8 | byte(3))};
}

std::uint32_t value_of(const std::array<std::uint16_t, 2>& words, WordOrder order) {
  const char* name = word_order_row(order).name;
  const std::uint8_t wire[4] = {
      static_cast<std::uint8_t>(words[0] >> 8), static_cast<std::uint8_t>(words[0] & 0xFF),
      static_cast<std::uint8_t>(words[1] >> 8), static_cast<std::uint8_t>(words[1] & 0xFF)};
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= std::uint32_t{wire[i]} << (8 * (3 - (name[i] - 'A')));
  return value;
}

// memcpy takes over the bits as they are, where a cast would convert the number: 1.0 gives
// 0x3F800000.
std::uint32_t float_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

Quality quality_of(const Snapshot& s, SteadyClock::time_point now) {
  if (!s.reading) return Quality::kNoReading;
  if (!s.online) return Quality::kOffline;
  if (s.last_failed) return Quality::kFailed;
  // Older than three polls: the indicator's own pace, or the line's when that is slower, and
  // never under 100 ms (the age's step): a line polled as fast as it answers, in a fraction of
  // a millisecond, would otherwise turn stale at every hiccup of a thread.
  const SteadyClock::duration period = std::max<SteadyClock::duration>(
      {std::chrono::milliseconds(s.config.poll_ms), s.cycle, std::chrono::milliseconds(100)});
  if (now - s.last_success > 3 * period) return Quality::kStale;
  if (!s.reading->parsed) return Quality::kNoValue;  // over or under the range: no number
  return Quality::kGood;
}

std::array<std::uint16_t, kRegisterCount> registers_of(const Snapshot& s, WordOrder order,
                                                       SteadyClock::time_point now) {
  std::array<std::uint16_t, kRegisterCount> r{};
  std::uint16_t flags = 0;
  if (s.reading) {
    const indicator::Reading& reading = *s.reading;
    if (reading.parsed) {
      const int decimals = reading.value.decimals;
      const double scaled = std::round(reading.value.value * std::pow(10.0, decimals));
      const auto whole = static_cast<std::int32_t>(
          std::clamp<double>(scaled, std::numeric_limits<std::int32_t>::min() + 1.0,
                             std::numeric_limits<std::int32_t>::max()));
      put32(&r[0], float_bits(static_cast<float>(reading.value.value)), order);
      put32(&r[2], static_cast<std::uint32_t>(whole), order);
      r[4] = static_cast<std::uint16_t>(decimals);
      r[5] = unit_code(reading.value.unit);
    } else {
      // No number in the field (over or under the range): no number in the registers either.
      put32(&r[0], float_bits(std::numeric_limits<float>::quiet_NaN()), order);
      put32(&r[2], static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::min()), order);
    }
    for (int i = 0; i < indicator::kFlagCount; ++i) {
      if (reading.flags[i]) flags |= static_cast<std::uint16_t>(1u << i);
    }
    if (reading.parsed && s.online) flags |= kValidBit;
  }
  if (s.online) flags |= kOnlineBit;
  r[6] = flags;
  r[7] = static_cast<std::uint16_t>(quality_of(s, now));
  r[8] =
      s.reading
          ? saturate16(std::chrono::duration_cast<std::chrono::milliseconds>(now - s.last_success)
                           .count() /
                       100)
          : 0xFFFF;
  r[9] = s.updates;
  r[10] = clamp16(s.last_result);
  put32(&r[11], static_cast<std::uint32_t>(s.polls_ok), order);
  put32(&r[13], static_cast<std::uint32_t>(s.polls_failed), order);
  for (const WeighingRegister& w : kWeighingRegisters) put32(&r[w.at], w.value(s), order);
  return r;
}

// Input i is flag i, and input 7 is online. An eighth flag would be overwritten by it.
std::array<bool, kDiscreteCount> discretes_of(const Snapshot& s) {
  std::array<bool, kDiscreteCount> d{};
  if (s.reading) {
    for (int i = 0; i < indicator::kFlagCount; ++i) d[i] = s.reading->flags[i];
  }
  d[7] = s.online;
  return d;
}

std::array<std::uint16_t, kGatewayRegisterCount> gateway_registers(const GatewayFigures& g,
                                                                   WordOrder order) {
  std::array<std::uint16_t, kGatewayRegisterCount> r{};
  r[0] = g.configured;
  r[1] = g.online;
  // Takes registers 2 and 3, which is why the next figure is at 4.
  put32(&r[2], g.uptime_s, order);
  r[4] = g.mqtt_connected ? 1 : 0;
  return r;
}

Keepalive keepalive_for(int idle_timeout_s) {
  Keepalive k;
  k.idle_s = std::clamp(idle_timeout_s / 4, 1, 30);
  k.interval_s = std::clamp(idle_timeout_s / 12, 1, 10);
  k.count = 3;
  k.user_timeout_ms = static_cast<unsigned>(k.idle_s + k.count * k.interval_s) * 1000u;
  return k;
}

bool set_keepalive(int fd, const Keepalive& k) {
  const int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &k.idle_s, sizeof k.idle_s) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &k.interval_s, sizeof k.interval_s) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &k.count, sizeof k.count) == 0 &&
         setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &k.user_timeout_ms,
                    sizeof k.user_timeout_ms) == 0;
}

namespace {

constexpr int kHeader = 7;  // the MBAP header; the unit id is its last byte

// True when the whole range lies inside. With first 0 and size 15, address 13 with count 2 fits
// and address 14 does not. The sums are made in int, so a high address cannot wrap round to a low
// one.
bool within(int address, int count, int first, int size) {
  return address >= first && address + count <= first + size;
}

// Modbus sends the high byte first: 0x01, 0x2C is 300. The caller must know that both bytes are in
// the frame.
std::uint16_t word_at(const std::uint8_t* q, int at) {
  return static_cast<std::uint16_t>((q[at] << 8) | q[at + 1]);
}

bool count_ok(int fc, int count) {
  switch (fc) {
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
      return count >= 1 && count <= MODBUS_MAX_READ_BITS;
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS:
      return count >= 1 && count <= MODBUS_MAX_READ_REGISTERS;
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
      return count >= 1 && count <= MODBUS_MAX_WRITE_BITS;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
      return count >= 1 && count <= MODBUS_MAX_WRITE_REGISTERS;
    default:
      return true;
  }
}

// How a request is answered: by the map (0) or with an exception.
struct Verdict {
  int exception = 0;
};

}  // namespace

struct ModbusServer::Impl {
  Impl(const ModbusConfig& c, Gateway& g, const Log& l) : config(c), gateway(g), log(l) {}

  struct Client {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
    // When its last request came (its connection, before the first): idle is measured from
    // here. A key press waiting on the line is not idle; a reply the client does not read is.
    std::atomic<SteadyClock::rep> heard{0};
    std::atomic<bool> pressing{false};
    bool dropped = false;  // shut down by the acceptor, its thread on its way out; under mu
    SteadyClock::duration idle(SteadyClock::time_point now) const {
      if (pressing.load()) return SteadyClock::duration::zero();
      return now - SteadyClock::time_point(SteadyClock::duration(heard.load()));
    }
    void hear() {
      heard.store(SteadyClock::now().time_since_epoch().count());
      pressing.store(false);
    }
  };

  const ModbusConfig config;
  Gateway& gateway;
  const Log& log;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  const Keepalive keepalive = keepalive_for(config.idle_timeout_s);
  std::mutex mu;
  std::list<Client> clients;

  bool open_listener(std::string* error) {
    listen_fd = gateway::open_listener(config.listen, "modbus", error);
    return listen_fd >= 0;
  }

  // With all false it takes away the clients that have ended, with all true every one. The lock is
  // held across the join, which cannot block for good because a client's thread does not take mu.
  void reap(bool all) {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = clients.begin(); it != clients.end();) {
      if (!all && !it->done.load()) {
        ++it;
        continue;
      }
      // Ends a read the thread may be blocked in. The descriptor itself is closed only after the
      // join: closed earlier, its number could go to another connection while the thread still
      // uses it.
      if (all) shutdown(it->fd, SHUT_RDWR);
      it->thread.join();
      close(it->fd);
      it = clients.erase(it);
    }
  }

  // Shuts c down; its thread sees the end of the stream and leaves, and reap joins it.
  void drop(Client& c, const std::string& why) {
    shutdown(c.fd, SHUT_RDWR);
    c.dropped = true;
    log.debug("modbus: a connection closed: " + why);
  }

  // Closes what has been idle for idle_timeout_s; the time until the next one is due.
  SteadyClock::duration sweep(SteadyClock::time_point now) {
    const SteadyClock::duration limit = std::chrono::seconds(config.idle_timeout_s);
    SteadyClock::duration next = limit;
    std::lock_guard<std::mutex> lock(mu);
    for (Client& c : clients) {
      if (c.dropped || c.done.load()) continue;
      const SteadyClock::duration idle = c.idle(now);
      if (idle >= limit) {
        drop(c, "no request for " + std::to_string(config.idle_timeout_s) +
                    " s ([modbus] idle_timeout_s)");
      } else {
        next = std::min(next, limit - idle);
      }
    }
    return next;
  }

  // A place for one more: a free one, or the one of the connection idle longest (a PLC that
  // comes back after a reboot gets in past its own half-open connections). False when every
  // connection is in the middle of a request.
  bool make_room(SteadyClock::time_point now) {
    int live = 0;
    Client* idlest = nullptr;
    for (Client& c : clients) {
      if (c.dropped || c.done.load()) continue;
      ++live;
      if (c.pressing.load()) continue;
      if (idlest == nullptr || c.idle(now) > idlest->idle(now)) idlest = &c;
    }
    if (live < config.max_clients) return true;
    if (idlest == nullptr) return false;
    drop(*idlest, "the one idle longest, for a new one ([modbus] max_clients " +
                      std::to_string(config.max_clients) + ")");
    return true;
  }

  // False with *problem when no thread could be had for it: resources are short, as with
  // descriptors, and the connection is closed.
  bool admit(int fd, std::string* problem) {
    if (!set_keepalive(fd, keepalive)) {
      log.debug(std::string("modbus: no keepalive on a new connection: ") + std::strerror(errno));
    }
    std::lock_guard<std::mutex> lock(mu);
    if (!make_room(SteadyClock::now())) {
      log.debug("modbus: " + std::to_string(config.max_clients) +
                " clients in the middle of a request ([modbus] max_clients); one more refused");
      close(fd);
      return true;
    }
    Client& c = clients.emplace_back();
    c.fd = fd;
    c.hear();
    try {
      c.thread = std::thread([this, &c] {
        serve(c);
        c.done.store(true);
      });
    } catch (const std::system_error& e) {
      *problem = std::string("no thread for a new connection: ") + e.what();
      close(fd);
      clients.pop_back();
      return false;
    }
    return true;
  }

  void accept_loop() {
    // Out of descriptors, memory or threads: the pending connection stays in the backlog and
    // poll would wake at once; wait as every listener does till something is freed. Said once
    // a time it happens.
    AcceptBackoff backoff;
    std::chrono::milliseconds pause{0};
    const auto back_off = [&](const std::string& problem) {
      if (!backoff.failing()) log.warning("modbus: " + problem + "; trying again, up to 1 s apart");
      pause = backoff.next();
    };
    const auto recovered = [&] {
      backoff.reset();
      pause = std::chrono::milliseconds(0);
    };
    while (true) {
      reap(false);
      const auto next = std::chrono::duration_cast<std::chrono::milliseconds>(
          sweep(SteadyClock::now()) + std::chrono::milliseconds(1));
      const auto wait = pause.count() > 0 ? pause : std::min(next, AcceptBackoff::kLongest);
      pollfd p[2] = {{pause.count() > 0 ? -1 : listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(p, 2, static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
      if (p[1].revents != 0) break;
      if (pause.count() == 0 && (p[0].revents & POLLIN) == 0) continue;
      const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (accept_wants_resources(errno)) {
          back_off(std::string("cannot accept: ") + std::strerror(errno));
        } else {
          recovered();  // that one connection's fault, or none waiting
        }
        continue;
      }
      std::string problem;
      if (admit(fd, &problem)) {
        recovered();
      } else {
        back_off(problem);
      }
    }
  }

  void serve(Client& c) {
    const int fd = c.fd;
    modbus_t* ctx = modbus_new_tcp(nullptr, 0);
    modbus_mapping_t* map =
        modbus_mapping_new(kCoilCount, kDiscreteCount, kSelectRegister + 2, kRegisterCount);
    if (ctx == nullptr || map == nullptr) {
      if (map != nullptr) modbus_mapping_free(map);
      if (ctx != nullptr) modbus_free(ctx);
      return;
    }
    modbus_set_socket(ctx, fd);
    // Between the bytes of one frame: a frame cut short ends the connection, not the server.
    modbus_set_byte_timeout(ctx, 0, 500000);
    modbus_set_indication_timeout(ctx, 1, 0);
    std::uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (true) {
      // No time-out here: the acceptor's sweep shuts an idle connection down, which wakes this.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      const int len = modbus_receive(ctx, query);
      if (len < 0) break;  // closed, cut short or too long: the stream cannot be trusted
      if (len == 0) continue;
      c.hear();
      if (!answer(c, ctx, map, query, len)) break;
    }
    modbus_mapping_free(map);
    modbus_free(ctx);  // the socket is closed by the acceptor, after the join
  }

  // The client's host: a PLC that retries on a new connection is still the same requester.
  static std::string peer_address(int fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    char host[NI_MAXHOST] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        getnameinfo(reinterpret_cast<sockaddr*>(&peer), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      return "fd " + std::to_string(fd);
    }
    return host;
  }

  // Sends a command to the indicator through the one request path; its result. requester:
  // the client's address, so that a PLC's retry of a press joins the first.
  Result command(const std::string& id, const Json& request, const std::string& requester) {
    const std::string payload = request.dump();
    Json body;
    switch (gateway.command_wait(id, payload, "modbus " + requester, std::chrono::seconds(15),
                                 stopping, &body, requester)) {
      case Gateway::Wait::kAnswered:
        return body.value("result", 0);
      case Gateway::Wait::kNoIndicator:
        return kPortFailed;
      default:
        return kBadReply;
    }
  }

  Verdict check_gateway_unit(int fc, int address, int count) {
    switch (fc) {
      case MODBUS_FC_READ_DISCRETE_INPUTS:
        // The gateway has one discrete input, its connection to the broker.
        return {within(address, count, 0, 1) ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_READ_HOLDING_REGISTERS:
      case MODBUS_FC_READ_INPUT_REGISTERS:
        return {within(address, count, 0, kGatewayRegisterCount)
                    ? 0
                    : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_READ_COILS:
        // Reading coils is a served function, but the gateway has none, so the address is refused
        // and not the function.
        return {MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      default:
        return {MODBUS_EXCEPTION_ILLEGAL_FUNCTION};
    }
  }

  Verdict check_indicator_unit(int fc, int address, int count, const Snapshot& s) {
    const bool read = fc >= MODBUS_FC_READ_COILS && fc <= MODBUS_FC_READ_INPUT_REGISTERS;
    if (read && config.offline_exception && !s.online) {
      return {MODBUS_EXCEPTION_GATEWAY_TARGET};
    }
    switch (fc) {
      case MODBUS_FC_READ_COILS:
        return {config.writable && within(address, count, 0, kCoilCount)
                    ? 0
                    : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_READ_DISCRETE_INPUTS:
        return {within(address, count, 0, kDiscreteCount) ? 0
                                                          : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_READ_HOLDING_REGISTERS:
        return {within(address, count, 0, kRegisterCount) ||
                        within(address, count, kLastCommandRegister, 1)
                    ? 0
                    : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_READ_INPUT_REGISTERS:
        return {within(address, count, 0, kRegisterCount) ? 0
                                                          : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_WRITE_SINGLE_COIL:
      case MODBUS_FC_WRITE_MULTIPLE_COILS:
        if (!config.writable) return {MODBUS_EXCEPTION_ILLEGAL_FUNCTION};
        return {within(address, count, 0, kCoilCount) ? 0 : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        // Only the code, whole: half of it would select another batching.
        if (!config.writable) return {MODBUS_EXCEPTION_ILLEGAL_FUNCTION};
        return {address == kSelectRegister && count == 2 ? 0
                                                         : MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS};
      default:  // a single register is never written; any other function is not served
        return {MODBUS_EXCEPTION_ILLEGAL_FUNCTION};
    }
  }

  // False when the connection is to be dropped.
  bool answer(Client& c, modbus_t* ctx, modbus_mapping_t* map, const std::uint8_t* q, int len) {
    // The header's own length and protocol id must agree with the frame read by function:
    // otherwise the stream is out of step, and no later frame can be trusted.
    if (len < kHeader + 1 || word_at(q, 2) != 0 || word_at(q, 4) != len - 6) return false;
    const int unit = q[kHeader - 1];
    const int fc = q[kHeader];
    const bool addressed = len >= kHeader + 5;
    const int address = addressed ? word_at(q, kHeader + 1) : 0;
    int count = addressed ? word_at(q, kHeader + 3) : 0;
    if (fc == MODBUS_FC_WRITE_SINGLE_COIL) count = 1;
    const int checked = std::max(count, 1);
    Verdict v;
    Snapshot s;
    const bool gateway_unit = unit == kGatewayUnit;
    if (gateway_unit) {
      v = check_gateway_unit(fc, address, checked);
    } else if (!gateway.snapshots().by_unit(unit, &s)) {
      v = {MODBUS_EXCEPTION_GATEWAY_TARGET};
    } else {
      v = check_indicator_unit(fc, address, checked, s);
    }
    if (v.exception == 0 && !addressed) v.exception = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
    // A count outside its function's limits is refused as such, before its addresses.
    if ((v.exception == 0 || v.exception == MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS) &&
        !count_ok(fc, count)) {
      v.exception = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    }
    if (v.exception != 0) {
      return modbus_reply_exception(ctx, q, static_cast<unsigned>(v.exception)) >= 0;
    }
    const WordOrder order = config.word_order;
    std::fill(map->tab_bits, map->tab_bits + map->nb_bits, 0);
    std::fill(map->tab_input_bits, map->tab_input_bits + map->nb_input_bits, 0);
    std::fill(map->tab_registers, map->tab_registers + map->nb_registers, 0);
    std::fill(map->tab_input_registers, map->tab_input_registers + map->nb_input_registers, 0);
    if (gateway_unit) {
      GatewayFigures g;
      const auto all = gateway.snapshots().all();
      g.configured = static_cast<std::uint16_t>(std::min<std::size_t>(all.size(), 0xFFFF));
      g.online = static_cast<std::uint16_t>(
          std::count_if(all.begin(), all.end(), [](const Snapshot& x) { return x.online; }));
      g.uptime_s = static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::seconds>(gateway.uptime()).count());
      g.mqtt_connected = gateway.mqtt_connected();
      const auto regs = gateway_registers(g, order);
      std::copy(regs.begin(), regs.end(), map->tab_registers);
      std::copy(regs.begin(), regs.end(), map->tab_input_registers);
      map->tab_input_bits[0] = g.mqtt_connected ? 1 : 0;
    } else {
      const auto regs = registers_of(s, order, SteadyClock::now());
      std::copy(regs.begin(), regs.end(), map->tab_registers);
      std::copy(regs.begin(), regs.end(), map->tab_input_registers);
      map->tab_registers[kLastCommandRegister] = clamp16(s.last_command);
      const auto bits = discretes_of(s);
      for (int i = 0; i < kDiscreteCount; ++i) map->tab_input_bits[i] = bits[i] ? 1 : 0;
      if (fc == MODBUS_FC_WRITE_SINGLE_COIL || fc == MODBUS_FC_WRITE_MULTIPLE_COILS) {
        return write_coils(c, ctx, map, q, len, fc, address, count, s);
      }
      if (fc == MODBUS_FC_WRITE_MULTIPLE_REGISTERS) return write_select(c, ctx, map, q, len, s);
    }
    return modbus_reply(ctx, q, len, map) >= 0;  // a reply not sent whole: out of step
  }

  // Writing 1 presses the key, in the order of the coils; the reply comes once every key
  // pressed has been answered by the indicator, and the coils read 0 again.
  bool write_coils(Client& c, modbus_t* ctx, modbus_mapping_t* map, const std::uint8_t* q, int len,
                   int fc, int address, int count, const Snapshot& s) {
    std::vector<int> keys;
    if (fc == MODBUS_FC_WRITE_SINGLE_COIL) {
      const std::uint16_t value = word_at(q, kHeader + 3);
      if (value != 0xFF00 && value != 0x0000) {
        return modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
      }
      if (value == 0xFF00) keys.push_back(address);
    } else {
      const int bytes = len > kHeader + 5 ? q[kHeader + 5] : -1;
      if (count < 1 || count > MODBUS_MAX_WRITE_BITS || bytes != (count + 7) / 8 ||
          len != kHeader + 6 + bytes) {
        return modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
      }
      for (int i = 0; i < count; ++i) {
        if ((q[kHeader + 6 + i / 8] >> (i % 8)) & 1) keys.push_back(address + i);
      }
    }
    const std::string requester = peer_address(modbus_get_socket(ctx));
    c.pressing.store(true);
    for (int k : keys) {
      // The coil past the keys takes a weighing.
      const Json request = k < indicator::kKeyCount
                               ? Json{{"cmd", "key"}, {"key", indicator::kKeys[k].word}}
                               : Json{{"cmd", "capture"}};
      const Result r = command(s.config.id, request, requester);
      if (r != kOk) {
        c.hear();
        log.refusal(
            Level::kInfo, "modbus: unit " + std::to_string(s.config.unit_id), "keys not pressed",
            "modbus: unit " + std::to_string(s.config.unit_id) + " coil " + std::to_string(k) +
                ": the key was not pressed (result " + std::to_string(r) + ")");
        return modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE) >= 0;
      }
    }
    c.hear();
    // Echoes the request; the map is rebuilt at each one.
    return modbus_reply(ctx, q, len, map) >= 0;
  }

  // Registers 101-102: the code is checked by the indicator's own rule first (exception 0x03,
  // nothing sent), then selected; the reply comes once the indicator answered.
  bool write_select(Client& c, modbus_t* ctx, modbus_mapping_t* map, const std::uint8_t* q, int len,
                    const Snapshot& s) {
    const int bytes = len > kHeader + 5 ? q[kHeader + 5] : -1;
    if (bytes != 4 || len != kHeader + 6 + bytes) {
      return modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
    }
    const auto code = static_cast<std::int32_t>(
        value_of({word_at(q, kHeader + 6), word_at(q, kHeader + 8)}, config.word_order));
    const std::string unit = "modbus: unit " + std::to_string(s.config.unit_id);
    if (const indicator::Failure f = indicator::check_select(code); f.result != kOk) {
      log.refusal(Level::kInfo, unit, "batching code refused",
                  unit + " registers 101-102: " +
                      indicator::describe(f, s.config.target, s.config.address));
      return modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE) >= 0;
    }
    c.pressing.store(true);
    const Result r = command(s.config.id, {{"cmd", "select"}, {"code", code}},
                             peer_address(modbus_get_socket(ctx)));
    c.hear();
    if (r != kOk) {
      log.refusal(Level::kInfo, unit, "batching code not selected",
                  unit + " registers 101-102: batching code " + std::to_string(code) +
                      " was not selected (result " + std::to_string(r) + ")");
      return modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE) >= 0;
    }
    return modbus_reply(ctx, q, len, map) >= 0;  // echoes the address and count
  }
};

ModbusServer::ModbusServer(const ModbusConfig& config, Gateway& gateway, const Log& log)
    : m(std::make_unique<Impl>(config, gateway, log)) {}

ModbusServer::~ModbusServer() {
  stop();
}

bool ModbusServer::start(std::string* error) {
  // listen_fd tells stop() whether there is anything to stop, so each failure here must leave it
  // at -1.
  if (!m->open_listener(error)) return false;
  if (pipe2(m->wake, O_CLOEXEC) != 0) {
    *error = std::string("modbus: pipe: ") + std::strerror(errno);
    close(m->listen_fd);
    m->listen_fd = -1;
    return false;
  }
  // Started last, as its loop polls both the listener and the pipe.
  m->acceptor = std::thread([this] { m->accept_loop(); });
  m->log.info("modbus: serving " + std::to_string(m->gateway.snapshots().all().size()) +
              " units on " + m->config.listen.text +
              (m->config.writable ? ", coils writable" : ", read only"));
  return true;
}

void ModbusServer::stop() {
  if (m->listen_fd < 0) return;
  // The flag releases threads waiting in press(), and the byte those waiting in poll().
  m->stopping.store(true);
  const char byte = 1;
  if (write(m->wake[1], &byte, 1) < 0) {
    // The pipe cannot be full: one byte, written once.
  }
  // Joined before the clients are, so that no new one is added after reap(). The pipe is closed
  // last, when no thread polls it any more.
  m->acceptor.join();
  m->reap(true);
  close(m->listen_fd);
  close(m->wake[0]);
  close(m->wake[1]);
  m->listen_fd = -1;
}

}  // namespace vx::gateway
