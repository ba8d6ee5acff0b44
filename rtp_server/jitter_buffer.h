// The jitter buffer between the receive loop and the playback callback.
//
// Packets from the network come late, early, twice, out of order or not at
// all; the playback callback wants a steady flow of samples. The buffer
// puts received frames back into the order of their RTP sequence numbers and
// holds them long enough to ride out the jitter it measures (the RFC 3550
// interarrival estimate), between 20 ms and 200 ms: playout starts once that
// much is buffered, a frame is dropped when the buffer has held clearly more
// than that for a while, and a buffer that runs dry plays concealment
// without moving on, so that the late packet is still played and the buffer
// is one frame deeper from then on. A packet that never comes is replaced by
// one concealed frame: the last good frame repeated and faded, reaching
// silence after a few losses in a row.
//
// The buffer has no clock and no thread of its own: Put is told when its
// packet arrived (in 1/8000 s units, the sample clock of every codec played
// here) and Get is paced by the caller. Both may be called from different
// threads; each holds a short lock that covers only the copy of samples and
// a few counters. Nothing is allocated after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace k2v::rtp_server {

// One received packet as the jitter buffer sees it.
struct JitterPacket {
  uint32_t ssrc = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  // When it arrived, in 1/8000 s on any clock of the caller's that only
  // moves forward (it may wrap).
  uint32_t arrival = 0;
  // The decoded samples. A packet that is not audio (a telephone event, an
  // unknown payload type) takes its place in the sequence and plays nothing.
  std::span<const int16_t> samples;
  bool audio = true;
};

struct JitterStats {
  uint64_t lost = 0;        // packets never received by the time they were due
  uint64_t late = 0;        // packets received after their turn had passed
  uint64_t duplicated = 0;  // packets received a second time while still buffered
  uint64_t concealed = 0;   // frames played in place of missing audio
  uint64_t shortened = 0;   // frames dropped to bring the delay back to the target
  uint64_t overflowed = 0;  // frames dropped because the buffer could hold no more
  bool operator==(const JitterStats&) const = default;
};

class JitterBuffer {
 public:
  static constexpr uint32_t kMinDepth = 160;   // 20 ms
  static constexpr uint32_t kMaxDepth = 1600;  // 200 ms
  // Frames held at most; a power of two, so that sequence numbers map onto
  // slots the same way across their wrap. 1.28 s of 20 ms frames, well
  // above the deepest target.
  static constexpr size_t kSlots = 64;
  // The longest frame kept: an Ethernet datagram of G.711.
  static constexpr size_t kMaxFrameSamples = 1500;
  // A concealed frame when nothing has been played yet to repeat.
  static constexpr size_t kDefaultFrameSamples = 160;
  // Concealed frames in a row that fade from the last good frame to silence.
  static constexpr int kFadeFrames = 4;
  // Frames concealed in a row while waiting for a missing packet after
  // which it is taken as lost (when later ones are buffered) or the peer as
  // gone quiet (when nothing is): silence then, and a new prebuffer when it
  // is back.
  static constexpr int kQuietFrames = 5;
  // Frame boundaries in a row with clearly more than the target buffered
  // before one frame is dropped.
  static constexpr int kShortenAfter = 10;
  // A sequence number further than this from the expected one is a new
  // start (a peer that restarted its stream), not a loss to conceal: about
  // 5 s of 20 ms frames.
  static constexpr int kResyncPackets = 250;

  JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  enum class PutResult { kQueued, kDuplicate, kLate };
  // Takes one packet (receive loop). A new SSRC starts over (the counters
  // are kept).
  PutResult Put(const JitterPacket& packet);
  // Fills all of `out` (playback callback): buffered audio and concealment,
  // then silence when there is nothing to play. Returns the samples that
  // were not that silence.
  size_t Get(std::span<int16_t> out);
  // Forgets everything, counters and the jitter estimate included: a new call.
  void Reset();

  JitterStats Stats() const;
  // The depth that playout aims at, in samples.
  uint32_t TargetDepth() const;
  // Samples of the frames waiting to be played.
  size_t BufferedSamples() const;
  // The interarrival jitter estimate, in samples.
  double Jitter() const;

 private:
  struct Slot {
    uint16_t sequence = 0;
    uint16_t length = 0;
    bool filled = false;
    bool audio = false;
  };

  // Everything but the counters and the jitter estimate.
  void ResyncLocked();
  void UpdateJitterLocked(const JitterPacket& packet);
  // Empties the slot of `next_` and moves on to the following sequence number.
  void TakeLocked();
  // Drops the oldest expected frame to make room (overflow).
  void DropOldestLocked();
  // Loads the next frame to play into current_; false when there is none
  // (before playout starts, or after the peer went quiet).
  bool NextFrameLocked();
  void ConcealLocked();
  int16_t* SlotSamples(size_t slot) { return storage_.data() + slot * kMaxFrameSamples; }

  mutable std::mutex mutex_;
  std::vector<int16_t> storage_;  // kSlots frames of kMaxFrameSamples
  std::array<Slot, kSlots> slots_{};
  bool have_ssrc_ = false;
  uint32_t ssrc_ = 0;
  bool synced_ = false;   // next_ is known
  bool playing_ = false;  // past the prebuffer
  bool fresh_ = true;     // nothing played since the last sync
  uint16_t next_ = 0;     // the sequence number due next
  uint16_t span_ = 0;     // one past the furthest buffered offset from next_
  size_t buffered_samples_ = 0;
  size_t buffered_frames_ = 0;

  std::array<int16_t, kMaxFrameSamples> current_{};  // the frame being played
  size_t current_length_ = 0;
  size_t current_position_ = 0;
  std::array<int16_t, kMaxFrameSamples> last_{};  // the last good frame, for concealment
  size_t last_length_ = 0;
  int concealed_run_ = 0;  // concealed frames since the last good one
  int empty_run_ = 0;      // of those, concealed waiting for a missing packet
  int over_target_ = 0;    // frame boundaries in a row with clearly too much buffered

  bool have_transit_ = false;
  int32_t last_transit_ = 0;
  double jitter_ = 0;
  uint32_t target_ = kMinDepth;

  JitterStats stats_;
};

}  // namespace k2v::rtp_server
