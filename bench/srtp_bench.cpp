// What SRTP costs per packet against plain RTP: a 20 ms PCMU frame (160
// payload bytes, 12-byte header) marshalled for sending, then protected;
// and a received one authenticated and decrypted. The plain cases are the
// work plain RTP does at the same place; the difference is SRTP's price.
#include <benchmark/benchmark.h>
#include <time.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "network_packet/rtp/rtp_packet.h"
#include "rtp_server/sdes.h"
#include "rtp_server/srtp_session.h"

namespace {

using k2v::network_packet::rtp::RTPPacket;
using k2v::rtp_server::SrtpKey;
using k2v::rtp_server::SrtpSession;
using k2v::rtp_server::SrtpSuite;

constexpr size_t kPayload = 160;
// Received packets are protected ahead of time in batches: libsrtp refuses
// a replayed packet, so each must be new to the receiving session.
constexpr size_t kBatch = 20000;

SrtpSuite SuiteOf(const benchmark::State& state) {
  return state.range(0) == 80 ? SrtpSuite::kAesCm128HmacSha1_80 : SrtpSuite::kAesCm128HmacSha1_32;
}

RTPPacket Frame(const std::vector<uint8_t>& payload, uint16_t sequence) {
  RTPPacket packet = RTPPacket::New(0x7F000001, 5004, 0x7F000002, 4000);
  packet.PayloadType = 0;
  packet.SequenceNumber = sequence;
  packet.Timestamp = uint32_t{sequence} * 160;
  packet.SourceIdentifier = 0x12345678;
  packet.Payload = payload;
  return packet;
}

// The sending path: marshal (plain RTP stops here) ...
void BM_SendPlain(benchmark::State& state) {
  const std::vector<uint8_t> payload(kPayload, 0xFF);
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = Frame(payload, ++sequence).Marshal();
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPlain);

// ... and then protect.
void BM_SendProtected(benchmark::State& state) {
  SrtpKey local, remote;
  SrtpKey::Fresh(local);
  SrtpKey::Fresh(remote);
  auto session = SrtpSession::Create(SuiteOf(state), local, remote);
  if (!session) {
    state.SkipWithError("no SRTP session");
    return;
  }
  const std::vector<uint8_t> payload(kPayload, 0xFF);
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::vector<uint8_t> bytes = Frame(payload, ++sequence).Marshal();
    if (!session->ProtectRtp(bytes)) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendProtected)->Arg(80)->Arg(32)->ArgName("tag_bits");

// The receiving path: plain RTP copies nothing and parses the header ...
void BM_ReceivePlain(benchmark::State& state) {
  const std::vector<uint8_t> payload(kPayload, 0xFF);
  const std::vector<uint8_t> datagram = Frame(payload, 1).Marshal();
  for (auto _ : state) {
    RTPPacket packet;
    benchmark::DoNotOptimize(packet.Parse(datagram));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePlain);

// ... SRTP copies the datagram, authenticates and decrypts it, then parses.
void BM_ReceiveProtected(benchmark::State& state) {
  SrtpKey ours, theirs;
  SrtpKey::Fresh(ours);
  SrtpKey::Fresh(theirs);
  const std::vector<uint8_t> payload(kPayload, 0xFF);
  std::unique_ptr<SrtpSession> receiver;
  std::vector<std::vector<uint8_t>> batch;
  size_t next = kBatch;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      // A fresh pair of sessions per batch: the sequence numbers start over.
      receiver = SrtpSession::Create(SuiteOf(state), ours, theirs);
      auto sender = SrtpSession::Create(SuiteOf(state), theirs, ours);
      batch.clear();
      for (size_t i = 0; i < kBatch; ++i) {
        batch.push_back(Frame(payload, static_cast<uint16_t>(i)).Marshal());
        sender->ProtectRtp(batch.back());
      }
      next = 0;
      state.ResumeTiming();
    }
    std::vector<uint8_t>& datagram = batch[next++];
    std::array<uint8_t, 1500> plain;
    std::memcpy(plain.data(), datagram.data(), datagram.size());
    size_t length = datagram.size();
    if (!receiver->UnprotectRtp(plain.data(), length)) state.SkipWithError("unprotect failed");
    RTPPacket packet;
    benchmark::DoNotOptimize(packet.Parse(std::span<const uint8_t>(plain.data(), length)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveProtected)->Arg(80)->Arg(32)->ArgName("tag_bits");

// A call's pace: one packet each way every 20 ms, the thread asleep in
// between, as the voice sender and the receive loop are. What a packet
// costs then (the caches cold, any per-packet set-up of the crypto library
// paid afresh) is what a call pays. The time is the thread's CPU time over
// the two packets alone.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_PacedCall(benchmark::State& state) {
  SrtpKey ours, theirs;
  SrtpKey::Fresh(ours);
  SrtpKey::Fresh(theirs);
  auto session = SrtpSession::Create(SuiteOf(state), ours, theirs);
  auto far = SrtpSession::Create(SuiteOf(state), theirs, ours);
  if (!session || !far) {
    state.SkipWithError("no SRTP session");
    return;
  }
  const std::vector<uint8_t> payload(kPayload, 0xFF);
  uint16_t sequence = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<uint8_t> incoming = Frame(payload, sequence).Marshal();
    far->ProtectRtp(incoming);
    std::vector<uint8_t> bytes = Frame(payload, ++sequence).Marshal();
    const double start = ThreadSeconds();
    const bool sent = session->ProtectRtp(bytes);
    size_t length = incoming.size();
    const bool received = session->UnprotectRtp(incoming.data(), length);
    state.SetIterationTime(ThreadSeconds() - start);
    if (!sent || !received) state.SkipWithError("protect or unprotect failed");
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_PacedCall)->Arg(80)->ArgName("tag_bits")->Iterations(250)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
