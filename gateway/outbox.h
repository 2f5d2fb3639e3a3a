// What waits to go to the broker. The line workers put messages in; the MQTT loop takes them
// out while it is connected and libmosquitto has room (see mqtt.h). A state, an availability
// or an error waits as the latest of its topic only: while the broker is away, or the window
// of messages in flight is full, a newer one replaces the older, so a reconnect brings no
// flood of stale states. A reply to a command waits in order, each one, since each answers
// its own request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vx::gateway {

// How a message waits: as the latest of its topic, as one of a sequence (a reply), or as the
// latest of a topic that every new connection publishes again.
enum class Keep : unsigned char { kLatest, kEach, kRemembered };

struct Message {
  Keep keep = Keep::kLatest;
  std::string topic;
  std::string payload;
  bool retain = false;
  int qos = 1;
  int expiry_s = 0;         // MQTT 5 message expiry; 0 for none
  std::string correlation;  // MQTT 5 correlation data of the request answered
  bool has_correlation = false;
  // A state: when its reading was taken, for its age_ms at the send (stamp_age).
  std::optional<std::chrono::steady_clock::time_point> taken;
  // Called on the MQTT thread once the message has left for good: handed to libmosquitto, or
  // dropped as one it refused. Not called for a message thrown away waiting (clear, a full
  // outbox): whoever needs to know sends it again.
  std::function<void()> gone;
};

class Outbox {
 public:
  explicit Outbox(std::size_t max_replies = 1000) : m_maxReplies(max_replies) {}

  // Called (without the lock held) whenever a message is put in, to wake the MQTT loop; from
  // any thread, so it only rouses the loop.
  void set_wake(std::function<void()> wake);

  // The latest of its topic: replaces one of the same topic not yet taken, in its place.
  void put_latest(Message m);
  // One of a sequence: never replaced. Past max_replies waiting, the oldest is dropped.
  void put_each(Message m);
  // A retained message that every new connection publishes again (the gateway's status, an
  // availability, a discovery announcement); put in as the latest of its topic too.
  void put_remembered(Message m);
  // Stops publishing a remembered topic again (an indicator that was removed).
  void forget(const std::string& topic);
  // Throws away every waiting message, the remembered ones kept (a session whose messages
  // mean nothing on the next connection).
  void clear();
  // Puts every remembered message in again, for a new connection.
  void requeue_remembered();

  // By m.keep: put_latest, put_each or put_remembered.
  void put(Message m);

  // A message taken but not sent (the connection went): first in line again, without waking
  // anyone, unless a newer one of its topic waits already.
  void put_back(Message m);

  // The oldest waiting message; false when none.
  bool take(Message* out);
  std::size_t waiting() const;
  std::size_t dropped() const;

 private:
  void wake();
  void put_latest_locked(Message m);

  mutable std::mutex m_mu;
  std::list<Message> m_queue;
  std::map<std::string, std::list<Message>::iterator> m_latest;  // topic -> its waiting message
  std::map<std::string, Message> m_remembered;
  std::size_t m_replies = 0;
  std::size_t m_maxReplies;
  std::size_t m_dropped = 0;
  std::function<void()> m_wake;
};

}  // namespace vx::gateway
