#include "sip_server/method_pool.h"

#include <system_error>

namespace k2v::sip_server {

MethodPool::MethodPool(size_t max_threads, size_t max_queued)
    : max_threads_(max_threads == 0 ? 1 : max_threads), max_queued_(max_queued) {}

MethodPool::~MethodPool() { Stop(); }

bool MethodPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_ || queue_.size() >= max_queued_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No new thread: the task waits for a running worker, if there is one.
      if (threads_.empty()) {
        queue_.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  wake_.notify_one();
  return true;
}

void MethodPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (auto& thread : threads) thread.join();
}

size_t MethodPool::ThreadCount() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void MethodPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and drained
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    // Destroyed before the lock is taken again: a task may own library objects
    // whose destructors take the bus library's lock, which the bus thread holds
    // while it waits for ours in Submit.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace k2v::sip_server
