/*
 * Runs submitted jobs on threads that share one deque under m_mu. try_submit appends a job and
 * wakes one thread; run takes jobs from the front and lets go of the lock while one runs. Once
 * stop has set m_stopping, no job is accepted or started.
 */
#include "gateway/pool.h"

namespace vx::gateway {

BoundedPool::BoundedPool(std::size_t threads, std::size_t queue_limit)
    : m_queueLimit(queue_limit), m_idle(threads) {
  m_threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
}

BoundedPool::~BoundedPool() {
  stop();
}

bool BoundedPool::try_submit(std::function<void()> job) {
  {
    // With 4 threads and a queue_limit of 2, six jobs fit while all threads are idle, two once all
    // are busy.
    std::lock_guard<std::mutex> lock(m_mu);
    // A thread that is idle takes the job at once; past them, queue_limit may wait.
    if (m_stopping || m_jobs.size() >= m_idle + m_queueLimit) return false;
    m_jobs.push_back(std::move(job));
  }
  m_cv.notify_one();
  return true;
}

std::size_t BoundedPool::busy() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_busy;
}

void BoundedPool::run() {
  std::unique_lock<std::mutex> lock(m_mu);
  while (true) {
    m_cv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
    if (m_stopping) return;
    --m_idle;
    std::function<void()> job = std::move(m_jobs.front());
    m_jobs.pop_front();
    ++m_busy;
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before it counts as done
    lock.lock();
    --m_busy;
    ++m_idle;
  }
}

void BoundedPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_stopping && m_threads.empty()) return;
    m_stopping = true;
    dropped.swap(m_jobs);
  }
  m_cv.notify_all();
  // Destroyed and joined outside the lock: a running job's thread needs m_mu to finish.
  dropped.clear();
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
}

}  // namespace vx::gateway
