// A real call driven only over the bus: k2v, registered as alice with
// kamailio, dials bob, a baresip that answers by itself, through kamailio,
// which challenges the INVITE. The call must come up with the bus telling
// its progress, carry a tone each way (checked by its frequency, not by its
// timing) and deliver a telephone-event digit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tests/harness/baresip.h"
#include "tests/harness/bus.h"
#include "tests/harness/pulse.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";
// The daemon ignores datagrams whose sender is the very address they were
// sent to (its own packets looped back), so on one host it must not share
// baresip's 127.0.0.1.
constexpr const char* kK2vAddress = "127.0.0.2";
constexpr double kMicrophoneHz = 400;  // what k2v's microphone hears
constexpr int kBaresipHz = 1000;       // what baresip's microphone hears
constexpr int kToneBlocks = 10;        // 1 s of clean tone, in 100 ms blocks

class CallLabTest : public K2vFixture {
 protected:
  void SetUp() override {
    // Two null sinks: k2v plays into the default one, whose monitor the
    // test records; the tone played into the other is what k2v's
    // microphone (the default source, that sink's monitor) hears. Kept
    // apart, neither tone leaks into the other direction.
    std::string error;
    pulse =
        PulseServer::Start({.modules = {"module-null-sink sink_name=k2v_sink rate=8000 channels=1",
                                        "module-null-sink sink_name=k2v_microphone rate=8000 channels=1"}},
                           &error);
    ASSERT_TRUE(pulse) << error;
    pulse->Export();
    ASSERT_TRUE(pulse->Pactl({"set-default-sink", "k2v_sink"}));
    ASSERT_TRUE(pulse->Pactl({"set-default-source", "k2v_microphone.monitor"}));

    const uint16_t registrar_port = FreeUdpPort();
    kamailio = StartKamailio(kamailio_dir, registrar_port, {"WITH_INVITE_AUTH"}, &error);
    ASSERT_TRUE(kamailio) << error;
    bob = Baresip::Start({.registrar_port = registrar_port, .tone_hz = kBaresipHz}, &error);
    ASSERT_TRUE(bob) << error;

    StartDaemon();
    bool done = false;
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string(kK2vAddress) << FreeUdpPort() << std::string(kK2vAddress) << uint32_t{0}
             << uint32_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    size_t mark = signals->Count();
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string(kK2vAddress) << FreeUdpPort() << std::string(kK2vAddress) << std::string("")
             << uint16_t{0} << false;
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << registrar_port << int64_t{3600};
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return !Of("register_status", {"1", "5"}).empty();
        },
        10s))
        << "alice was not registered";
  }

  void TearDown() override {
    if (HasFailure() && bob) {
      for (const auto& event : bob->Events()) std::cerr << "baresip event: " << event << '\n';
      for (const auto& line : bob->process().Lines()) std::cerr << "baresip: " << line << '\n';
    }
    microphone.reset();
    earpiece.reset();
    bob.reset();
    K2vFixture::TearDown();
  }

  // The signals `member` whose first arguments are `prefix`.
  std::vector<ReceivedSignal> Of(const std::string& member, const std::vector<std::string>& prefix) {
    std::vector<ReceivedSignal> out;
    for (auto& s : signals->All()) {
      if (s.member == member && std::equal(prefix.begin(), prefix.end(), s.args.begin())) out.push_back(s);
    }
    return out;
  }

  // pacat on the test's sound server: plays `file` into `device`, or with
  // `record` writes what `device` carries into `file`; 8000 Hz mono s16le.
  std::unique_ptr<Process> Pacat(bool record, const std::string& device, const std::string& file) {
    std::string error;
    auto process =
        Process::Start({.argv = {"pacat", record ? "--record" : "--playback", "--raw", "--device=" + device,
                                 "--rate=8000", "--channels=1", "--format=s16le", file},
                        .env = {{"PULSE_SERVER", pulse->server()}},
                        .cwd = dir.path(),
                        .name = record ? "pacat-record" : "pacat-play"},
                       &error);
    EXPECT_TRUE(process) << error;
    return process;
  }

  std::unique_ptr<PulseServer> pulse;
  TempDir kamailio_dir{"k2v-kamailio"};
  std::unique_ptr<Process> kamailio;
  std::unique_ptr<Baresip> bob;
  std::unique_ptr<Process> microphone;  // the tone k2v's capture hears
  std::unique_ptr<Process> earpiece;    // the recording of k2v's playback
};

TEST_F(CallLabTest, DialedCallIsAnsweredAndCarriesToneAndDigit) {
  // Two minutes of the microphone tone: more than the test needs, even with
  // the null sink's clock running slow.
  {
    std::ofstream tone(dir / "microphone.raw", std::ios::binary);
    for (int n = 0; n < 8000 * 120; ++n) {
      const auto sample =
          static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * kMicrophoneHz * n / 8000)));
      tone.put(static_cast<char>(sample & 0xFF)).put(static_cast<char>((sample >> 8) & 0xFF));
    }
  }
  microphone = Pacat(false, "k2v_microphone", dir / "microphone.raw");
  earpiece = Pacat(true, "k2v_sink.monitor", dir / "earpiece.raw");
  ASSERT_TRUE(microphone && earpiece);

  bool sent = false;
  Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("bob"); }) >> sent;
  ASSERT_TRUE(sent);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !Of("call_event", {"1", "call_answered"}).empty();
      },
      30s))
      << "no call_answered";

  // 10 sent, 11 challenged by kamailio, 12 sent with credentials, then
  // answered (baresip may ring first).
  std::vector<std::string> statuses;
  const auto answered = Of("call_event", {"1", "call_answered"}).front();
  const std::string call_index = answered.args[7];
  for (const auto& s : Of("call_status", {"1"})) {
    statuses.push_back(s.args[1]);
    EXPECT_EQ(s.args[2], "true") << "outbound";
    EXPECT_EQ(s.args[3], call_index);
  }
  ASSERT_GE(statuses.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(statuses.begin(), statuses.begin() + 3),
            (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(statuses.back(), "17");
  for (size_t i = 3; i + 1 < statuses.size(); ++i) {
    EXPECT_TRUE(statuses[i] == "15" || statuses[i] == "16") << statuses[i];
  }
  EXPECT_EQ(answered.args,
            (std::vector<std::string>{"1", "call_answered", "alice", "", "bob", "", "true", call_index}));
  std::vector<std::string> codes;
  for (const auto& s : Of("sip_response", {"1", call_index})) codes.push_back(s.args[4]);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), "407");
  EXPECT_EQ(codes.back(), "200");

  bool found = false, outbound = false;
  uint8_t account = 0, status = 0;
  std::string status_name, from, from_display, to, to_display;
  uint64_t index = 0;
  Call(kSip, "GetActiveCall") >> found >> account >> status >> status_name >> outbound >> from >>
      from_display >> to >> to_display >> index;
  EXPECT_TRUE(found);
  EXPECT_EQ(account, 1);
  EXPECT_EQ(status, 17);
  EXPECT_EQ(status_name, "call_answered");
  EXPECT_TRUE(outbound);
  EXPECT_EQ(from, "alice");
  EXPECT_EQ(to, "bob");
  EXPECT_EQ(std::to_string(index), call_index);
  ASSERT_TRUE(bob->WaitForEvent("CALL_ESTABLISHED", 10s));

  // baresip's tone comes out of k2v's sink ...
  EXPECT_TRUE(WaitUntil(
      [&] { return ToneBlocks(ReadRawSamples(dir / "earpiece.raw"), kBaresipHz) >= kToneBlocks; }, 30s))
      << "no " << kBaresipHz << " Hz tone on k2v's playback";
  // ... and k2v's microphone reaches baresip.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string received = bob->Recording("dec");
        return !received.empty() && ToneBlocks(ReadWavSamples(received), kMicrophoneHz) >= kToneBlocks;
      },
      30s))
      << "baresip did not receive the " << kMicrophoneHz << " Hz tone";

  // A digit as telephone events: its start, then its end.
  for (bool end : {false, true}) {
    Call(kRtp, "SendDtmf", [&](sdbus::MethodCall& c) { c << uint8_t{5} << end << uint16_t{0}; }) >> sent;
    EXPECT_TRUE(sent);
  }
  EXPECT_TRUE(bob->WaitForEvent("CALL_DTMF_START", 10s, "5")) << "baresip did not get the digit 5";
}

}  // namespace
}  // namespace k2v::testing
