/*
 * Keeps one list of waiting messages in sending order, and an index, m_latest, from a topic to its
 * replaceable entry in that list. An entry the index does not point to is a reply, counted in
 * m_replies, so a change to one of the three must keep the others in step. The put methods work
 * under m_mu and rouse the loop after letting it go; take empties the list from the front.
 */
#include "gateway/outbox.h"

#include <utility>

namespace vx::gateway {

void Outbox::set_wake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_wake = std::move(wake);
}

void Outbox::wake() {
  // Copied under the lock but called outside it, so the callback may use the outbox without
  // deadlocking on m_mu.
  std::function<void()> w;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    w = m_wake;
  }
  if (w) w();
}

void Outbox::put_latest_locked(Message m) {
  if (auto it = m_latest.find(m.topic); it != m_latest.end()) {
    *it->second = std::move(m);
  } else {
    const std::string topic = m.topic;
    m_queue.push_back(std::move(m));
    m_latest[topic] = std::prev(m_queue.end());
  }
}

void Outbox::put_latest(Message m) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    put_latest_locked(std::move(m));
  }
  wake();
}

void Outbox::put_each(Message m) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_replies >= m_maxReplies) {
      // Entries the index points to are stepped over; the first reply goes. With a limit of 2 and
      // r1, s, r2 waiting, a new r3 erases r1 and leaves s, r2, r3, m_replies going 2, 1, 2.
      for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
        if (m_latest.count(it->topic) != 0 && m_latest[it->topic] == it) continue;
        m_queue.erase(it);
        --m_replies;
        ++m_dropped;
        break;
      }
    }
    m_queue.push_back(std::move(m));
    ++m_replies;
  }
  wake();
}

// Remembered and queued under one hold of the lock, as the requeue below: a requeue between
// the two would otherwise put the older message in after the newer one.
void Outbox::put_remembered(Message m) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_remembered[m.topic] = m;
    put_latest_locked(std::move(m));
  }
  wake();
}

void Outbox::forget(const std::string& topic) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_remembered.erase(topic);
}

void Outbox::clear() {
  std::lock_guard<std::mutex> lock(m_mu);
  m_queue.clear();
  m_latest.clear();
  m_replies = 0;
}

void Outbox::requeue_remembered() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (const auto& [topic, m] : m_remembered) put_latest_locked(m);
  }
  wake();
}

void Outbox::put(Message m) {
  switch (m.keep) {
    case Keep::kLatest:
      put_latest(std::move(m));
      break;
    case Keep::kEach:
      put_each(std::move(m));
      break;
    case Keep::kRemembered:
      put_remembered(std::move(m));
      break;
  }
}

void Outbox::put_back(Message m) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m.keep == Keep::kEach) {
    m_queue.push_front(std::move(m));
    ++m_replies;
    return;
  }
  if (m_latest.count(m.topic) != 0) return;
  const std::string topic = m.topic;
  m_queue.push_front(std::move(m));
  m_latest[topic] = m_queue.begin();
}

bool Outbox::take(Message* out) {
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_queue.empty()) return false;
  auto it = m_queue.begin();
  // The index entry goes with its message; left behind, the next put of the topic would write
  // through a dead iterator.
  if (auto l = m_latest.find(it->topic); l != m_latest.end() && l->second == it) {
    m_latest.erase(l);
  } else {
    --m_replies;
  }
  *out = std::move(*it);
  m_queue.erase(it);
  return true;
}

std::size_t Outbox::waiting() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_queue.size();
}

std::size_t Outbox::dropped() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_dropped;
}

}  // namespace vx::gateway
