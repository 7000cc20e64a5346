/*
 * Runs queued tasks on threads started lazily up to max_, all sharing one mutex-guarded deque.
 * Each thread runs loop and counts itself idle while it waits. Join sets stopping_, wakes every
 * thread and joins them once the queue has drained.
 */
#include "desktop/pool.h"

namespace desktop {

WorkerPool::WorkerPool(int maxThreads) : max_(maxThreads < 1 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // A thread is started only when queued tasks outnumber idle threads. With 1 idle and 2 queued, a
  // new thread starts if below max_. With 2 idle and 2 queued, one sleeper is woken instead.
  if (idle_ < static_cast<int>(tasks_.size()) && static_cast<int>(threads_.size()) < max_)
    threads_.emplace_back([this] { loop(); });
  else
    cv_.notify_one();
  return true;
}

void WorkerPool::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping and nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace desktop
