// A fixed set of threads with a bounded queue before them. A job that would wait behind more
// than queue_limit others is refused at once, so that a flood of connections holds neither
// memory nor descriptors past the bound; the caller answers the refused one itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vx::gateway {

class BoundedPool {
 public:
  BoundedPool(std::size_t threads, std::size_t queue_limit);
  ~BoundedPool();
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // False, with job left undone, when every thread is busy and queue_limit jobs wait already,
  // or once stopping.
  bool try_submit(std::function<void()> job);
  // The jobs running now.
  std::size_t busy() const;
  // Jobs waiting are dropped undone (destroyed), running ones end on their own; then every
  // thread is joined.
  void stop();

 private:
  void run();

  const std::size_t m_queueLimit;
  mutable std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<std::function<void()>> m_jobs;
  std::size_t m_idle;  // threads not running a job
  std::size_t m_busy = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

}  // namespace vx::gateway
