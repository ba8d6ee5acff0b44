#include "rtp_server/jitter_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace k2v::rtp_server {

namespace {

// How many jitter estimates of delay the buffer holds on top of one frame.
// The estimate is the mean deviation of the transit time; three of it cover
// nearly every late packet of a jittery link without holding a calm one back.
constexpr double kJitterMultiple = 3.0;
// How much audio after a missing packet, in jitter estimates, makes it lost
// rather than late. Less than the depth's multiple: a loss is concealed by
// one frame only, as long as the depth is not clearly short of its target.
constexpr double kLossJitterMultiple = 1.5;

}  // namespace

JitterBuffer::JitterBuffer() : storage_(kSlots * kMaxFrameSamples) {}

JitterBuffer::PutResult JitterBuffer::Put(const JitterPacket& packet) {
  std::lock_guard lock(mutex_);
  if (have_ssrc_ && packet.ssrc != ssrc_) ResyncLocked();
  have_ssrc_ = true;
  ssrc_ = packet.ssrc;
  // Telephone events keep one timestamp for the whole event: their transit
  // says nothing about the network.
  if (packet.audio) UpdateJitterLocked(packet);
  if (!synced_) {
    synced_ = true;
    fresh_ = true;
    next_ = packet.sequence;
    span_ = 0;
  }
  int delta = static_cast<int16_t>(static_cast<uint16_t>(packet.sequence - next_));
  if (std::abs(delta) > kResyncPackets) {
    ResyncLocked();
    synced_ = true;
    next_ = packet.sequence;
    delta = 0;
  } else if (delta < 0) {
    // Before anything is played, an earlier packet that overtook by the
    // network only moves the start back.
    if (!fresh_ || span_ + static_cast<size_t>(-delta) > kSlots) {
      ++stats_.late;
      return PutResult::kLate;
    }
    next_ = packet.sequence;
    span_ = static_cast<uint16_t>(span_ - delta);
    delta = 0;
  }
  while (delta >= static_cast<int>(kSlots)) {
    DropOldestLocked();
    --delta;
  }
  const size_t index = packet.sequence % kSlots;
  Slot& slot = slots_[index];
  if (slot.filled) {
    // Every filled slot lies within kSlots of next_, so this is the same packet.
    ++stats_.duplicated;
    return PutResult::kDuplicate;
  }
  const size_t length = packet.audio ? std::min(packet.samples.size(), kMaxFrameSamples) : 0;
  std::copy_n(packet.samples.data(), length, SlotSamples(index));
  slot = {packet.sequence, static_cast<uint16_t>(length), true, packet.audio};
  buffered_samples_ += length;
  ++buffered_frames_;
  span_ = std::max<uint16_t>(span_, static_cast<uint16_t>(delta + 1));
  return PutResult::kQueued;
}

size_t JitterBuffer::Get(std::span<int16_t> out) {
  std::lock_guard lock(mutex_);
  size_t position = 0;
  while (position < out.size()) {
    if (current_position_ == current_length_ && !NextFrameLocked()) break;
    const size_t count = std::min(out.size() - position, current_length_ - current_position_);
    std::copy_n(current_.data() + current_position_, count, out.data() + position);
    current_position_ += count;
    position += count;
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(position), out.end(), int16_t{0});
  return position;
}

void JitterBuffer::Reset() {
  std::lock_guard lock(mutex_);
  ResyncLocked();
  have_ssrc_ = false;
  last_length_ = 0;
  jitter_ = 0;
  target_ = kMinDepth;
  stats_ = {};
}

JitterStats JitterBuffer::Stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

uint32_t JitterBuffer::TargetDepth() const {
  std::lock_guard lock(mutex_);
  return target_;
}

size_t JitterBuffer::BufferedSamples() const {
  std::lock_guard lock(mutex_);
  return buffered_samples_;
}

double JitterBuffer::Jitter() const {
  std::lock_guard lock(mutex_);
  return jitter_;
}

void JitterBuffer::ResyncLocked() {
  for (Slot& slot : slots_) slot.filled = false;
  synced_ = false;
  playing_ = false;
  fresh_ = true;
  span_ = 0;
  buffered_samples_ = 0;
  buffered_frames_ = 0;
  current_length_ = current_position_ = 0;
  concealed_run_ = empty_run_ = over_target_ = 0;
  have_transit_ = false;
}

void JitterBuffer::UpdateJitterLocked(const JitterPacket& packet) {
  // RFC 3550 A.8: the transit time's change between packets, smoothed
  // with a gain of 1/16. Both clocks run at 8000 Hz and may wrap.
  const auto transit = static_cast<int32_t>(packet.arrival - packet.timestamp);
  if (have_transit_) {
    const double change = std::abs(static_cast<double>(
        static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(last_transit_))));
    jitter_ += (change - jitter_) / 16;
  }
  have_transit_ = true;
  last_transit_ = transit;
  const double frame = packet.samples.empty() ? kDefaultFrameSamples : packet.samples.size();
  const double target = frame + kJitterMultiple * jitter_;
  target_ = static_cast<uint32_t>(std::clamp(target, double{kMinDepth}, double{kMaxDepth}));
}

void JitterBuffer::TakeLocked() {
  Slot& slot = slots_[next_ % kSlots];
  if (slot.filled) {
    slot.filled = false;
    buffered_samples_ -= slot.length;
    --buffered_frames_;
  }
  ++next_;
  if (span_ > 0) --span_;
}

void JitterBuffer::DropOldestLocked() {
  if (slots_[next_ % kSlots].filled) {
    ++stats_.overflowed;
  } else {
    ++stats_.lost;
  }
  TakeLocked();
  fresh_ = false;
}

bool JitterBuffer::NextFrameLocked() {
  current_length_ = current_position_ = 0;
  if (!synced_) return false;
  if (!playing_) {
    if (buffered_samples_ < target_) return false;
    playing_ = true;
    empty_run_ = 0;
    over_target_ = 0;
  }
  for (;;) {
    Slot& slot = slots_[next_ % kSlots];
    if (slot.filled) {
      fresh_ = false;
      if (!slot.audio) {
        TakeLocked();
        continue;
      }
      // Clearly more than the target (with this frame not counted, still a
      // whole frame beyond it) for a while, or beyond the ceiling at all:
      // this frame is dropped to bring the delay down.
      const size_t after = buffered_samples_ - slot.length;
      over_target_ = after >= target_ + slot.length ? over_target_ + 1 : 0;
      if (after >= target_ && (over_target_ >= kShortenAfter || after > kMaxDepth + slot.length)) {
        over_target_ = 0;
        ++stats_.shortened;
        TakeLocked();
        continue;
      }
      std::copy_n(SlotSamples(next_ % kSlots), slot.length, current_.data());
      std::copy_n(current_.data(), slot.length, last_.data());
      current_length_ = last_length_ = slot.length;
      concealed_run_ = empty_run_ = 0;
      TakeLocked();
      if (current_length_ == 0) continue;
      return true;
    }
    // Missing. Once the packets after it hold more audio than the jitter
    // explains (one and a half times its estimate, at least a frame), it is
    // lost: concealed, and its turn passes. Short of that it may still
    // come, so the gap is concealed without moving on, which makes the
    // buffer a frame deeper; that is also all that can be done when nothing
    // at all is buffered (the peer is late). Either wait ends after a few
    // frames: a gap before buffered packets is then taken as lost, and a
    // peer with nothing buffered as gone quiet.
    const double spread = std::max(kLossJitterMultiple * jitter_, double{kMinDepth});
    if (buffered_frames_ > 0 &&
        (static_cast<double>(buffered_samples_) >= spread || empty_run_ >= kQuietFrames)) {
      ++stats_.lost;
      fresh_ = false;
      ConcealLocked();
      TakeLocked();
      return true;
    }
    if (empty_run_ >= kQuietFrames) {
      playing_ = false;
      return false;
    }
    ++empty_run_;
    ConcealLocked();
    return true;
  }
}

void JitterBuffer::ConcealLocked() {
  const size_t length = last_length_ != 0 ? last_length_ : kDefaultFrameSamples;
  // The gain falls linearly across the run of concealed frames, from 1 at
  // the start of the first to 0 at the end of the kFadeFrames-th, so that
  // no step in level is heard.
  for (size_t i = 0; i < length; ++i) {
    const double gain = 1.0 - (concealed_run_ + static_cast<double>(i) / static_cast<double>(length)) /
                                  static_cast<double>(kFadeFrames);
    current_[i] = gain > 0 && last_length_ != 0 ? static_cast<int16_t>(std::lround(last_[i] * gain)) : 0;
  }
  current_length_ = length;
  current_position_ = 0;
  ++concealed_run_;
  ++stats_.concealed;
}

}  // namespace k2v::rtp_server
