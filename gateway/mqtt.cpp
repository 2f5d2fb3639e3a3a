#include "gateway/mqtt.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>

#include "gateway/state.h"

namespace vx::gateway {

// Zero or less means no failure came before, so a run of failures gives 250, 500, 1000 and so on
// up to kMaxBackoffMs.
int next_backoff_ms(int previous_ms) {
  if (previous_ms <= 0) return 250;
  return std::min(previous_ms * 2, kMaxBackoffMs);
}

std::string publish_topic_fault(std::string_view topic) {
  if (topic.empty()) return "it is empty";
  if (topic.size() > kMaxTopicBytes) {
    return "it is longer than " + std::to_string(kMaxTopicBytes) + " bytes";
  }
  if (topic.find('\0') != std::string_view::npos) return "it holds a NUL";
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return "it is not valid UTF-8 (or holds a control character)";
  }
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return "it holds a wildcard (+ or #), which names no one topic";
  }
  if (topic.front() == '$') return "it begins with $, which the broker keeps for itself";
  return "";
}

// --- Resolver ---

struct Resolver::Job {
  std::mutex mu;
  bool done = false;
  bool ok = false;
  Addresses addresses;
  std::string error;
  const SteadyClock::time_point started = SteadyClock::now();
};

bool Resolver::system_lookup(const std::string& host, Addresses* addresses, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    *error = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return false;
  }
  addresses->clear();
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0 &&
        std::find(addresses->begin(), addresses->end(), text) == addresses->end()) {
      addresses->push_back(text);
    }
  }
  freeaddrinfo(found);
  if (addresses->empty()) {
    *error = "no address";
    return false;
  }
  return true;
}

Resolver::Status Resolver::poll(const std::string& host, Addresses* addresses, std::string* error) {
  in6_addr numeric;
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1 ||
      inet_pton(AF_INET6, host.c_str(), &numeric) == 1) {
    *addresses = {host};
    return Status::kDone;
  }
  if (!m_job) {
    m_job = std::make_shared<Job>();
    // Detached: a lookup that never returns keeps its thread and its job, nothing else.
    std::thread([job = m_job, lookup = m_lookup, host] {
      Addresses a;
      std::string e;
      const bool ok = lookup(host, &a, &e);
      std::lock_guard<std::mutex> lock(job->mu);
      job->ok = ok && !a.empty();
      job->addresses = std::move(a);
      job->error = ok ? "no address" : std::move(e);
      job->done = true;
    }).detach();
  }
  std::shared_ptr<Job> job = m_job;
  std::lock_guard<std::mutex> lock(job->mu);
  if (!job->done) return Status::kPending;
  m_job.reset();
  if (job->ok) {
    *addresses = job->addresses;
    return Status::kDone;
  }
  *error = job->error;
  return Status::kFailed;
}

SteadyClock::duration Resolver::pending_for() const {
  return m_job ? SteadyClock::now() - m_job->started : SteadyClock::duration::zero();
}

// --- DrainWatch ---

void DrainWatch::note(SteadyClock::time_point now, bool could_send, std::uint64_t left_total) {
  const bool left = left_total != m_left;
  m_left = left_total;
  if (!could_send || left) {
    m_since.store(0);
    return;
  }
  if (m_since.load() == 0) m_since.store(std::max<std::int64_t>(1, now.time_since_epoch().count()));
}

SteadyClock::duration DrainWatch::stuck_for(SteadyClock::time_point now) const {
  const std::int64_t since = m_since.load();
  if (since == 0) return SteadyClock::duration::zero();
  return now - SteadyClock::time_point(SteadyClock::duration(since));
}

// --- MqttClient ---

namespace {

// What libmosquitto's refusal of a publish is called in /metrics and the log. A refusal not
// named here counts as "other".
struct Cause {
  int rc;
  const char* name;
};
constexpr Cause kCauses[] = {
    {MOSQ_ERR_INVAL, "invalid"},
    {MOSQ_ERR_MALFORMED_UTF8, "malformed_utf8"},
    {MOSQ_ERR_PAYLOAD_SIZE, "payload_size"},
    {MOSQ_ERR_OVERSIZE_PACKET, "oversize_packet"},
    {MOSQ_ERR_QOS_NOT_SUPPORTED, "qos_not_supported"},
    {MOSQ_ERR_RETAIN_NOT_SUPPORTED, "retain_not_supported"},
    {MOSQ_ERR_NOMEM, "no_memory"},
    {MOSQ_ERR_PROTOCOL, "protocol"},
    {MOSQ_ERR_DUPLICATE_PROPERTY, "duplicate_property"},
    {MOSQ_ERR_NOT_SUPPORTED, "not_supported"},
};

const char* cause_of(int rc) {
  for (const Cause& c : kCauses) {
    if (c.rc == rc) return c.name;
  }
  return "other";
}

// The refusals that mean the connection went: the message waits for the next one.
bool connection_lost(int rc) {
  return rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ||
         rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_TLS;
}

// A drop's cause is logged at its first, then at most once a minute with the count between.
constexpr auto kDropLogEvery = std::chrono::seconds(60);

}  // namespace

struct MqttClient::Impl {
  Impl(MqttClient& o, const MqttConfig& c, Outbox& b, const Log& l, Resolver::Lookup lookup)
      : owner(o), config(c), outbox(b), log(l), resolver(std::move(lookup)) {}
  ~Impl() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  MqttClient& owner;
  const MqttConfig config;
  Outbox& outbox;
  const Log& log;
  Resolver resolver;
  std::string will_topic;
  std::string will_payload;
  bool will_retain = true;
  std::function<std::string()> will_source;
  std::vector<std::string> filters;
  std::function<void(const Incoming&)> on_message;
  std::function<void()> on_connect;
  std::atomic<bool> leave{false};  // reconnect() asked; its cause in leave_why
  std::string leave_why;
  std::vector<std::string> sweep;
  std::chrono::milliseconds sweep_listen{0};
  enum class Sweep : unsigned char { kDue, kAsked, kListening, kDone };
  Sweep sweep_state = Sweep::kDue;
  int sweep_mid = -1;
  SteadyClock::time_point sweep_until{};
  RecordFeed records;
  // Records: set when one may wait (appended, a new connection, room freed); the last id
  // handed on this connection (0: none yet); those in flight, in id order, by message id.
  std::atomic<bool> records_pending{true};
  std::uint64_t record_handed = 0;
  struct InFlight {
    int mid;
    std::uint64_t id;
    bool acked;
  };
  std::deque<InFlight> record_flight;

  mosquitto* mosq = nullptr;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::chrono::milliseconds stop_limit{2000};
  int wake_fd = -1;  // an eventfd: the outbox's wake, and the stop's

  std::mutex lib_mu;
  std::string lib_error;  // the last error line libmosquitto logged (a TLS failure's cause)
  int refused = -1;       // the CONNACK's reason when the broker refused us
  bool ever_connected = false;
  // What the broker's CONNACK allows: MQTT 5's Maximum QoS, Retain Available and Receive
  // Maximum (absent: 2, yes, 65535).
  int max_qos = 2;
  bool retain_available = true;
  int window = kPublishWindow;
  // QoS 1 and 2 messages sent and not yet acknowledged. The stop waits for them: a socket
  // closed with an acknowledgement unread is reset, and the broker, losing the DISCONNECT
  // behind it, would publish the will. Reset when the connection goes, so that a message
  // lost with it never closes the window; libmosquitto sends those again on reconnect, so
  // the first round after one may hold up to twice the window.
  int unacked = 0;
  // The last acknowledgement, or when the oldest message now in flight was handed.
  SteadyClock::time_point acked{};
  std::uint64_t left = 0;  // messages that left the outbox: handed or dropped
  DrainWatch watch;

  mutable std::mutex drop_mu;
  std::map<std::string, std::uint64_t> drops;
  std::map<std::string, std::pair<SteadyClock::time_point, std::uint64_t>> drop_told;

  std::string address;  // the one connected to, or tried last

  std::string where() const {
    std::string w =
        (config.tls ? "mqtts://" : "mqtt://") + config.host + ":" + std::to_string(config.port);
    if (!config.tls && !address.empty() && address != config.host) w += " (" + address + ")";
    return w;
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }

  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Room for one more in libmosquitto: the window not full and the last one written out.
  bool room() { return unacked < window && !mosquitto_want_write(mosq); }

  void drop(const Message& m, int rc) {
    const std::string cause = cause_of(rc);
    std::uint64_t since_told = 0;
    bool tell = false;
    {
      std::lock_guard<std::mutex> lock(drop_mu);
      ++drops[cause];
      auto& [when, count] = drop_told[cause];
      ++count;
      const SteadyClock::time_point now = SteadyClock::now();
      if (when == SteadyClock::time_point{} || now - when >= kDropLogEvery) {
        tell = true;
        since_told = count;
        when = now;
        count = 0;
      }
    }
    if (!tell) return;
    std::string line = "dropped a message to " + m.topic.substr(0, 200) +
                       " that libmosquitto refused (" + cause + ": " + mosquitto_strerror(rc) + ")";
    if (since_told > 1) line += "; " + std::to_string(since_told - 1) + " more since the last told";
    log.warning(line + "; vxd_mqtt_publishes_dropped_total counts them");
  }

  // Hands what waits to libmosquitto while connected and there is room. A message that
  // libmosquitto refuses for any cause but a lost connection is dropped and counted: put back,
  // it would stand first in line for ever and silence every later one.
  void drain() {
    Message m;
    while (owner.m_connected.load() && room() && outbox.take(&m)) {
      stamp_age(m, SteadyClock::now());
      mosquitto_property* props = nullptr;
      if (m.expiry_s > 0) {
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     static_cast<std::uint32_t>(m.expiry_s));
      }
      if (m.has_correlation) {
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, m.correlation.data(),
                                      static_cast<std::uint16_t>(m.correlation.size()));
      }
      const int qos = std::min(m.qos, max_qos);
      const int rc =
          mosquitto_publish_v5(mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), qos, m.retain && retain_available, props);
      mosquitto_property_free_all(&props);
      if (rc != MOSQ_ERR_SUCCESS && connection_lost(rc)) {
        outbox.put_back(std::move(m));
        break;
      }
      ++left;
      if (m.gone) m.gone();
      if (rc != MOSQ_ERR_SUCCESS) {
        drop(m, rc);
        continue;
      }
      if (qos > 0 && unacked++ == 0) acked = SteadyClock::now();
      owner.m_published.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Hands the records that wait, in id order, while connected and there is room both in the
  // window and among the records' own in flight. They go before the outbox: a record waits on
  // disk, a state only in memory.
  void drain_records() {
    if (!records.after) return;
    while (owner.m_connected.load() && records_pending.load() && room() &&
           record_flight.size() < records.max_inflight) {
      records_pending.store(false);
      const std::size_t want = records.max_inflight - record_flight.size();
      std::vector<RecordMessage> batch = records.after(record_handed, want);
      if (batch.size() >= want) records_pending.store(true);
      for (RecordMessage& r : batch) {
        if (!owner.m_connected.load() || !room()) {
          records_pending.store(true);
          return;
        }
        const std::string id = std::to_string(r.id);
        mosquitto_property* props = nullptr;
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "id", id.c_str());
        mosquitto_property_add_string_pair(&props, MQTT_PROP_USER_PROPERTY, "gateway",
                                           records.gateway.c_str());
        int mid = 0;
        const int rc =
            mosquitto_publish_v5(mosq, &mid, r.topic.c_str(), static_cast<int>(r.payload.size()),
                                 r.payload.data(), std::min(1, max_qos), false, props);
        mosquitto_property_free_all(&props);
        if (rc != MOSQ_ERR_SUCCESS && connection_lost(rc)) {
          records_pending.store(true);
          return;
        }
        record_handed = r.id;
        if (rc != MOSQ_ERR_SUCCESS) {
          // Refused for good (too large for the broker): it stays in the journal, where the
          // request for weighings still gives it; the rest must not wait behind it.
          Message m;
          m.topic = r.topic;
          drop(m, rc);
          record_flight.push_back({-1, r.id, true});
          settle_records();
          continue;
        }
        record_flight.push_back({mid, r.id, max_qos == 0});
        if (max_qos > 0 && unacked++ == 0) acked = SteadyClock::now();
        owner.m_published.fetch_add(1, std::memory_order_relaxed);
        if (max_qos == 0) settle_records();
      }
    }
  }

  // The acknowledged head of the records in flight is delivered.
  void settle_records() {
    std::uint64_t through = 0;
    while (!record_flight.empty() && record_flight.front().acked) {
      through = record_flight.front().id;
      record_flight.pop_front();
    }
    if (through != 0) {
      records.delivered(through);
      records_pending.store(true);
    }
  }

  void record_acked(int mid) {
    for (InFlight& f : record_flight) {
      if (f.mid == mid) {
        f.acked = true;
        settle_records();
        return;
      }
    }
  }

  void note_drain() {
    watch.note(SteadyClock::now(), owner.m_connected.load() && room() && outbox.waiting() > 0,
               left);
  }

  static void on_connect_cb(mosquitto*, void* self, int rc, int, const mosquitto_property* props) {
    static_cast<Impl*>(self)->connected(rc, props);
  }
  static void on_disconnect_cb(mosquitto*, void* self, int, const mosquitto_property*) {
    Impl* impl = static_cast<Impl*>(self);
    impl->owner.m_connected.store(false);
    impl->unacked = 0;
    impl->forget_records();
    if (impl->sweep_state != Sweep::kDone) impl->sweep_state = Sweep::kDue;
  }
  static void on_subscribe_cb(mosquitto*, void* self, int mid, int, const int*,
                              const mosquitto_property*) {
    Impl* impl = static_cast<Impl*>(self);
    if (impl->sweep_state != Sweep::kAsked || mid != impl->sweep_mid) return;
    // The broker sends what it kept right after the acknowledgement; the wait is a margin.
    impl->sweep_state = Sweep::kListening;
    impl->sweep_until = SteadyClock::now() + impl->sweep_listen;
  }

  void sweep_turn() {
    if (sweep.empty() || sweep_state == Sweep::kDone) return;
    if (sweep_state == Sweep::kDue) {
      std::vector<char*> subs;
      for (std::string& f : sweep) subs.push_back(f.data());
      const int rc =
          mosquitto_subscribe_multiple(mosq, &sweep_mid, static_cast<int>(subs.size()), subs.data(),
                                       std::min(1, max_qos), MQTT_SUB_OPT_NO_LOCAL, nullptr);
      if (rc == MOSQ_ERR_SUCCESS) {
        sweep_state = Sweep::kAsked;
      } else {
        log.warning(std::string("cannot look for retained topics to clear: ") +
                    mosquitto_strerror(rc));
        sweep_state = Sweep::kDone;
      }
    } else if (sweep_state == Sweep::kListening && SteadyClock::now() >= sweep_until) {
      std::vector<char*> subs;
      for (std::string& f : sweep) subs.push_back(f.data());
      mosquitto_unsubscribe_multiple(mosq, nullptr, static_cast<int>(subs.size()), subs.data(),
                                     nullptr);
      sweep_state = Sweep::kDone;
    }
  }
  // A connection lost: what was in flight goes again from the journal's mark.
  void forget_records() {
    record_flight.clear();
    record_handed = 0;
    records_pending.store(true);
  }
  static void on_publish_cb(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    Impl* impl = static_cast<Impl*>(self);
    if (impl->unacked > 0) --impl->unacked;
    impl->acked = SteadyClock::now();
    impl->record_acked(mid);
  }
  static void on_log_cb(mosquitto*, void* self, int level, const char* text) {
    Impl* impl = static_cast<Impl*>(self);
    if (impl->log.enabled(Level::kDebug)) impl->log.debug(std::string("libmosquitto: ") + text);
    if ((level & MOSQ_LOG_ERR) == 0) return;
    std::lock_guard<std::mutex> lock(impl->lib_mu);
    impl->lib_error = text;
  }
  static void on_message_cb(mosquitto*, void* self, const mosquitto_message* msg,
                            const mosquitto_property* props) {
    Impl* impl = static_cast<Impl*>(self);
    Incoming in;
    in.topic = msg->topic;
    in.payload.assign(static_cast<const char*>(msg->payload),
                      static_cast<std::size_t>(msg->payloadlen));
    in.retained = msg->retain;
    char* response = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
      in.response_topic = response;
      std::free(response);
    }
    void* data = nullptr;
    std::uint16_t len = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &len, false)) {
      in.correlation.assign(static_cast<const char*>(data), len);
      in.has_correlation = true;
      std::free(data);
    }
    mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &in.expiry_s, false);
    char* name = nullptr;
    char* value = nullptr;
    bool skip = false;
    for (const mosquitto_property* p = props;
         (p = mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &name, &value,
                                                  skip)) != nullptr;
         skip = true) {
      if (std::strcmp(name, "by") == 0) in.by = value;
      std::free(name);
      std::free(value);
    }
    if (impl->on_message) impl->on_message(in);
  }

  void connected(int rc, const mosquitto_property* props) {
    if (rc != 0) {
      refused = rc;
      return;
    }
    refused = -1;
    std::uint8_t byte = 2;
    max_qos = mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &byte, false) ? byte : 2;
    byte = 1;
    retain_available =
        !mosquitto_property_read_byte(props, MQTT_PROP_RETAIN_AVAILABLE, &byte, false) || byte != 0;
    std::uint16_t receive = 0;
    window = mosquitto_property_read_int16(props, MQTT_PROP_RECEIVE_MAXIMUM, &receive, false)
                 ? std::clamp<int>(receive, 1, kPublishWindow)
                 : kPublishWindow;
    for (const std::string& f : filters) {
      // Retain as published: a request sent retained is seen as such and never acted on.
      mosquitto_subscribe_v5(mosq, nullptr, f.c_str(), std::min(config.qos, max_qos),
                             MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
    }
    std::string limits;
    if (max_qos < config.qos) limits += "; it takes QoS " + std::to_string(max_qos) + " at most";
    if (!retain_available) limits += "; it keeps no retained messages";
    log.info(std::string(ever_connected ? "connected again to " : "connected to ") + where() +
             " as " + config.client_id + limits);
    ever_connected = true;
    leave.store(false);  // asked of the connection before this one
    if (on_connect) on_connect();
    owner.m_epoch.fetch_add(1);
    outbox.requeue_remembered();
    forget_records();
    owner.m_connected.store(true);
  }

  // Why the last attempt failed, in a line that says what to check.
  std::string failure(int rc, int saved_errno) {
    std::string lib_error;
    {
      std::lock_guard<std::mutex> lock(lib_mu);
      lib_error.swap(this->lib_error);
    }
    if (refused == MQTT_RC_BAD_USERNAME_OR_PASSWORD || refused == MQTT_RC_NOT_AUTHORIZED) {
      return "the broker at " + where() + " refused the login (" +
             mosquitto_reason_string(refused) + "); check " + config.section +
             " username and password_file";
    }
    if (refused > 0) {
      return "the broker at " + where() + " refused the connection (" +
             mosquitto_reason_string(refused) + ")";
    }
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE ||
        (config.tls && lib_error.find("OpenSSL") != std::string::npos)) {
      return "TLS with " + where() + " failed (" + (lib_error.empty() ? "handshake" : lib_error) +
             "); check " + config.section + " ca_file, and that the broker's certificate names " +
             config.host;
    }
    if (rc == MOSQ_ERR_ERRNO && saved_errno != 0) {
      return "cannot reach the broker at " + where() + ": " + std::strerror(saved_errno);
    }
    if (rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_CONN_LOST) {
      return "lost the broker at " + where() + " (" + mosquitto_strerror(rc) + ")";
    }
    return "the connection to " + where() + " failed: " + mosquitto_strerror(rc);
  }

  // What waits goes out and is acknowledged, then a clean disconnect (no will), by `end`.
  void depart(SteadyClock::time_point end) {
    while (owner.m_connected.load() && (outbox.waiting() > 0 || unacked > 0) &&
           SteadyClock::now() < end) {
      drain_records();
      drain();
      if (step(20) != MOSQ_ERR_SUCCESS) break;
    }
    mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
    while (mosquitto_socket(mosq) >= 0 && SteadyClock::now() < end) {
      if (step(50) != MOSQ_ERR_SUCCESS) break;
    }
  }

  // Waits ms or until stop; false on stop.
  // In slices, each a turn of the loop: a long backoff is no sign of a wedged loop.
  bool pause(int ms) {
    const SteadyClock::time_point end = SteadyClock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mu);
    while (!stop && SteadyClock::now() < end) {
      owner.m_turns.fetch_add(1);
      cv.wait_until(lock, std::min(end, SteadyClock::now() + std::chrono::milliseconds(100)),
                    [&] { return stop; });
    }
    return !stop;
  }

  // One turn on the socket: waits up to timeout_ms for it, or for the outbox's wake, then
  // lets libmosquitto read, write and keep the connection alive without waiting again.
  int step(int timeout_ms) {
    const int sock = mosquitto_socket(mosq);
    if (sock < 0) return MOSQ_ERR_NO_CONN;
    pollfd fds[2] = {{sock, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (mosquitto_want_write(mosq)) fds[0].events |= POLLOUT;
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd, &count, sizeof count);
    }
    errno = 0;
    return mosquitto_loop(mosq, 0, 1);
  }

  void run() {
    int backoff = 0;
    bool socket_open = false;
    SteadyClock::time_point attempt{};
    const auto connect_limit = std::chrono::seconds(std::max(5, config.keepalive_s));
    const auto ack_limit = std::chrono::seconds(2 * std::max(5, config.keepalive_s));
    const auto retry = [&](const std::string& why) {
      owner.m_connected.store(false);
      backoff = next_backoff_ms(backoff);
      log.warning(why + "; trying again in " + std::to_string(backoff / 1000.0).substr(0, 4) +
                  " s");
      refused = -1;
      socket_open = false;
      unacked = 0;
      forget_records();
      return pause(backoff);
    };
    Resolver::Addresses addresses;
    std::size_t next_address = 0;
    std::size_t tried = 0;
    bool going = true;
    while (going && !stopping()) {
      owner.m_turns.fetch_add(1);
      note_drain();
      if (!socket_open) {
        // Each attempt takes the next address found; past the last, the name is looked up
        // again.
        if (next_address >= addresses.size()) {
          std::string why;
          const Resolver::Status looked = resolver.poll(config.host, &addresses, &why);
          if (looked == Resolver::Status::kPending) {
            if (resolver.pending_for() > connect_limit) {
              going = retry("looking up the broker's host " + config.host + " takes longer than " +
                            std::to_string(connect_limit.count()) + " s");
            } else {
              going = pause(50);
            }
            continue;
          }
          if (looked == Resolver::Status::kFailed) {
            addresses.clear();
            going = retry("cannot look up the broker's host " + config.host + " (" + why + ")");
            continue;
          }
          next_address = 0;
        }
        // Under TLS by its name, so that the certificate is checked against the name: the
        // lookup just done leaves the answer at hand (the system's cache or /etc/hosts).
        tried = next_address++;
        address = addresses[tried];
        const std::string& to = config.tls ? config.host : address;
        if (will_source) {
          will_payload = will_source();
          mosquitto_will_set_v5(mosq, will_topic.c_str(), static_cast<int>(will_payload.size()),
                                will_payload.data(), 1, will_retain, nullptr);
        }
        errno = 0;
        const int rc = mosquitto_connect_async(mosq, to.c_str(), config.port, config.keepalive_s);
        const int saved = errno;
        attempt = SteadyClock::now();
        if (rc != MOSQ_ERR_SUCCESS) {
          going = retry(failure(rc, saved));
          continue;
        }
        socket_open = true;
      }
      const int rc = step(100);
      const int saved = errno;
      if (rc != MOSQ_ERR_SUCCESS) {
        if (owner.m_connected.load()) backoff = 0;
        going = retry(failure(rc, saved));
        continue;
      }
      if (owner.m_connected.load()) {
        backoff = 0;
        next_address = tried;  // a connection lost later tries this address first
        if (leave.exchange(false)) {
          std::string why;
          {
            std::lock_guard<std::mutex> lock(mu);
            why.swap(leave_why);
          }
          depart(SteadyClock::now() + std::chrono::milliseconds(2000));
          backoff = 0;
          going = retry(why + "; connecting again");
          continue;
        }
        if (unacked >= window && SteadyClock::now() - acked > ack_limit) {
          // A broker that answers pings but acknowledges nothing would hold the window
          // full, and every message after it, for as long as the connection lasts.
          const std::string why = "the broker at " + where() + " acknowledged none of the " +
                                  std::to_string(unacked) + " messages in flight in " +
                                  std::to_string(ack_limit.count()) + " s";
          mosquitto_disconnect(mosq);
          going = retry(why + "; connecting again");
          continue;
        }
        sweep_turn();
        drain_records();
        drain();
      } else if (SteadyClock::now() - attempt > connect_limit) {
        mosquitto_disconnect(mosq);
        going = retry(failure(MOSQ_ERR_TIMEOUT, 0));
      }
    }
    // Stopping: what waits goes out (the offline states), then a clean disconnect.
    if (owner.m_connected.load()) depart(SteadyClock::now() + stop_limit);
    owner.m_connected.store(false);
    watch.note(SteadyClock::now(), false, left);
  }
};

MqttClient::MqttClient(const MqttConfig& config, Outbox& outbox, const Log& log,
                       Resolver::Lookup lookup)
    : m(std::make_unique<Impl>(*this, config, outbox, log, std::move(lookup))) {}

// The thread must be joined before the client is destroyed, as its loop uses it. After an earlier
// stop(), or without a start(), the call returns at once.
MqttClient::~MqttClient() {
  stop(std::chrono::milliseconds(1000));
  if (m->mosq != nullptr) mosquitto_destroy(m->mosq);
}

void MqttClient::set_will(const std::string& topic, const std::string& payload, bool retain) {
  m->will_topic = topic;
  m->will_payload = payload;
  m->will_retain = retain;
}

void MqttClient::set_will_source(std::function<std::string()> payload) {
  m->will_source = std::move(payload);
}

void MqttClient::set_on_connect(std::function<void()> handler) {
  m->on_connect = std::move(handler);
}

void MqttClient::reconnect(const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(m->mu);
    m->leave_why = why;
  }
  m->leave.store(true);
  m->wake();
}

void MqttClient::set_subscriptions(std::vector<std::string> filters) {
  m->filters = std::move(filters);
}

void MqttClient::set_on_message(std::function<void(const Incoming&)> handler) {
  m->on_message = std::move(handler);
}

void MqttClient::set_sweep(std::vector<std::string> filters, std::chrono::milliseconds listen) {
  m->sweep = std::move(filters);
  m->sweep_listen = listen;
}

void MqttClient::set_records(RecordFeed feed) {
  m->records = std::move(feed);
}

void MqttClient::records_waiting() {
  m->records_pending.store(true);
}

std::map<std::string, std::uint64_t> MqttClient::dropped() const {
  std::lock_guard<std::mutex> lock(m->drop_mu);
  return m->drops;
}

SteadyClock::duration MqttClient::stuck_for() const {
  return m->watch.stuck_for(SteadyClock::now());
}

bool MqttClient::start(std::string* error) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  const MqttConfig& c = m->config;
  m->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m->wake_fd < 0) {
    *error = std::string("cannot make the MQTT loop's wake: ") + std::strerror(errno);
    return false;
  }
  m->mosq = mosquitto_new(c.client_id.c_str(), true, m.get());
  if (m->mosq == nullptr) {
    *error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_int_option(m->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_v5_callback_set(m->mosq, &Impl::on_connect_cb);
  mosquitto_disconnect_v5_callback_set(m->mosq, &Impl::on_disconnect_cb);
  mosquitto_message_v5_callback_set(m->mosq, &Impl::on_message_cb);
  mosquitto_publish_v5_callback_set(m->mosq, &Impl::on_publish_cb);
  mosquitto_subscribe_v5_callback_set(m->mosq, &Impl::on_subscribe_cb);
  mosquitto_log_callback_set(m->mosq, &Impl::on_log_cb);
  int rc = MOSQ_ERR_SUCCESS;
  if (!c.username.empty()) {
    rc = mosquitto_username_pw_set(m->mosq, c.username.c_str(),
                                   c.password.empty() ? nullptr : c.password.c_str());
  }
  if (rc == MOSQ_ERR_SUCCESS && c.tls) {
    rc = mosquitto_tls_set(m->mosq, c.ca_file.empty() ? nullptr : c.ca_file.c_str(),
                           c.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
                           c.cert_file.empty() ? nullptr : c.cert_file.c_str(),
                           c.key_file.empty() ? nullptr : c.key_file.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "TLS settings refused (" + std::string(mosquitto_strerror(rc)) + "): check that " +
               c.section + " ca_file, cert_file and key_file can be read";
      return false;
    }
  }
  if (rc == MOSQ_ERR_SUCCESS && !m->will_topic.empty()) {
    rc = mosquitto_will_set_v5(m->mosq, m->will_topic.c_str(),
                               static_cast<int>(m->will_payload.size()), m->will_payload.data(), 1,
                               m->will_retain, nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT settings refused: ") + mosquitto_strerror(rc);
    return false;
  }
  // Any thread's put only rouses the loop; the loop alone talks to libmosquitto.
  m->outbox.set_wake([impl = m.get()] { impl->wake(); });
  m->thread = std::thread([impl = m.get()] { impl->run(); });
  return true;
}

void MqttClient::stop(std::chrono::milliseconds limit) {
  if (!m->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m->mu);
    m->stop = true;
    m->stop_limit = limit;
  }
  m->cv.notify_all();
  m->wake();
  m->thread.join();
  m->outbox.set_wake(nullptr);
}

}  // namespace vx::gateway
