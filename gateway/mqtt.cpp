#include "gateway/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "gateway/state.h"

namespace vx::gateway {

namespace {
// Set on the MQTT thread: what its callbacks put in the outbox goes out after the turn of the
// loop, not from inside libmosquitto's callback.
thread_local bool t_onLoop = false;
}  // namespace

int next_backoff_ms(int previous_ms) {
  if (previous_ms <= 0) return 250;
  return std::min(previous_ms * 2, kMaxBackoffMs);
}

struct MqttClient::Impl {
  Impl(MqttClient& o, const MqttConfig& c, Outbox& b, const Log& l)
      : owner(o), config(c), outbox(b), log(l) {}

  MqttClient& owner;
  const MqttConfig config;
  Outbox& outbox;
  const Log& log;
  std::string will_topic;
  std::string will_payload;
  std::vector<std::string> filters;
  std::function<void(const Incoming&)> on_message;

  mosquitto* mosq = nullptr;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::chrono::milliseconds stop_limit{2000};

  std::mutex drain_mu;  // one drainer at a time keeps the outbox's order on the wire
  std::mutex lib_mu;
  std::string lib_error;  // the last error line libmosquitto logged (a TLS failure's cause)
  int refused = -1;       // the CONNACK's reason when the broker refused us
  bool ever_connected = false;
  // QoS 1 and 2 messages sent and not yet acknowledged. The stop waits for them: a socket
  // closed with an acknowledgement unread is reset, and the broker, losing the DISCONNECT
  // behind it, would publish the will.
  std::atomic<int> unacked{0};

  std::string where() const {
    return (config.tls ? "mqtts://" : "mqtt://") + config.host + ":" + std::to_string(config.port);
  }

  bool stopping() {
    std::lock_guard<std::mutex> lock(mu);
    return stop;
  }

  // Sends what waits, while connected. Any thread may call it.
  void drain() {
    std::lock_guard<std::mutex> lock(drain_mu);
    Message m;
    while (owner.m_connected.load() && outbox.take(&m)) {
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
      const int rc =
          mosquitto_publish_v5(mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()),
                               m.payload.data(), m.qos, m.retain, props);
      mosquitto_property_free_all(&props);
      if (rc == MOSQ_ERR_SUCCESS && m.qos > 0) unacked.fetch_add(1);
      if (rc != MOSQ_ERR_SUCCESS) {
        // Lost between the check and the send: it waits for the next connection.
        outbox.put_back(std::move(m));
        break;
      }
      owner.m_published.fetch_add(1, std::memory_order_relaxed);
    }
  }

  static void on_connect_cb(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<Impl*>(self)->connected(rc);
  }
  static void on_disconnect_cb(mosquitto*, void* self, int, const mosquitto_property*) {
    Impl* impl = static_cast<Impl*>(self);
    impl->owner.m_connected.store(false);
    impl->unacked.store(0);  // what was in flight is sent again by libmosquitto, or lost
  }
  static void on_publish_cb(mosquitto*, void* self, int, int, const mosquitto_property*) {
    Impl* impl = static_cast<Impl*>(self);
    if (impl->unacked.load() > 0) impl->unacked.fetch_sub(1);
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
    if (impl->on_message) impl->on_message(in);
  }

  void connected(int rc) {
    if (rc != 0) {
      refused = rc;
      return;
    }
    refused = -1;
    for (const std::string& f : filters) {
      // Retain as published: a request sent retained is seen as such and never acted on.
      mosquitto_subscribe_v5(mosq, nullptr, f.c_str(), config.qos, MQTT_SUB_OPT_RETAIN_AS_PUBLISHED,
                             nullptr);
    }
    log.info(std::string(ever_connected ? "connected again to " : "connected to ") + where() +
             " as " + config.client_id);
    ever_connected = true;
    owner.m_epoch.fetch_add(1);
    outbox.requeue_remembered();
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
             mosquitto_reason_string(refused) + "); check [mqtt] username and password_file";
    }
    if (refused > 0) {
      return "the broker at " + where() + " refused the connection (" +
             mosquitto_reason_string(refused) + ")";
    }
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE ||
        (config.tls && lib_error.find("OpenSSL") != std::string::npos)) {
      return "TLS with " + where() + " failed (" + (lib_error.empty() ? "handshake" : lib_error) +
             "); check [mqtt] ca_file, and that the broker's certificate names " + config.host;
    }
    if (rc == MOSQ_ERR_ERRNO && saved_errno != 0) {
      return "cannot reach the broker at " + where() + ": " + std::strerror(saved_errno);
    }
    if (rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_CONN_LOST) {
      return "lost the broker at " + where() + " (" + mosquitto_strerror(rc) + ")";
    }
    return "the connection to " + where() + " failed: " + mosquitto_strerror(rc);
  }

  // Waits ms or until stop; false on stop.
  // In slices, each a turn of the loop: a long backoff is no sign of a wedged loop.
  bool pause(int ms) {
    const SteadyClock::time_point end = SteadyClock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(mu);
    while (!stop && SteadyClock::now() < end) {
      owner.m_turns.fetch_add(1);
      cv.wait_until(lock, std::min(end, SteadyClock::now() + std::chrono::milliseconds(200)),
                    [&] { return stop; });
    }
    return !stop;
  }

  void run() {
    t_onLoop = true;
    int backoff = 0;
    bool first = true;
    bool socket_open = false;
    SteadyClock::time_point attempt{};
    const auto connect_limit = std::chrono::seconds(std::max(5, config.keepalive_s));
    const auto retry = [&](int rc, int saved_errno) {
      owner.m_connected.store(false);
      backoff = next_backoff_ms(backoff);
      log.warning(failure(rc, saved_errno) + "; trying again in " +
                  std::to_string(backoff / 1000.0).substr(0, 4) + " s");
      refused = -1;
      socket_open = false;
      return pause(backoff);
    };
    while (!stopping()) {
      owner.m_turns.fetch_add(1);
      if (!socket_open) {
        errno = 0;
        const int rc = first ? mosquitto_connect_async(mosq, config.host.c_str(), config.port,
                                                       config.keepalive_s)
                             : mosquitto_reconnect_async(mosq);
        const int saved = errno;
        first = false;
        attempt = SteadyClock::now();
        if (rc != MOSQ_ERR_SUCCESS) {
          if (!retry(rc, saved)) break;
          continue;
        }
        socket_open = true;
      }
      errno = 0;
      const int rc = mosquitto_loop(mosq, 200, 1);
      const int saved = errno;
      if (rc != MOSQ_ERR_SUCCESS) {
        const bool was = owner.m_connected.load();
        if (was) backoff = 0;
        if (!retry(rc, saved)) break;
        continue;
      }
      if (owner.m_connected.load()) {
        backoff = 0;
        drain();
      } else if (SteadyClock::now() - attempt > connect_limit) {
        mosquitto_disconnect(mosq);
        if (!retry(MOSQ_ERR_TIMEOUT, 0)) break;
      }
    }
    // Stopping: what waits goes out (the offline states), then a clean disconnect.
    if (owner.m_connected.load()) {
      drain();
      const SteadyClock::time_point end = SteadyClock::now() + stop_limit;
      while (owner.m_connected.load() && unacked.load() > 0 && SteadyClock::now() < end) {
        if (mosquitto_loop(mosq, 20, 1) != MOSQ_ERR_SUCCESS) break;
      }
      mosquitto_disconnect_v5(mosq, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
      while (mosquitto_socket(mosq) >= 0 && SteadyClock::now() < end) {
        if (mosquitto_loop(mosq, 50, 1) != MOSQ_ERR_SUCCESS) break;
      }
    }
    owner.m_connected.store(false);
  }
};

MqttClient::MqttClient(const MqttConfig& config, Outbox& outbox, const Log& log)
    : m(std::make_unique<Impl>(*this, config, outbox, log)) {}

MqttClient::~MqttClient() {
  stop(std::chrono::milliseconds(1000));
  if (m->mosq != nullptr) mosquitto_destroy(m->mosq);
}

void MqttClient::set_will(const std::string& topic, const std::string& payload) {
  m->will_topic = topic;
  m->will_payload = payload;
}

void MqttClient::set_subscriptions(std::vector<std::string> filters) {
  m->filters = std::move(filters);
}

void MqttClient::set_on_message(std::function<void(const Incoming&)> handler) {
  m->on_message = std::move(handler);
}

bool MqttClient::start(std::string* error) {
  static std::once_flag init;
  std::call_once(init, [] { mosquitto_lib_init(); });
  const MqttConfig& c = m->config;
  m->mosq = mosquitto_new(c.client_id.c_str(), true, m.get());
  if (m->mosq == nullptr) {
    *error = std::string("cannot make the MQTT client: ") + std::strerror(errno);
    return false;
  }
  mosquitto_int_option(m->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_threaded_set(m->mosq, true);  // publishes come from the line workers' threads too
  mosquitto_connect_v5_callback_set(m->mosq, &Impl::on_connect_cb);
  mosquitto_disconnect_v5_callback_set(m->mosq, &Impl::on_disconnect_cb);
  mosquitto_message_v5_callback_set(m->mosq, &Impl::on_message_cb);
  mosquitto_publish_v5_callback_set(m->mosq, &Impl::on_publish_cb);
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
      *error = "TLS settings refused (" + std::string(mosquitto_strerror(rc)) +
               "): check that [mqtt] ca_file, cert_file and key_file can be read";
      return false;
    }
  }
  if (rc == MOSQ_ERR_SUCCESS && !m->will_topic.empty()) {
    rc = mosquitto_will_set_v5(m->mosq, m->will_topic.c_str(),
                               static_cast<int>(m->will_payload.size()), m->will_payload.data(), 1,
                               true, nullptr);
  }
  if (rc != MOSQ_ERR_SUCCESS) {
    *error = std::string("MQTT settings refused: ") + mosquitto_strerror(rc);
    return false;
  }
  m->outbox.set_wake([impl = m.get()] {
    if (!t_onLoop) impl->drain();
  });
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
  m->thread.join();
  m->outbox.set_wake(nullptr);
}

}  // namespace vx::gateway
