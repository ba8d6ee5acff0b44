// The jitter buffer driven by tables of arrivals and playout requests, with
// no clock: what comes out, frame by frame, and what it counted.
#include "rtp_server/jitter_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace k2v::rtp_server {
namespace {

constexpr size_t kFrame = 160;  // 20 ms

// Every sample of a frame carries the same value, telling which packet it
// came from.
int16_t Value(uint16_t sequence) { return static_cast<int16_t>(100 + sequence % 8000); }

class Player {
 public:
  // Runs a script of space-separated steps and returns what was played,
  // one word per 160-sample frame: the name of the packet played, "c" for
  // concealment that is not silence, "-" for silence.
  //   "7"      packet 7 arrives, on time (at its timestamp: 20 ms a packet)
  //   "7@300"  packet 7 arrives at 300 ms
  //   "d7"     packet 7 is a telephone event
  //   "s"      the packets from here on carry another SSRC
  //   "."      the playback callback takes one frame
  std::string Run(const std::string& script) {
    std::istringstream steps(script);
    std::string step, played;
    while (steps >> step) {
      if (step == ".") {
        played += (played.empty() ? "" : " ") + Take();
      } else if (step == "s") {
        ++ssrc;
      } else {
        const bool audio = step[0] != 'd';
        const std::string name = audio ? step.substr(0, step.find('@')) : step.substr(1);
        const auto sequence = static_cast<uint16_t>(std::stoul(name));
        const size_t at = step.find('@');
        const uint32_t arrival = at == std::string::npos
                                     ? sequence * 160u
                                     : static_cast<uint32_t>(std::stoul(step.substr(at + 1)) * 8);
        Put(sequence, arrival, audio);
        names[Value(sequence)] = name;
      }
    }
    return played;
  }
  JitterBuffer::PutResult Put(uint16_t sequence, uint32_t arrival, bool audio = true) {
    const std::vector<int16_t> samples(audio ? kFrame : 0, Value(sequence));
    return buffer.Put({.ssrc = ssrc,
                       .sequence = sequence,
                       .timestamp = sequence * 160u,
                       .arrival = arrival,
                       .samples = samples,
                       .audio = audio});
  }
  std::vector<int16_t> TakeSamples() {
    std::vector<int16_t> out(kFrame, 77);
    buffer.Get(out);
    return out;
  }
  std::string Take() {
    const std::vector<int16_t> out = TakeSamples();
    if (std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; })) return "-";
    if (std::all_of(out.begin(), out.end(), [&](int16_t s) { return s == out[0]; }) && names.count(out[0])) {
      return names[out[0]];
    }
    return "c";
  }

  JitterBuffer buffer;
  uint32_t ssrc = 0x1234;
  std::map<int16_t, std::string> names;
};

TEST(JitterBufferTest, PlaysInSequenceOrderAndCountsWhatWentWrong) {
  struct Case {
    const char* name;
    const char* script;
    const char* played;
    JitterStats stats;
  };
  const Case cases[] = {
      {"in order", "1 . 2 . 3 . 4 .", "1 2 3 4", {}},
      {"nothing before the first packet", ". . 1 . 2 .", "- - 1 2", {}},
      {"reordered pair", "1 . 3 2 . . 4 .", "1 2 3 4", {}},
      {"reordered before playout starts", "2 1 . . 3 .", "1 2 3", {}},
      {"duplicate", "1 . 2 2 . 1 3 .", "1 2 3", {.late = 1, .duplicated = 1}},
      {"late after its turn was concealed",
       "1 . 3 . 2 4 . .",
       "1 c 3 4",
       {.lost = 1, .late = 1, .concealed = 1}},
      {"lost packet with later ones: one concealed frame",
       "1 . 3 4 . . .",
       "1 c 3 4",
       {.lost = 1, .concealed = 1}},
      {"burst loss", "1 . 2 . 7 8 . . . . . .", "1 2 c c c c 7 8", {.lost = 4, .concealed = 4}},
      {"peer late, not lost: waited for", "1 . . 2 . 3 .", "1 c 2 3", {.concealed = 1}},
      {"peer quiet: fades, then prebuffers again",
       "1 . . . . . . . . 2 . 3 .",
       "1 c c c c - - - 2 3",
       {.concealed = 5}},
      {"with jitter, a gap is waited for", "1 . 2 . 4@400 . 3@420 . .", "1 2 c 3 4", {.concealed = 1}},
      {"a gap nothing fills is given up after a few frames",
       "1 . 2 . 4@400 . . . . . . .",
       "1 2 c c c c - - 4",
       {.lost = 1, .concealed = 6}},
      {"sequence wrap", "65534 . 0 65535 . . 1 . 2 .", "65534 65535 0 1 2", {}},
      {"telephone events take their place", "1 . d2 d3 4 . 5 . d6 7 .", "1 4 5 7", {}},
      {"new SSRC starts over", "1 . 2 . s 900 . 901 . 902 .", "1 2 900 901 902", {}},
      {"a jump of seconds starts over", "1 . 2 . 5000 . 5001 .", "1 2 5000 5001", {}},
      {"a jump back of seconds starts over", "5000 . 5001 . 1 . 2 .", "5000 5001 1 2", {}},
  };
  for (const Case& c : cases) {
    Player player;
    EXPECT_EQ(player.Run(c.script), c.played) << c.name;
    const JitterStats stats = player.buffer.Stats();
    EXPECT_EQ(stats.lost, c.stats.lost) << c.name;
    EXPECT_EQ(stats.late, c.stats.late) << c.name;
    EXPECT_EQ(stats.duplicated, c.stats.duplicated) << c.name;
    EXPECT_EQ(stats.concealed, c.stats.concealed) << c.name;
    EXPECT_EQ(stats.shortened, 0u) << c.name;
    EXPECT_EQ(stats.overflowed, 0u) << c.name;
  }
}

// Concealment repeats the last good frame, fading: full level at the start
// of the first concealed frame, silence by the end of the fourth.
TEST(JitterBufferTest, ConcealmentRepeatsTheLastFrameAndFadesToSilence) {
  Player player;
  std::vector<int16_t> ramp(kFrame);
  for (size_t i = 0; i < kFrame; ++i) ramp[i] = static_cast<int16_t>(i * 50);
  player.buffer.Put({.ssrc = player.ssrc, .sequence = 1, .timestamp = 160, .arrival = 160, .samples = ramp});
  EXPECT_EQ(player.TakeSamples(), ramp);
  player.Put(8, 8 * 160);
  for (int frame = 0; frame < 6; ++frame) {
    const std::vector<int16_t> out = player.TakeSamples();
    for (size_t i = 0; i < kFrame; ++i) {
      const double gain = std::max(0.0, 1.0 - (frame + i / 160.0) / 4);
      ASSERT_NEAR(out[i], ramp[i] * gain, 1.0) << "frame " << frame << " sample " << i;
    }
  }
  EXPECT_EQ(player.TakeSamples(), std::vector<int16_t>(kFrame, Value(8)));
  EXPECT_EQ(player.buffer.Stats().concealed, 6u);
  EXPECT_EQ(player.buffer.Stats().lost, 6u);
}

// Frames of any length, and requests of any length, meet sample by sample.
TEST(JitterBufferTest, RequestsNeedNotMatchFrames) {
  JitterBuffer buffer;
  std::vector<int16_t> sent;
  for (uint16_t sequence = 0; sequence < 10; ++sequence) {
    std::vector<int16_t> frame(80 + sequence * 7);
    for (auto& sample : frame) sample = static_cast<int16_t>(sent.size() + 1), sent.push_back(sample);
    buffer.Put({.sequence = sequence,
                .timestamp = static_cast<uint32_t>(sent.size()),
                .arrival = static_cast<uint32_t>(sent.size()),
                .samples = frame});
  }
  std::vector<int16_t> played;
  for (size_t request : {1u, 33u, 160u, 600u, 7u}) {
    std::vector<int16_t> out(request);
    EXPECT_EQ(buffer.Get(out), request);
    played.insert(played.end(), out.begin(), out.end());
  }
  EXPECT_EQ(played, std::vector<int16_t>(sent.begin(), sent.begin() + static_cast<long>(played.size())));
}

// Playout at 20 ms a frame against packets sent every 20 ms whose network
// delay follows `delay_ms` (by sequence number); the playback callback
// takes a frame 10 ms after each 20 ms mark. `delay` is how long ago the
// last frame played was sent.
struct Timeline {
  JitterBuffer buffer;
  uint16_t next = 0;
  uint32_t now_ms = 0;
  uint32_t delay = 0;
  std::multimap<uint32_t, uint16_t> pending;  // arrival (ms), sequence number
  void Run(int frames, const std::function<int(uint16_t)>& delay_ms) {
    const uint32_t end = now_ms + static_cast<uint32_t>(frames) * 20;
    for (; now_ms < end; ++now_ms) {
      if (now_ms % 20 == 0) {
        const uint16_t sequence = next++;
        pending.emplace(now_ms + static_cast<uint32_t>(delay_ms(sequence)), sequence);
      }
      for (auto it = pending.begin(); it != pending.end() && it->first <= now_ms;) {
        const std::vector<int16_t> samples(kFrame, Value(it->second));
        buffer.Put({.sequence = it->second,
                    .timestamp = it->second * 160u,
                    .arrival = it->first * 8,
                    .samples = samples});
        it = pending.erase(it);
      }
      if (now_ms % 20 == 10) {
        std::vector<int16_t> out(kFrame);
        buffer.Get(out);
        if (std::all_of(out.begin(), out.end(), [&](int16_t s) { return s == out[0]; }) && out[0] >= 100) {
          delay = now_ms - static_cast<uint32_t>(out[0] - 100) * 20;
        }
      }
    }
  }
};

TEST(JitterBufferTest, DepthFollowsTheJitterWithinItsBounds) {
  auto calm = [](uint16_t) { return 5; };
  auto jittery = [](uint16_t sequence) { return sequence % 2 ? 45 : 5; };
  Timeline timeline;
  timeline.Run(100, calm);
  EXPECT_EQ(timeline.buffer.TargetDepth(), JitterBuffer::kMinDepth);
  EXPECT_EQ(timeline.buffer.Stats(), JitterStats{});
  EXPECT_LE(timeline.delay, 30u);

  // Every other packet 40 ms late: the target rises well above the floor,
  // and the underruns it takes to get there (the first late packets may
  // even be given up for lost) stop once the delay covers the jitter.
  timeline.Run(100, jittery);
  EXPECT_GE(timeline.buffer.TargetDepth(), 3 * JitterBuffer::kMinDepth);
  EXPECT_LT(timeline.buffer.TargetDepth(), JitterBuffer::kMaxDepth);
  const JitterStats settling = timeline.buffer.Stats();
  EXPECT_GT(settling.concealed, 0u);
  EXPECT_LE(settling.lost, 5u);
  timeline.Run(200, jittery);
  EXPECT_EQ(timeline.buffer.Stats(), settling);
  EXPECT_GE(timeline.delay, 45u);

  // Calm again: the target falls back to the floor and the delay built up
  // is given back by dropping frames, without a gap.
  timeline.Run(300, calm);
  EXPECT_EQ(timeline.buffer.TargetDepth(), JitterBuffer::kMinDepth);
  EXPECT_LE(timeline.delay, 30u);
  EXPECT_GT(timeline.buffer.Stats().shortened, 0u);
  EXPECT_EQ(timeline.buffer.Stats().concealed, settling.concealed);
  EXPECT_EQ(timeline.buffer.Stats().lost, settling.lost);

  // Wild jitter: held at the ceiling.
  timeline.Run(100, [](uint16_t sequence) { return sequence % 2 ? 600 : 5; });
  EXPECT_EQ(timeline.buffer.TargetDepth(), JitterBuffer::kMaxDepth);
}

// A peer sending faster than it is played cannot make the delay grow
// beyond the ceiling, and the buffer's capacity is never a limit on that.
TEST(JitterBufferTest, AFastPeerIsHeldAtTheCeiling) {
  Player player;
  uint16_t sequence = 0;
  for (int frame = 0; frame < 500; ++frame) {
    for (int i = 0; i < 2; ++i, ++sequence) player.Put(sequence, sequence * 80u);
    player.TakeSamples();
    ASSERT_LE(player.buffer.BufferedSamples(), JitterBuffer::kMaxDepth + 3 * kFrame) << frame;
  }
  EXPECT_EQ(player.buffer.Stats().lost, 0u);
  EXPECT_EQ(player.buffer.Stats().concealed, 0u);
  EXPECT_GT(player.buffer.Stats().shortened, 400u);
}

TEST(JitterBufferTest, ResetForgetsTheCallAndItsCounters) {
  Player player;
  player.Run("1 . 3 . 3 . 1 .");
  EXPECT_NE(player.buffer.Stats(), JitterStats{});
  player.buffer.Reset();
  EXPECT_EQ(player.buffer.Stats(), JitterStats{});
  EXPECT_EQ(player.buffer.BufferedSamples(), 0u);
  // The same sequence numbers play again, as a new call's.
  EXPECT_EQ(player.Run(". 1 . 2 ."), "- 1 2");
}

}  // namespace
}  // namespace k2v::rtp_server
