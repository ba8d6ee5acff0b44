// A bounded first-in-first-out queue of 16-bit linear samples that never
// blocks: a put on a full queue and a get on an empty one fail at once, and
// the caller counts the failure.
//
// Threads: any number of producers and consumers at once (the playback queue
// is fed by the RTP receive loop and the scheduler's file stream and drained
// by the playback callback). A short mutex guards the ring; it is never held
// while anything but the copy of samples happens. One consumer (the voice
// sender) may sleep in WaitFor until enough samples are there; producers
// still never wait, they only wake it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace k2v::rtp_server {

class SampleQueue {
 public:
  explicit SampleQueue(size_t capacity) : ring_(std::max<size_t>(capacity, 1)), capacity_(capacity) {}
  SampleQueue(const SampleQueue&) = delete;
  SampleQueue& operator=(const SampleQueue&) = delete;

  // Puts one sample; false when the queue is full.
  bool TryPut(int16_t sample) { return TryPut(std::span<const int16_t>(&sample, 1)) == 1; }

  // Puts the leading samples that fit, in order, under one lock; returns how
  // many were put (the rest are the caller's overrun).
  size_t TryPut(std::span<const int16_t> samples) {
    size_t count;
    bool wake;
    {
      std::lock_guard lock(mutex_);
      count = std::min(samples.size(), capacity_ - size_);
      size_t tail = (head_ + size_) % ring_.size();
      for (size_t i = 0; i < count; ++i) {
        ring_[tail] = samples[i];
        if (++tail == ring_.size()) tail = 0;
      }
      size_ += count;
      wake = waiting_ && size_ >= wanted_;
    }
    // Only when the sleeper's wish is met: a capture callback delivering
    // slivers does not wake the sender for every few samples.
    if (wake) ready_.notify_all();
    return count;
  }

  // Sleeps until at least `count` samples (at most the capacity) are queued,
  // Wake is called or `timeout` passes; true when they are there. For one
  // consumer at a time.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    count = std::min(std::max<size_t>(count, 1), capacity_);
    if (size_ >= count) return true;
    waiting_ = true;
    wanted_ = count;
    ready_.wait_for(lock, timeout, [&] { return size_ >= count || woken_; });
    waiting_ = false;
    woken_ = false;
    return size_ >= count;
  }

  // The same without a time-out: for a sender that has nothing to do until
  // samples come or Wake is called.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    count = std::min(std::max<size_t>(count, 1), capacity_);
    if (size_ >= count) return true;
    waiting_ = true;
    wanted_ = count;
    ready_.wait(lock, [&] { return size_ >= count || woken_; });
    waiting_ = false;
    woken_ = false;
    return size_ >= count;
  }

  // Ends a WaitFor in progress (or the next one) at once.
  void Wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    ready_.notify_all();
  }

  // Takes the oldest sample; false when the queue is empty.
  bool TryGet(int16_t& sample) { return TryGet(std::span<int16_t>(&sample, 1)) == 1; }

  // Takes up to out.size() samples, oldest first; returns how many.
  size_t TryGet(std::span<int16_t> out) {
    std::lock_guard lock(mutex_);
    const size_t count = std::min(out.size(), size_);
    for (size_t i = 0; i < count; ++i) {
      out[i] = ring_[head_];
      if (++head_ == ring_.size()) head_ = 0;
    }
    size_ -= count;
    return count;
  }

  size_t Size() const {
    std::lock_guard lock(mutex_);
    return size_;
  }
  size_t Capacity() const { return capacity_; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool waiting_ = false;  // guarded by mutex_
  bool woken_ = false;    // guarded by mutex_
  size_t wanted_ = 0;     // guarded by mutex_
  std::vector<int16_t> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  const size_t capacity_;
};

}  // namespace k2v::rtp_server
