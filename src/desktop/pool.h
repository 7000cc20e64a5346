// Worker threads for bridge operations. Threads are started on demand up to
// a limit, so a few long operations (a connect of two minutes) never hold up
// the page's quick polls; idle threads are reused.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {

class WorkerPool {
 public:
  explicit WorkerPool(int maxThreads);
  ~WorkerPool();  // Join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; refused (returns false) once Join has begun.
  bool Submit(std::function<void()> task);
  // Runs the queued tasks to the end and stops every thread.
  void Join();

 private:
  void loop();

  const int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace desktop
