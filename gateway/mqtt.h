// vxd's side of the broker: libmosquitto over MQTT 5, driven by a loop of our own on a thread
// of its own. Every libmosquitto call happens on that thread: the line workers only fill the
// outbox, whose wake rouses the loop, and the loop sends what waits whenever it is connected.
// A lost or refused connection is tried again with a backoff that doubles up to 30 s; every
// new connection subscribes again and publishes again what the outbox remembers.
//
// At most a window of QoS 1 and 2 messages is handed to libmosquitto unacknowledged, and a
// message of any QoS only once libmosquitto has written out the one before: on a connection
// that went half-open, the rest waits in the outbox as the latest of its topic, not in
// libmosquitto's queue to be replayed whole on reconnect. QoS 0 messages thus end in the
// socket's buffer and are lost with it, as QoS 0 allows. A broker that acknowledges none of
// a full window for two keepalives is left and connected to again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/config.h"
#include "gateway/log.h"
#include "gateway/outbox.h"

namespace vx::gateway {

using SteadyClock = std::chrono::steady_clock;

// Records in flight at most, by default ([journal] max_inflight).
inline constexpr std::size_t kPublishWindowRecords = 16;

struct Incoming {
  std::string topic;
  std::string payload;
  bool retained = false;  // as the publisher sent it
  std::string response_topic;
  std::string correlation;
  bool has_correlation = false;
  std::uint32_t expiry_s = 0;  // MQTT 5 message expiry; 0 for none
  std::string by;              // the MQTT 5 user property "by": who asks, in the requester's words
};

// A record that must reach the broker (a weighing, an event): at QoS 1, not retained, in id
// order, with the user properties "id" and "gateway"; delivered once the broker acknowledged
// it and every one before it.
struct RecordMessage {
  std::uint64_t id = 0;
  std::string topic;
  std::string payload;
};
// Where the records come from and where their acknowledgement goes. Called on the MQTT thread.
struct RecordFeed {
  // At most n records after the one with id `after`, oldest first; after 0: from the oldest
  // not yet delivered.
  std::function<std::vector<RecordMessage>(std::uint64_t after, std::size_t n)> after;
  // Every record through this id was acknowledged.
  std::function<void(std::uint64_t through)> delivered;
  std::size_t max_inflight = kPublishWindowRecords;
  std::string gateway;
};

inline constexpr int kMaxBackoffMs = 30000;
// QoS 1 and 2 messages handed to libmosquitto and not yet acknowledged, at most.
inline constexpr int kPublishWindow = 16;
inline constexpr std::size_t kMaxTopicBytes = 1024;

// The next wait after a failed attempt: doubles from 250 ms, never past 30 s.
int next_backoff_ms(int previous_ms);

// Why a topic cannot be published to (a request's response topic); empty when it can.
std::string publish_topic_fault(std::string_view topic);

// A broker's host name looked up off the caller's thread: the MQTT loop asks each turn, and a
// lookup that hangs holds a thread of its own, never the loop. One lookup at a time.
class Resolver {
 public:
  // The numeric addresses of host, in the system's order, or false with *error.
  using Addresses = std::vector<std::string>;
  using Lookup =
      std::function<bool(const std::string& host, Addresses* addresses, std::string* error)>;
  static bool system_lookup(const std::string& host, Addresses* addresses, std::string* error);

  explicit Resolver(Lookup lookup = system_lookup) : m_lookup(std::move(lookup)) {}
  enum class Status : unsigned char { kPending, kDone, kFailed };
  // Starts a lookup of host unless one is under way, and says how it stands; a numeric host
  // is done at once. On kDone *addresses, on kFailed *error.
  Status poll(const std::string& host, Addresses* addresses, std::string* error);
  // How long the lookup under way has taken.
  SteadyClock::duration pending_for() const;

 private:
  struct Job;
  Lookup m_lookup;
  std::shared_ptr<Job> m_job;
};

// The outbox's drain as the watchdog sees it: messages that wait while the loop could hand
// them (connected, room in the window, libmosquitto's socket not behind) and none leaving.
// A broker that is away, or slow to acknowledge, is no fault of vxd's.
class DrainWatch {
 public:
  // Each turn of the loop: whether messages wait and could be handed, and how many left.
  void note(SteadyClock::time_point now, bool could_send, std::uint64_t left_total);
  // How long it has been stuck (zero when it is not).
  SteadyClock::duration stuck_for(SteadyClock::time_point now) const;

 private:
  std::atomic<std::int64_t> m_since{0};  // steady ns when stuck began; 0 when not stuck
  std::uint64_t m_left = 0;
};

class MqttClient {
 public:
  MqttClient(const MqttConfig& config, Outbox& outbox, const Log& log,
             Resolver::Lookup lookup = Resolver::system_lookup);
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Before start: the last will, the subscriptions and the handler of what arrives, which
  // runs on the MQTT thread. Each new connection subscribes again and puts the outbox's
  // remembered messages in again; the workers see the new epoch and publish fresh states.
  // The will is sent at QoS 1, retained or not.
  void set_will(const std::string& topic, const std::string& payload, bool retain = true);
  // A will whose payload is new at every connection (a session's death certificate): asked
  // for on the MQTT thread before each CONNECT goes out.
  void set_will_source(std::function<std::string()> payload);
  void set_subscriptions(std::vector<std::string> filters);
  void set_on_message(std::function<void(const Incoming&)> handler);
  // Called on the MQTT thread as each connection is made, after its subscriptions and before
  // anything waiting is sent.
  void set_on_connect(std::function<void()> handler);

  // From any thread: what waits is sent, the connection is left cleanly (the will is not
  // sent) and made again, as after a lost one.
  void reconnect(const std::string& why);
  // Before start: filters subscribed once, at the first connection, and left `listen` after
  // the broker acknowledged them (again at the next connection when it went before). Without
  // retain-as-published and without vxd's own messages (no local): what arrives flagged
  // retained is what the broker had kept. Empty: none.
  void set_sweep(std::vector<std::string> filters, std::chrono::milliseconds listen);
  // Before start: the records to deliver. Each new connection sends the undelivered first,
  // oldest first, before any newer one; a connection lost forgets what was in flight, so it
  // goes again (consumers drop a repeated id).
  void set_records(RecordFeed feed);
  // Any thread: a record was appended. Only marks it: the caller rouses the loop with a put
  // into the outbox (the books' summary).
  void records_waiting();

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
  // Messages dropped since start because libmosquitto refused them, by cause.
  std::map<std::string, std::uint64_t> dropped() const;
  // How long messages have waited, sendable, with none leaving (see DrainWatch).
  SteadyClock::duration stuck_for() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
  std::atomic<std::uint64_t> m_epoch{0};
  std::atomic<std::uint64_t> m_turns{0};
  std::atomic<bool> m_connected{false};
  std::atomic<std::uint64_t> m_published{0};
};

}  // namespace vx::gateway
