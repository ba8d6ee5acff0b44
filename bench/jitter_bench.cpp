// Cost of the jitter buffer per packet: one 160-sample frame put and 160
// samples taken, as the receive loop and the playback callback do every
// 20 ms of a call. Steady state (every packet in order) and a lossy link
// (5% of packets lost and 5% swapped with the next, from a fixed seed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "rtp_server/jitter_buffer.h"

namespace {

using k2v::rtp_server::JitterBuffer;
using k2v::rtp_server::JitterPacket;

constexpr size_t kFrame = 160;

// What arrives in each 20 ms tick: packet i in tick i, except for
// `loss_percent` of them that never arrive and as many that arrive a tick
// late, after the next one. -1: nothing.
std::vector<std::array<int32_t, 3>> Arrivals(size_t ticks, int loss_percent) {
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<std::array<int32_t, 3>> out(ticks + 1, {-1, -1, -1});
  for (size_t i = 0; i < ticks; ++i) {
    const int roll = percent(random);
    if (roll < loss_percent) continue;
    auto& tick = out[roll < 2 * loss_percent ? i + 1 : i];
    *std::find(tick.begin(), tick.end(), -1) = static_cast<int32_t>(i);
  }
  out.pop_back();
  // Within a tick the delayed packet comes last.
  for (auto& tick : out) std::sort(tick.begin(), std::find(tick.begin(), tick.end(), -1));
  for (auto& tick : out) {
    if (tick[1] >= 0 && tick[0] < tick[1]) std::swap(tick[0], tick[1]);
  }
  return out;
}

// One iteration is one 20 ms tick: the packets of the tick put, one frame taken.
void BM_JitterBufferPutGet(benchmark::State& state) {
  const auto arrivals = Arrivals(1 << 16, static_cast<int>(state.range(0)));
  JitterBuffer buffer;
  std::array<int16_t, kFrame> frame{};
  for (size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<int16_t>(i * 97);
  std::array<int16_t, kFrame> out{};
  size_t at = 0;
  uint32_t clock = 0;
  for (auto _ : state) {
    for (int32_t packet : arrivals[at]) {
      if (packet < 0) break;
      const auto sequence = static_cast<uint16_t>(packet);
      buffer.Put({.ssrc = 1,
                  .sequence = sequence,
                  .timestamp = sequence * 160u,
                  .arrival = clock,
                  .samples = frame});
    }
    if (++at == arrivals.size()) at = 0;
    clock += kFrame;
    benchmark::DoNotOptimize(buffer.Get(out));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  const auto stats = buffer.Stats();
  state.counters["lost"] = static_cast<double>(stats.lost);
  state.counters["late"] = static_cast<double>(stats.late);
  state.counters["concealed"] = static_cast<double>(stats.concealed);
  state.counters["shortened"] = static_cast<double>(stats.shortened);
}
BENCHMARK(BM_JitterBufferPutGet)->Arg(0)->Arg(5)->ArgName("loss_percent");

}  // namespace

BENCHMARK_MAIN();
