// vxd's side of the broker: libmosquitto over MQTT 5, driven by a loop of our own on a thread
// of its own. Every libmosquitto call happens on that thread: the line workers only fill the
// outbox, and the loop sends what waits whenever it is connected. A lost or refused
// connection is tried again with a backoff that doubles up to 30 s; every new connection
// subscribes again and publishes again what the outbox remembers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/log.h"
#include "gateway/outbox.h"

namespace vx::gateway {

struct Incoming {
  std::string topic;
  std::string payload;
  bool retained = false;  // as the publisher sent it
  std::string response_topic;
  std::string correlation;
  bool has_correlation = false;
  std::uint32_t expiry_s = 0;  // MQTT 5 message expiry; 0 for none
};

using SteadyClock = std::chrono::steady_clock;

inline constexpr int kMaxBackoffMs = 30000;

// The next wait after a failed attempt: doubles from 250 ms, never past 30 s.
int next_backoff_ms(int previous_ms);

class MqttClient {
 public:
  MqttClient(const MqttConfig& config, Outbox& outbox, const Log& log);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Before start: the last will, the subscriptions and the handler of what arrives, which
  // runs on the MQTT thread. Each new connection subscribes again and puts the outbox's
  // remembered messages in again; the workers see the new epoch and publish fresh states.
  void set_will(const std::string& topic, const std::string& payload);
  void set_subscriptions(std::vector<std::string> filters);
  void set_on_message(std::function<void(const Incoming&)> handler);

  // Starts the thread; false with *error when libmosquitto refuses the settings.
  bool start(std::string* error);
  // Sends what waits, disconnects cleanly (so the will is not sent) and ends the thread,
  // within `limit`.
  void stop(std::chrono::milliseconds limit);

  // Bumped at every new connection.
  const std::atomic<std::uint64_t>& epoch() const { return m_epoch; }
  // Bumped at every turn of the loop: the watchdog's proof that it lives.
  std::uint64_t turns() const { return m_turns.load(); }
  bool connected() const { return m_connected.load(); }
  // Messages handed to libmosquitto since start.
  std::uint64_t published() const { return m_published.load(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
  std::atomic<std::uint64_t> m_epoch{0};
  std::atomic<std::uint64_t> m_turns{0};
  std::atomic<bool> m_connected{false};
  std::atomic<std::uint64_t> m_published{0};
};

}  // namespace vx::gateway
