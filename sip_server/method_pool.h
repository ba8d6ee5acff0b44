// A bounded set of worker threads that run bus method handlers off the bus
// library's dispatch thread, so a slow handler blocks neither other calls nor
// signal emission, and a flood of calls cannot create unbounded threads.
//
// Threads: Submit may be called from any thread; Stop from one owner thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace k2v::sip_server {

class MethodPool {
 public:
  // Workers are started on demand, up to `max_threads`; at most `max_queued`
  // calls wait for a worker.
  MethodPool(size_t max_threads, size_t max_queued);
  ~MethodPool();
  MethodPool(const MethodPool&) = delete;
  MethodPool& operator=(const MethodPool&) = delete;

  // Queues a task; false when the queue is full or the pool is stopped.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, lets the workers finish what is queued and joins them.
  // Never called from inside a task.
  void Stop();

  size_t ThreadCount() const;

 private:
  void Work();

  const size_t max_threads_;
  const size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace k2v::sip_server
