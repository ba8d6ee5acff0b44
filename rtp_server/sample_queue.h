// A bounded first-in-first-out queue of 16-bit linear samples that never
// blocks: a put on a full queue and a get on an empty one fail at once, and
// the caller counts the failure.
//
// Threads: any number of producers and consumers at once (the playback queue
// is fed by the RTP receive loop and the scheduler's file stream and drained
// by the playback callback). A short mutex guards the ring; it is never held
// while anything but the copy of samples happens.
#pragma once

#include <algorithm>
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
    std::lock_guard lock(mutex_);
    const size_t count = std::min(samples.size(), capacity_ - size_);
    size_t tail = (head_ + size_) % ring_.size();
    for (size_t i = 0; i < count; ++i) {
      ring_[tail] = samples[i];
      if (++tail == ring_.size()) tail = 0;
    }
    size_ += count;
    return count;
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
  std::vector<int16_t> ring_;
  size_t head_ = 0;
  size_t size_ = 0;
  const size_t capacity_;
};

}  // namespace k2v::rtp_server
