// Real calls driven only over the bus, with baresip as the far phone and
// kamailio between the two (it challenges every INVITE and record-routes).
// k2v, registered as alice, dials bob; bob dials alice, who answers over the
// bus. Each call must come up with the bus telling its progress, carry a
// tone each way (checked by its frequency, not by its timing) and end from
// either side on both phones, the in-dialog requests taking kamailio's path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <thread>

#include "rtp_server/testing/media_peer.h"
#include "tests/harness/baresip.h"
#include "tests/harness/bus.h"
#include "tests/harness/capture.h"
#include "tests/harness/pulse.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/tlslab.h"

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

    uint16_t registrar_port = 0;
    if (over_tls) {
      lab = TlsLab::Up(FreePorts(4), {"WITH_INVITE_AUTH"}, &error);
      ASSERT_TRUE(lab) << error;
      registrar_port = lab->tls_port();
      bob = Baresip::Start({.registrar_port = registrar_port,
                            .tone_hz = kBaresipHz,
                            .transport = "tls",
                            .ca_file = lab->ca_file(),
                            .mediaenc = bob_mediaenc},
                           &error);
    } else {
      registrar_port = FreeUdpPort();
      kamailio = StartKamailio(kamailio_dir, registrar_port, {"WITH_INVITE_AUTH"}, &error);
      ASSERT_TRUE(kamailio) << error;
      reported.push_back(kamailio.get());
      bob = Baresip::Start(
          {.registrar_port = registrar_port, .tone_hz = kBaresipHz, .mediaenc = bob_mediaenc}, &error);
    }
    ASSERT_TRUE(bob) << error;

    StartDaemon();
    bool done = false;
    // Two ports: k2v's RTCP takes the one above its RTP.
    k2v_rtp_port = FreePorts(2);
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string(kK2vAddress) << k2v_rtp_port << std::string(kK2vAddress) << uint32_t{0}
             << uint32_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    size_t mark = signals->Count();
    k2v_sip_port = FreeUdpPort();
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string(kK2vAddress) << k2v_sip_port << std::string(kK2vAddress) << std::string("")
             << uint16_t{0} << false;
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
    auto update_account = [&](int64_t interval) {
      Call(kSip, "UpdateSipAccount",
           [&](sdbus::MethodCall& c) {
             c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
               << std::string("example.test") << std::string("127.0.0.1") << registrar_port << interval;
           }) >>
          done;
      ASSERT_TRUE(done);
    };
    if (over_tls) {
      // The transport is chosen before the account registers at all.
      update_account(0);
      Call(kSip, "SetAccountTransport",
           [&](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("tls") << lab->ca_file(); }) >>
          done;
      ASSERT_TRUE(done);
    }
    update_account(3600);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return !Of("register_status", {"1", "5"}).empty();
        },
        10s))
        << "alice was not registered";
  }

  void TearDown() override {
    if (HasFailure() && lab) std::cerr << "kamailio:\n" << lab->Log() << '\n';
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
  std::vector<ReceivedSignal> Of(const std::string& member, const std::vector<std::string>& prefix,
                                 size_t from = 0) {
    std::vector<ReceivedSignal> out;
    const auto all = signals->All();
    for (size_t i = from; i < all.size(); ++i) {
      const auto& s = all[i];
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

  // k2v's microphone hears a tone and its playback is recorded. Two minutes
  // of tone: more than a test needs, even with the null sink's clock
  // running slow.
  void StartAudio() {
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
  }

  // Each phone hears the other's tone.
  void ExpectToneBothWays() {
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
  }

  // The statuses signalled for call `index`, in order.
  std::vector<std::string> Statuses(const std::string& index) {
    std::vector<std::string> out;
    for (const auto& s : Of("call_status", {"1"})) {
      if (s.args[3] == index) out.push_back(s.args[1]);
    }
    return out;
  }

  // Waits until call `index` has signalled `status`.
  bool WaitForStatus(const std::string& index, const std::string& status) {
    return WaitUntil(
        [&] {
          const auto statuses = Statuses(index);
          return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
        },
        30s);
  }

  // The call_event signals of call `index`: type and outbound flag.
  std::vector<std::string> Events(const std::string& index) {
    std::vector<std::string> out;
    for (const auto& s : Of("call_event", {"1"})) {
      if (s.args[7] == index) out.push_back(s.args[1] + " " + s.args[6]);
    }
    return out;
  }

  struct ActiveCall {
    bool found = false, outbound = false;
    uint8_t account = 0, status = 0;
    std::string status_name, from, from_display, to, to_display;
    uint64_t index = 0;
  };
  ActiveCall GetActiveCall() {
    ActiveCall call;
    Call(kSip, "GetActiveCall") >> call.found >> call.account >> call.status >> call.status_name >>
        call.outbound >> call.from >> call.from_display >> call.to >> call.to_display >> call.index;
    return call;
  }

  // k2v dials bob and both phones see the call up; its index, or "".
  std::string DialBob() {
    const size_t mark = signals->Count();
    bool sent = false;
    Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("bob"); }) >> sent;
    if (!sent) return "";
    auto first = signals->WaitFor("call_status", 10s, mark);
    if (!first) return "";
    const std::string index = first->args[3];
    if (!WaitForStatus(index, "17") || !bob->WaitForEvent("CALL_ESTABLISHED", 10s) || !MediaUp(index))
      return "";
    return index;
  }

  // call_encryption for call `index` comes once its audio is set up (plain
  // calls too): what a test sends from then on reaches the call.
  bool MediaUp(const std::string& index) {
    return WaitUntil([&] { return !Of("call_encryption", {"1", index}).empty(); }, 30s);
  }

  // bob dials alice, k2v answers over the bus, both see the call up.
  std::string CallFromBob() {
    const size_t mark = signals->Count();
    if (!bob->Command("dial", "sip:alice@example.test")) return "";
    auto first = signals->WaitFor("call_status", 30s, mark);
    if (!first) return "";
    const std::string index = first->args[3];
    if (!WaitForStatus(index, "16")) return "";
    bool done = false;
    Call(kSip, "Answer") >> done;
    if (!done || !WaitForStatus(index, "17") || !bob->WaitForEvent("CALL_ESTABLISHED", 10s) ||
        !MediaUp(index))
      return "";
    return index;
  }

  // How many call_event `type` call `index` has had.
  size_t EventCount(const std::string& index, const std::string& type) {
    const auto events = Events(index);
    return static_cast<size_t>(std::count_if(
        events.begin(), events.end(), [&](const std::string& e) { return e.rfind(type + " ", 0) == 0; }));
  }

  // Whether baresip's tone comes on k2v's playback, in what was played
  // after its first `from` samples (waited for, 30 s at most).
  bool EarpieceHearsBaresipAfter(size_t from) {
    return WaitUntil(
        [&] {
          auto samples = ReadRawSamples(dir / "earpiece.raw");
          samples.erase(samples.begin(), samples.begin() + static_cast<long>(std::min(from, samples.size())));
          return ToneBlocks(samples, kBaresipHz) >= kToneBlocks;
        },
        30s);
  }

  // Each phone hears the other's tone again after a resume: baresip's tone
  // in what k2v played after `earpiece_from` samples, and k2v's in the RTP
  // it sends to baresip, read off the wire (`wire` started at the resume).
  // baresip's own recording of these calls stayed empty (baresip 1.0 with
  // its hold), so it cannot tell.
  void ExpectToneBothWaysAfter(size_t earpiece_from, std::unique_ptr<PacketCapture> wire) {
    EXPECT_TRUE(EarpieceHearsBaresipAfter(earpiece_from))
        << "no " << kBaresipHz << " Hz tone on k2v's playback after the resume";
    ASSERT_TRUE(wire);
    // Twice the tone asked for has gone out by now at any machine speed:
    // RTP leaves on the clock.
    std::this_thread::sleep_for(2s);
    const std::string port = std::to_string(k2v_rtp_port);
    std::vector<int16_t> sent;
    for (const auto& row : wire->Read({"udp.port==" + port + ",rtp"}, "rtp && udp.srcport==" + port,
                                      {"rtp.p_type", "rtp.payload"})) {
      const bool ulaw = row[0] == "0";
      if (!ulaw && row[0] != "8") continue;
      std::string hex = row[1];
      std::erase(hex, ':');
      for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        const auto byte = static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16));
        sent.push_back(ulaw ? Ulaw(byte) : Alaw(byte));
      }
    }
    EXPECT_GE(ToneBlocks(sent, kMicrophoneHz), kToneBlocks)
        << "k2v did not send its " << kMicrophoneHz << " Hz tone to baresip after the resume (" << sent.size()
        << " samples sent)";
  }

  // G.711 decoding (ITU-T G.711), to read k2v's audio off the wire.
  static int16_t Alaw(uint8_t byte) {
    byte ^= 0x55;
    int value = (byte & 0x0F) << 4;
    const int segment = (byte & 0x70) >> 4;
    value += segment == 0 ? 8 : 0x108;
    if (segment > 1) value <<= segment - 1;
    return static_cast<int16_t>(byte & 0x80 ? value : -value);
  }
  static int16_t Ulaw(uint8_t byte) {
    byte = ~byte;
    int value = ((byte & 0x0F) << 3) + 0x84;
    value <<= (byte & 0x70) >> 4;
    return static_cast<int16_t>(byte & 0x80 ? 0x84 - value : value - 0x84);
  }

  // Set by a fixture before SetUp: both phones register and call over TLS
  // with kamailio, k2v checking its certificate against the lab's CA.
  bool over_tls = false;
  std::unique_ptr<TlsLab> lab;
  uint16_t k2v_rtp_port = 0;
  uint16_t k2v_sip_port = 0;
  // baresip's media encryption (Baresip::Options::mediaenc).
  std::string bob_mediaenc;
  std::unique_ptr<PulseServer> pulse;
  TempDir kamailio_dir{"k2v-kamailio"};
  std::unique_ptr<Process> kamailio;
  std::unique_ptr<Baresip> bob;
  std::unique_ptr<Process> microphone;  // the tone k2v's capture hears
  std::unique_ptr<Process> earpiece;    // the recording of k2v's playback
};

TEST_F(CallLabTest, DialedCallCarriesToneAndDigitUntilBobHangsUp) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());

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
  // sip_response follows the handling of the answer, so the 200's may come
  // after call_answered.
  std::vector<std::string> codes;
  EXPECT_TRUE(WaitUntil(
      [&] {
        codes.clear();
        for (const auto& s : Of("sip_response", {"1", call_index})) codes.push_back(s.args[4]);
        return !codes.empty() && codes.back() == "200";
      },
      10s));
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), "407");
  EXPECT_EQ(codes.back(), "200");

  const ActiveCall active = GetActiveCall();
  EXPECT_TRUE(active.found);
  EXPECT_EQ(active.account, 1);
  EXPECT_EQ(active.status, 17);
  EXPECT_EQ(active.status_name, "call_answered");
  EXPECT_TRUE(active.outbound);
  EXPECT_EQ(active.from, "alice");
  EXPECT_EQ(active.to, "bob");
  EXPECT_EQ(std::to_string(active.index), call_index);
  ASSERT_TRUE(bob->WaitForEvent("CALL_ESTABLISHED", 10s));

  ExpectToneBothWays();

  // A digit as telephone events: its start, then its end.
  for (bool end : {false, true}) {
    Call(kRtp, "SendDtmf", [&](sdbus::MethodCall& c) { c << uint8_t{5} << end << uint16_t{0}; }) >> sent;
    EXPECT_TRUE(sent);
  }
  EXPECT_TRUE(bob->WaitForEvent("CALL_DTMF_START", 10s, "5")) << "baresip did not get the digit 5";

  // bob hangs up: his BYE comes along kamailio's route, k2v answers it and
  // the call ends without k2v sending a request of its own.
  const size_t kamailio_mark = kamailio->LineCount();
  ASSERT_TRUE(bob->Command("hangup"));
  ASSERT_TRUE(WaitForStatus(call_index, "20")) << "the call did not end";
  EXPECT_TRUE(kamailio->WaitForLine("REPLY 200 OK for BYE", 10s, kamailio_mark))
      << "k2v's answer to the BYE did not come back through kamailio";
  statuses = Statuses(call_index);
  EXPECT_EQ(std::vector<std::string>(statuses.end() - 2, statuses.end()),
            (std::vector<std::string>{"17", "20"}));
  const auto ended = Of("call_event", {"1", "call_bye"});
  ASSERT_EQ(ended.size(), 1u);
  // Whoever sent the BYE, the event names the call as it began: alice
  // called bob.
  EXPECT_EQ(ended.front().args,
            (std::vector<std::string>{"1", "call_bye", "alice", "", "bob", "", "true", call_index}));
  EXPECT_FALSE(GetActiveCall().found);
}

// bob dials alice; k2v rings, alice answers over the bus, they talk, and
// alice hangs up. kamailio record-routes the call, so k2v's BYE must go to
// kamailio with its route and be relayed to bob, whose 200 comes back the
// same way.
TEST_F(CallLabTest, CallFromBobRingsIsAnsweredAndAliceHangsUp) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());

  ASSERT_TRUE(bob->Command("dial", "sip:alice@example.test"));
  ASSERT_TRUE(WaitUntil([&] { return !Of("call_status", {"1", "16"}).empty(); }, 30s)) << "k2v did not ring";
  const auto ringing = Of("call_status", {"1", "16"}).front();
  const std::string call_index = ringing.args[3];
  EXPECT_EQ(ringing.args[2], "false") << "outbound";
  EXPECT_EQ(Statuses(call_index), (std::vector<std::string>{"14", "15", "16"}));
  ActiveCall active = GetActiveCall();
  EXPECT_TRUE(active.found);
  EXPECT_EQ(active.account, 1);
  EXPECT_EQ(active.status, 16);
  EXPECT_EQ(active.status_name, "call_ringing");
  EXPECT_FALSE(active.outbound);
  EXPECT_EQ(active.from, "bob");
  EXPECT_EQ(active.to, "alice");
  EXPECT_EQ(std::to_string(active.index), call_index);

  bool done = false;
  Call(kSip, "Answer") >> done;
  EXPECT_TRUE(done);
  ASSERT_TRUE(WaitForStatus(call_index, "17")) << "the call was not answered";
  ASSERT_TRUE(bob->WaitForEvent("CALL_ESTABLISHED", 10s));
  active = GetActiveCall();
  EXPECT_EQ(active.status, 17);
  EXPECT_EQ(active.status_name, "call_answered");
  EXPECT_FALSE(active.outbound);

  ExpectToneBothWays();

  const size_t kamailio_mark = kamailio->LineCount();
  Call(kSip, "Hangup") >> done;
  EXPECT_TRUE(done);
  ASSERT_TRUE(WaitForStatus(call_index, "20")) << "the call did not end";
  EXPECT_TRUE(bob->WaitForEvent("CALL_CLOSED", 10s)) << "bob is still in the call";
  const auto bye = kamailio->WaitForLine("REQ BYE", 10s, kamailio_mark);
  ASSERT_TRUE(bye) << "the BYE did not go through kamailio";
  // kamailio's log lines begin "{<flags> <CSeq> <method> <Call-ID>}". The
  // BYE is k2v's (from its address), aimed at bob's Contact, numbered one
  // past the INVITE kamailio let through.
  std::smatch fields;
  ASSERT_TRUE(
      std::regex_search(*bye, fields, std::regex(R"(\{\d+ (\d+) BYE \S+\} .*REQ BYE (\S+) from (\S+):)")))
      << *bye;
  EXPECT_EQ(fields[3].str(), kK2vAddress) << *bye;
  EXPECT_TRUE(std::regex_match(fields[2].str(), std::regex(R"(sip:bob-[^@]+@127\.0\.0\.1:\d+)"))) << *bye;
  std::string invite_cseq;
  for (const auto& line : kamailio->Lines()) {
    std::smatch invite;
    if (std::regex_search(line, invite, std::regex(R"(\{\d+ (\d+) INVITE \S+\} .*REQ INVITE sip:alice@)"))) {
      invite_cseq = invite[1].str();
    }
  }
  ASSERT_FALSE(invite_cseq.empty());
  EXPECT_EQ(std::stoul(fields[1].str()), std::stoul(invite_cseq) + 1) << *bye;
  EXPECT_TRUE(kamailio->WaitForLine("REPLY 200 OK for BYE", 10s, kamailio_mark));
  EXPECT_EQ(Statuses(call_index), (std::vector<std::string>{"14", "15", "16", "17", "18", "20"}));
  // The event and sip_response of bob's answer follow the status 20.
  std::vector<std::string> codes;
  EXPECT_TRUE(WaitUntil(
      [&] {
        codes.clear();
        for (const auto& s : Of("sip_response", {"1", call_index})) codes.push_back(s.args[4]);
        const auto events = Events(call_index);
        return !codes.empty() && std::find(events.begin(), events.end(), "call_bye false") != events.end();
      },
      10s));
  const auto events = Events(call_index);
  ASSERT_GE(events.size(), 2u);
  // call_bye_requested follows the BYE's write, so bob's answer to it
  // (call_bye) can be signalled first.
  std::vector<std::string> last(events.end() - 2, events.end());
  std::sort(last.begin(), last.end());
  // Both carry the call's own direction: bob called in.
  EXPECT_EQ(last, (std::vector<std::string>{"call_bye false", "call_bye_requested false"}));
  EXPECT_EQ(codes, std::vector<std::string>{"200"});
  EXPECT_FALSE(GetActiveCall().found);
}

// Hold and resume from either phone, in a call either phone placed: k2v
// holds with Hold on the bus, bob with his own commands; each change goes
// through kamailio, k2v reports it as call_held and call_resumed, the call
// stays at 17, and after each resume the tones flow both ways again.
TEST_F(CallLabTest, HoldAndResumeFromEitherSideInBothDirections) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  for (bool k2v_dials : {true, false}) {
    SCOPED_TRACE(k2v_dials ? "k2v dialed bob" : "bob dialed k2v");
    const std::string call = k2v_dials ? DialBob() : CallFromBob();
    ASSERT_FALSE(call.empty()) << "the call did not come up";
    for (bool k2v_holds : {false, true}) {
      SCOPED_TRACE(k2v_holds ? "k2v holds" : "bob holds");
      const size_t held = EventCount(call, "call_held"), resumed = EventCount(call, "call_resumed");
      if (k2v_holds) {
        bool done = false;
        Call(kSip, "Hold", [](sdbus::MethodCall& c) { c << true; }) >> done;
        EXPECT_TRUE(done);
      } else {
        const auto answer = bob->Command("hold");
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find("\"ok\":true"), std::string::npos) << *answer;
      }
      EXPECT_TRUE(WaitUntil([&] { return EventCount(call, "call_held") > held; }, 30s)) << "no call_held";

      const size_t earpiece_from = ReadRawSamples(dir / "earpiece.raw").size();
      if (k2v_holds) {
        bool done = false;
        Call(kSip, "Hold", [](sdbus::MethodCall& c) { c << false; }) >> done;
        EXPECT_TRUE(done);
      } else {
        const auto answer = bob->Command("resume");
        ASSERT_TRUE(answer);
        EXPECT_NE(answer->find("\"ok\":true"), std::string::npos) << *answer;
      }
      EXPECT_TRUE(WaitUntil([&] { return EventCount(call, "call_resumed") > resumed; }, 30s))
          << "no call_resumed";
      std::string error;
      auto wire = PacketCapture::Start("udp src port " + std::to_string(k2v_rtp_port), &error);
      EXPECT_TRUE(wire) << error;
      ExpectToneBothWaysAfter(earpiece_from, std::move(wire));
      const auto statuses = Statuses(call);
      EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), 1) << ::testing::PrintToString(statuses);
      EXPECT_EQ(statuses.back(), "17") << ::testing::PrintToString(statuses);
    }
    bool done = false;
    Call(kSip, "Hangup") >> done;
    EXPECT_TRUE(done);
    ASSERT_TRUE(WaitForStatus(call, "20")) << "the call did not end";
    EXPECT_TRUE(bob->WaitForEvent("CALL_CLOSED", 10s)) << "bob is still in the call";
  }
}

// A digit bob sends (RFC 4733 events on his payload type) is reported by
// dtmf_received with the call's index, once.
TEST_F(CallLabTest, DigitFromBobIsReported) {
  const std::string call = DialBob();
  ASSERT_FALSE(call.empty()) << "the call did not come up";
  ASSERT_TRUE(bob->Command("sndcode", "5"));
  auto digits = [&] {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == "dtmf_received" && s.args[0] == call) out.push_back(s.args[1]);
    }
    return out;
  };
  EXPECT_TRUE(WaitUntil([&] { return !digits().empty(); }, 10s)) << "no dtmf_received";
  bool done = false;
  Call(kSip, "Hangup") >> done;
  EXPECT_TRUE(done);
  ASSERT_TRUE(WaitForStatus(call, "20"));
  EXPECT_EQ(digits(), std::vector<std::string>{"5"});
}

// Secure calls: every SIP message of both phones on TLS connections to
// kamailio (k2v's own requests, the answers, and the requests kamailio
// brings back on the connection k2v opened, as k2v has no TLS listener),
// and the media in SRTP that both phones require.
class TlsCallLabTest : public CallLabTest {
 protected:
  TlsCallLabTest() {
    over_tls = true;
    bob_mediaenc = "srtp-mand";
  }
};

TEST_F(TlsCallLabTest, CallsBothWaysOverTlsAndSrtpCarryToneAndEnd) {
  bool done = false;
  Call(kSip, "SetAccountMediaEncryption",
       [&](sdbus::MethodCall& m) { m << uint8_t{1} << std::string("required"); }) >>
      done;
  ASSERT_TRUE(done);
  // A dialer may set the transport again after the encryption: the account
  // keeps both, and registers anew on a new connection.
  const size_t registered_mark = signals->Count();
  Call(kSip, "SetAccountTransport",
       [&](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("tls") << lab->ca_file(); }) >>
      done;
  ASSERT_TRUE(done);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !Of("register_status", {"1", "5"}, registered_mark).empty();
      },
      30s))
      << "alice did not register again";
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  EXPECT_NE(lab->Bindings().find("tls:127.0.0.1:" + std::to_string(lab->tls_port())), std::string::npos)
      << lab->Bindings();
  for (bool k2v_dials : {true, false}) {
    SCOPED_TRACE(k2v_dials ? "k2v dialed bob" : "bob dialed k2v");
    const size_t earpiece_from = ReadRawSamples(dir / "earpiece.raw").size();
    const size_t mark = signals->Count();
    const std::string call = k2v_dials ? DialBob() : CallFromBob();
    ASSERT_FALSE(call.empty()) << "the call did not come up";
    const auto told = signals->WaitFor("call_encryption", 10s, mark);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->args, (std::vector<std::string>{"1", call, "true", "AES_CM_128_HMAC_SHA1_80"}));
    EXPECT_TRUE(EarpieceHearsBaresipAfter(earpiece_from))
        << "no " << kBaresipHz << " Hz tone on k2v's playback";
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string received = bob->LatestRecording("dec");
          return !received.empty() && ToneBlocks(ReadWavSamples(received), kMicrophoneHz) >= kToneBlocks;
        },
        30s))
        << "baresip did not receive the " << kMicrophoneHz << " Hz tone";
    // k2v hangs up the call bob placed, bob the one k2v placed: a BYE
    // each way over the connections.
    if (k2v_dials) {
      ASSERT_TRUE(bob->Command("hangup"));
    } else {
      Call(kSip, "Hangup") >> done;
      EXPECT_TRUE(done);
    }
    ASSERT_TRUE(WaitForStatus(call, "20")) << "the call did not end";
    EXPECT_TRUE(bob->WaitForEvent("CALL_CLOSED", 10s)) << "bob is still in the call";
  }
}

// A phone doing ICE checks our media ports with STUN all through a call
// (here the test does, from baresip's host). The secure call counts those
// checks apart: neither as forged SRTP nor as malformed reports; and its
// media plays on.
TEST_F(TlsCallLabTest, IceChecksIntoASecureCallAreCountedApart) {
  bool done = false;
  Call(kSip, "SetAccountMediaEncryption",
       [&](sdbus::MethodCall& m) { m << uint8_t{1} << std::string("required"); }) >>
      done;
  ASSERT_TRUE(done);
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  const std::string call = DialBob();
  ASSERT_FALSE(call.empty()) << "the call did not come up";
  ExpectToneBothWays();
  auto logged = [&](const std::string& text) {
    const auto lines = k2v->Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  constexpr uint32_t kK2v = 0x7F000002;
  const rtp_server::testing::MediaPeer checker(0x7F000001);
  // The RTCP port's first: the call's first check logs which port read it.
  checker.SendTo(static_cast<uint16_t>(k2v_rtp_port + 1), rtp_server::testing::IceConnectivityCheck(1), kK2v);
  checker.SendTo(static_cast<uint16_t>(k2v_rtp_port + 1), rtp_server::testing::IceConnectivityCheck(2), kK2v);
  ASSERT_TRUE(WaitUntil([&] { return logged("HandleRtcp - STUN from 127.0.0.1 dropped") == 1; }, 10s));
  for (uint8_t i = 3; i <= 5; ++i) {
    checker.SendTo(k2v_rtp_port, rtp_server::testing::IceConnectivityCheck(i), kK2v);
  }
  // baresip's tone played after the checks: the RTP port read past them.
  const size_t earpiece_from = ReadRawSamples(dir / "earpiece.raw").size();
  EXPECT_TRUE(EarpieceHearsBaresipAfter(earpiece_from))
      << "no " << kBaresipHz << " Hz tone on k2v's playback after the checks";
  Call(kSip, "Hangup") >> done;
  EXPECT_TRUE(done);
  ASSERT_TRUE(WaitForStatus(call, "20")) << "the call did not end";
  EXPECT_EQ(logged("EndCall - srtp suite: AES_CM_128_HMAC_SHA1_80, rejected packets: 0"), 1);
  EXPECT_EQ(logged(", stun dropped: 5"), 1);
  EXPECT_EQ(logged("malformed compound"), 0);
  EXPECT_EQ(logged("STUN"), 1);
}

// SRTP with SDES keys against baresip's srtp module: "offered" with a phone
// that offers and takes RTP/AVP with keys, "required" with one that knows
// only RTP/SAVP; a call each way. The SIP here is UDP, so the keys cross
// in the clear: only the "-insecure" modes send them, and the dialer must
// learn that the call is not secure (encrypted false, the suite named, one
// WARN line). Both tones must get through, and the wire must show neither
// tone: every G.711 payload of the call decodes to noise. The keys, read
// from the SIP messages on the wire, must not appear in the daemon's log,
// which dumps every message at TRACE.
struct SrtpCase {
  const char* name;
  const char* k2v_mode;
  const char* bob_mediaenc;
  bool k2v_dials;
};

void PrintTo(const SrtpCase& c, std::ostream* out) { *out << c.name; }

class SrtpCallTest : public CallLabTest, public ::testing::WithParamInterface<SrtpCase> {
 protected:
  SrtpCallTest() { bob_mediaenc = GetParam().bob_mediaenc; }

  // The G.711 payloads between k2v's RTP port and baresip, decoded, as
  // (sent by k2v, received by k2v); `packets` counts them per direction.
  std::pair<std::vector<int16_t>, std::vector<int16_t>> WireAudio(PacketCapture& wire,
                                                                  std::pair<size_t, size_t>& packets) {
    std::pair<std::vector<int16_t>, std::vector<int16_t>> audio;
    const std::string port = std::to_string(k2v_rtp_port);
    for (const auto& row : wire.Read({"udp.port==" + port + ",rtp"}, "rtp && udp.port==" + port,
                                     {"udp.srcport", "rtp.p_type", "rtp.payload"})) {
      const bool ulaw = row[1] == "0";
      if (!ulaw && row[1] != "8") continue;
      const bool sent = row[0] == port;
      ++(sent ? packets.first : packets.second);
      std::string hex = row[2];
      std::erase(hex, ':');
      auto& samples = sent ? audio.first : audio.second;
      for (size_t at = 0; at + 1 < hex.size(); at += 2) {
        const auto byte = static_cast<uint8_t>(std::stoi(hex.substr(at, 2), nullptr, 16));
        samples.push_back(ulaw ? Ulaw(byte) : Alaw(byte));
      }
    }
    return audio;
  }
};

TEST_P(SrtpCallTest, ToneBothWaysAndNoneOnTheWire) {
  const SrtpCase& c = GetParam();
  bool done = false;
  Call(kSip, "SetAccountMediaEncryption",
       [&](sdbus::MethodCall& m) { m << uint8_t{1} << std::string(c.k2v_mode); }) >>
      done;
  ASSERT_TRUE(done);
  // Only this call's own ports: the SIP between k2v and its proxy (both
  // descriptions with their keys) and k2v's media. Whatever else crosses
  // loopback (other tests' floods and calls) stays out of the file.
  std::string error;
  auto wire = PacketCapture::Start(
      "udp port " + std::to_string(k2v_sip_port) + " or udp port " + std::to_string(k2v_rtp_port), &error);
  ASSERT_TRUE(wire) << error;
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  const size_t mark = signals->Count();
  const std::string index = c.k2v_dials ? DialBob() : CallFromBob();
  ASSERT_FALSE(index.empty()) << "the call did not come up";
  ExpectToneBothWays();

  // The dialer's lock icon stays open: the signal, and the method while the
  // call lasts, name the suite but not "encrypted".
  const auto told = signals->WaitFor("call_encryption", 10s, mark);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->args, (std::vector<std::string>{"1", index, "false", "AES_CM_128_HMAC_SHA1_80"}));
  bool found = false, encrypted = true;
  uint64_t call_index = 0;
  std::string suite;
  Call(kSip, "GetCallEncryption") >> found >> call_index >> encrypted >> suite;
  EXPECT_TRUE(found);
  EXPECT_EQ(std::to_string(call_index), index);
  EXPECT_FALSE(encrypted);
  EXPECT_EQ(suite, "AES_CM_128_HMAC_SHA1_80");
  size_t warned = 0;
  for (const auto& line : k2v->Lines())
    warned += line.find("keys crossed the network in the clear") != std::string::npos;
  EXPECT_EQ(warned, 1u);
  EXPECT_TRUE(bob->WaitForEvent("CALL_MENC", 10s)) << "baresip did not encrypt";

  Call(kSip, "Hangup") >> done;
  EXPECT_TRUE(done);
  ASSERT_TRUE(WaitForStatus(index, "20"));
  EXPECT_TRUE(bob->WaitForEvent("CALL_CLOSED", 10s));

  std::pair<size_t, size_t> packets;
  const auto [sent, received] = WireAudio(*wire, packets);
  // Over a second of audio each way crossed the wire, none of it readable.
  EXPECT_GE(packets.first, 50u);
  EXPECT_GE(packets.second, 50u);
  EXPECT_EQ(ToneBlocks(sent, kMicrophoneHz), 0) << "k2v's tone is readable on the wire";
  EXPECT_EQ(ToneBlocks(received, kBaresipHz), 0) << "baresip's tone is readable on the wire";

  // The keys both phones sent, from the descriptions on the wire.
  std::vector<std::string> keys;
  // SIP by its port: a port the tests were handed may be one tshark gives
  // to another protocol.
  for (const auto& row :
       wire->Read({"udp.port==" + std::to_string(k2v_sip_port) + ",sip"}, "sdp", {"sdp.media_attr"})) {
    for (size_t at = 0; (at = row[0].find("inline:", at)) != std::string::npos;) {
      at += 7;
      keys.push_back(row[0].substr(at, 40));
    }
  }
  ASSERT_GE(keys.size(), 2u) << "no SDES keys on the wire";
  bool masked = false;
  for (const auto& line : k2v->Lines()) {
    masked = masked || line.find("inline:\xE2\x80\xA6") != std::string::npos;
    for (const auto& key : keys) EXPECT_EQ(line.find(key), std::string::npos) << "a key in the log: " << line;
  }
  EXPECT_TRUE(masked) << "no message with keys was dumped at TRACE";
}

INSTANTIATE_TEST_SUITE_P(
    Baresip, SrtpCallTest,
    ::testing::Values(SrtpCase{"OfferedDialsSrtp", "offered-insecure", "srtp", true},
                      SrtpCase{"OfferedAnswersSrtp", "offered-insecure", "srtp", false},
                      SrtpCase{"RequiredDialsSrtpMand", "required-insecure", "srtp-mand", true},
                      SrtpCase{"RequiredAnswersSrtpMand", "required-insecure", "srtp-mand", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A phone that knows only plain RTP cannot reach an account that requires
// encryption, either way: its plain offer gets 488 before anything rings,
// and it refuses our RTP/SAVP offer itself, which ends the call.
TEST_F(CallLabTest, RequiredEncryptionRefusesAPlainPhone) {
  bool done = false;
  Call(kSip, "SetAccountMediaEncryption",
       [&](sdbus::MethodCall& m) { m << uint8_t{1} << std::string("required-insecure"); }) >>
      done;
  ASSERT_TRUE(done);

  const size_t mark = signals->Count();
  ASSERT_TRUE(bob->Command("dial", "sip:alice@example.test"));
  ASSERT_TRUE(bob->WaitForEvent("CALL_CLOSED", 30s)) << "bob's plain call was not refused";
  EXPECT_TRUE(k2v->WaitForLine("answered 488", 10s)) << "no 488 for the plain offer";
  EXPECT_FALSE(signals->WaitFor("call_status", 0s, mark)) << "a plain call rang";

  Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("bob"); }) >> done;
  ASSERT_TRUE(done);
  const auto first = signals->WaitFor("call_status", 10s, mark);
  ASSERT_TRUE(first);
  const std::string index = first->args[3];
  ASSERT_TRUE(WaitForStatus(index, "20")) << "the call bob cannot encrypt did not end";
  const auto statuses = Statuses(index);
  EXPECT_EQ(std::find(statuses.begin(), statuses.end(), "17"), statuses.end()) << "it was answered";
  EXPECT_TRUE(Of("call_encryption", {"1", index}).empty()) << "media was set up";
}

// Over UDP the SIP is readable by anyone on the way, so without an
// "-insecure" mode no key goes into it or is taken from it: "offered" makes
// a plain call with a phone that offers keys (and offers none itself), and
// "required" places no call and refuses an encrypted phone's offer, whose
// keys would have crossed in the clear.
class ClearSignalingTest : public CallLabTest, public ::testing::WithParamInterface<SrtpCase> {
 protected:
  ClearSignalingTest() { bob_mediaenc = GetParam().bob_mediaenc; }
};

TEST_P(ClearSignalingTest, NoKeysGoOverUdp) {
  const SrtpCase& c = GetParam();
  bool done = false;
  Call(kSip, "SetAccountMediaEncryption",
       [&](sdbus::MethodCall& m) { m << uint8_t{1} << std::string(c.k2v_mode); }) >>
      done;
  ASSERT_TRUE(done);
  std::string error;
  auto wire = PacketCapture::Start("udp port " + std::to_string(k2v_sip_port), &error);
  ASSERT_TRUE(wire) << error;
  const size_t mark = signals->Count();
  const bool required = std::string(c.k2v_mode) == "required";
  if (required && c.k2v_dials) {
    Call(kSip, "Dial", [](sdbus::MethodCall& m) { m << uint8_t{1} << std::string("bob"); }) >> done;
    EXPECT_FALSE(done) << "a call that cannot be encrypted was placed";
    EXPECT_TRUE(k2v->WaitForLine("would cross the network in the clear", 10s));
    EXPECT_FALSE(Of("call_event", {"1", "call_unencrypted"}, mark).empty());
  } else if (required) {
    ASSERT_TRUE(bob->Command("dial", "sip:alice@example.test"));
    ASSERT_TRUE(bob->WaitForEvent("CALL_CLOSED", 30s)) << "bob's encrypted call was not refused";
    EXPECT_TRUE(k2v->WaitForLine("answered 488", 10s)) << "no 488 for keys in the clear";
    EXPECT_FALSE(signals->WaitFor("call_status", 0s, mark)) << "it rang";
  } else {
    ASSERT_NO_FATAL_FAILURE(StartAudio());
    const std::string index = c.k2v_dials ? DialBob() : CallFromBob();
    ASSERT_FALSE(index.empty()) << "the call did not come up";
    const auto told = signals->WaitFor("call_encryption", 10s, mark);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->args, (std::vector<std::string>{"1", index, "false", ""}));
    Call(kSip, "Hangup") >> done;
    EXPECT_TRUE(done);
    ASSERT_TRUE(WaitForStatus(index, "20"));
  }
  // Our own messages on the wire carry no key.
  const std::string port = std::to_string(k2v_sip_port);
  const auto ours =
      wire->Read({"udp.port==" + port + ",sip"}, "sdp && udp.srcport==" + port, {"sdp.media_attr"});
  for (const auto& row : ours) EXPECT_EQ(row[0].find("inline:"), std::string::npos) << row[0];
}

INSTANTIATE_TEST_SUITE_P(Baresip, ClearSignalingTest,
                         ::testing::Values(SrtpCase{"OfferedDialsSrtp", "offered", "srtp", true},
                                           SrtpCase{"OfferedAnswersSrtp", "offered", "srtp", false},
                                           SrtpCase{"RequiredDials", "required", "srtp-mand", true},
                                           SrtpCase{"RequiredAnswersSrtpMand", "required", "srtp-mand",
                                                    false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace k2v::testing
