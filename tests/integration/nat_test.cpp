// A phone behind a real NAT (tests/harness/natlab.sh): k2v runs in the
// phone's network namespace, registered as alice with kamailio on the public
// side, where baresip is bob. The router masquerades, forgets a UDP mapping
// 30 s after its last packet and rewrites no SIP, and kamailio fixes no
// NAT up: whatever reaches k2v from outside does so because k2v wrote its
// public address itself and kept its mappings open.
//
// The lab's logs (kamailio, baresip, k2v, the router's capture) stay in a
// directory named on failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "rtp_server/codec_g711.h"
#include "tests/harness/baresip.h"
#include "tests/harness/bus.h"
#include "tests/harness/capture.h"
#include "tests/harness/natlab.h"
#include "tests/harness/pulse.h"
#include "tests/harness/rtp.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/sipp_calls.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";
constexpr double kMicrophoneHz = 400;  // what k2v's microphone hears
constexpr int kBaresipHz = 1000;       // what baresip's microphone hears
constexpr int kToneBlocks = 10;        // 1 s of clean tone, in 100 ms blocks

// One contact of `kamcmd ul.dump`.
struct Binding {
  std::string aor, address, expires;  // expires: seconds left, or "expired"
  bool Live() const { return !expires.empty() && std::isdigit(static_cast<unsigned char>(expires[0])); }
};

// The daemon in the phone's own network, bound to every address (the
// phone's own changes under it) on fixed ports: the namespace is private.
class NatPhoneFixture : public K2vFixture {
 protected:
  static constexpr uint16_t kSipPort = 5060;
  static constexpr uint16_t kRtpPort = 40000;

  // RTP and SIP started; once the SIP socket is bound.
  void StartServersOnEveryAddress() {
    bool done = false;
    Call(kRtp, "Setup",
         [&](sdbus::MethodCall& c) {
           c << std::string("0.0.0.0") << uint16_t{kRtpPort} << std::string("") << uint32_t{0} << uint32_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    const size_t mark = signals->Count();
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string("0.0.0.0") << uint16_t{kSipPort} << std::string("") << std::string("")
             << uint16_t{0} << true;
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s, mark));
  }
};

class NatTest : public NatPhoneFixture {
 protected:
  void SetUp() override {
    std::string error;
    lab = NatLab::Up({}, &error);
    ASSERT_TRUE(lab) << error;
    // Everything that crosses the router, on both of its sides.
    wire = PacketCapture::Start("udp", lab->router_ns(), {"lan0", "wan0"}, &error);
    ASSERT_TRUE(wire) << error;

    // k2v plays into one null sink (recorded) and hears the monitor of the
    // other (where the test plays its tone), as in the call lab.
    pulse =
        PulseServer::Start({.modules = {"module-null-sink sink_name=k2v_sink rate=8000 channels=1",
                                        "module-null-sink sink_name=k2v_microphone rate=8000 channels=1"}},
                           &error);
    ASSERT_TRUE(pulse) << error;
    pulse->Export();
    ASSERT_TRUE(pulse->Pactl({"set-default-sink", "k2v_sink"}));
    ASSERT_TRUE(pulse->Pactl({"set-default-source", "k2v_microphone.monitor"}));

    registrar_port = FreeUdpPort();
    kamailio = StartKamailio(kamailio_dir, registrar_port, {}, &error,
                             {.address = lab->outside_address(), .netns = lab->public_ns()});
    ASSERT_TRUE(kamailio) << error;
    reported.push_back(kamailio.get());
    bob = Baresip::Start({.registrar_port = registrar_port,
                          .tone_hz = kBaresipHz,
                          .host = lab->outside_address(),
                          .netns = lab->public_ns()},
                         &error);
    ASSERT_TRUE(bob) << error;

    k2v_netns = lab->phone_ns();
    StartDaemon();
    ASSERT_NO_FATAL_FAILURE(StartServersOnEveryAddress());
    ASSERT_NO_FATAL_FAILURE(Register(1, "alice", "alicepw", registrar_port));
  }

  void TearDown() override {
    microphone.reset();
    earpiece.reset();
    if (bob) bob->Stop();
    K2vFixture::TearDown();  // stops k2v: its log is complete from here on
    if (HasFailure()) SaveLogs();
    bob.reset();
    kamailio2.reset();
    kamailio.reset();
    wire.reset();
    lab.reset();
  }

  // Everything the lab logged, into `logs`, kept and named.
  void SaveLogs() {
    logs.Keep();
    auto save = [&](const std::string& name, const Process* process) {
      if (!process) return;
      std::ofstream out(logs / name);
      for (const auto& line : process->Lines()) out << line << '\n';
    };
    save("k2v.log", k2v.get());
    save("kamailio.log", kamailio.get());
    save("kamailio2.log", kamailio2.get());
    if (bob) {
      save("baresip.log", &bob->process());
      std::ofstream events(logs / "baresip-events.log");
      for (const auto& event : bob->Events()) events << event << '\n';
      std::error_code ignored;
      for (const char* kind : {"dec", "enc"}) {
        const std::string file = bob->LatestRecording(kind);
        if (!file.empty())
          std::filesystem::copy_file(file, logs / ("baresip-" + std::string(kind) + ".wav"), ignored);
      }
    }
    std::error_code ignored;
    std::filesystem::copy_file(dir / "earpiece.raw", logs / "k2v-earpiece.raw", ignored);
    if (lab) std::ofstream(logs / "mappings.txt") << lab->Mappings();
    if (wire) {
      wire->Stop();
      std::filesystem::copy_file(wire->path(), logs / "router.pcapng", ignored);
    }
    std::cerr << "NAT lab logs (k2v, kamailio, baresip, router capture on lan0+wan0): " << logs.path()
              << '\n';
  }

  // Account `index` of k2v registers with the kamailio on `port`; waits
  // until the bus says it is registered.
  void Register(uint8_t index, const std::string& user, const std::string& password, uint16_t port) {
    bool done = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << index << user << std::string("") << password << std::string("example.test")
             << lab->outside_address() << port << int64_t{3600};
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(WaitUntil(
        [&] {
          return !Of("register_status", {std::to_string(index), "5"}).empty();
        },
        30s))
        << user << " was not registered";
  }

  // The contacts a kamailio holds (its control socket is a path, reachable
  // from outside its namespace).
  std::vector<Binding> Bindings(const TempDir& registrar) {
    auto dump = Process::Start({.argv = {"kamcmd", "-s", "unix:" + registrar / "ctl", "ul.dump"},
                                .env = {},
                                .cwd = registrar.path(),
                                .name = "kamcmd"});
    std::vector<Binding> out;
    if (!dump || dump->WaitExit(20s) != 0) return out;
    std::string aor;
    const std::regex field(R"(^\s*(AoR|Address|Expires):\s*(\S*))");
    for (const auto& line : dump->Lines()) {
      std::smatch match;
      if (!std::regex_search(line, match, field)) continue;
      if (match[1] == "AoR") {
        aor = match[2];
      } else if (match[1] == "Address") {
        out.push_back({aor, match[2], ""});
      } else if (!out.empty()) {
        out.back().expires = match[2];
      }
    }
    return out;
  }

  static std::string Describe(const std::vector<Binding>& bindings) {
    std::string text;
    for (const auto& b : bindings) text += b.aor + " -> " + b.address + " (expires " + b.expires + ") ";
    return text.empty() ? "no bindings" : text;
  }

  std::vector<ReceivedSignal> Of(const std::string& member, const std::vector<std::string>& prefix) {
    std::vector<ReceivedSignal> out;
    for (auto& s : signals->All()) {
      if (s.member == member && s.args.size() >= prefix.size() &&
          std::equal(prefix.begin(), prefix.end(), s.args.begin()))
        out.push_back(s);
    }
    return out;
  }

  bool WaitForStatus(const std::string& index, const std::string& status,
                     std::chrono::milliseconds timeout = 30s) {
    return WaitUntil(
        [&] {
          for (const auto& s : Of("call_status", {"1", status})) {
            if (s.args[3] == index) return true;
          }
          return false;
        },
        timeout);
  }

  void StartAudio() {
    ASSERT_TRUE(WriteToneFile(dir / "microphone.raw", kMicrophoneHz, 600));
    std::string error;
    microphone = pulse->Pacat(false, "k2v_microphone", dir / "microphone.raw", &error);
    ASSERT_TRUE(microphone) << error;
    earpiece = pulse->Pacat(true, "k2v_sink.monitor", dir / "earpiece.raw", &error);
    ASSERT_TRUE(earpiece) << error;
  }

  size_t EarpieceSamples() { return ReadRawSamples(dir / "earpiece.raw").size(); }

  static std::vector<int16_t> Tail(std::vector<int16_t> samples, size_t from) {
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(std::min(from, samples.size())));
    return samples;
  }
  // bob's tone in what k2v played after sample `from`.
  bool K2vHears(size_t from) {
    return ToneBlocks(Tail(ReadRawSamples(dir / "earpiece.raw"), from), kBaresipHz) >= kToneBlocks;
  }
  // k2v's tone in what bob received after sample `from` of the current call.
  bool BobHears(size_t from) {
    const std::string received = bob->LatestRecording("dec");
    return !received.empty() &&
           ToneBlocks(Tail(ReadWavSamples(received), from), kMicrophoneHz) >= kToneBlocks;
  }
  std::string BobsRecordings() { return bob->DescribeRecordings("dec", static_cast<int>(kMicrophoneHz)); }

  // Each phone hears the other's tone (both awaited at once), counting only
  // what k2v played after sample `earpiece_from` and what bob received
  // after sample `bob_from` of the current call's recording.
  void ExpectToneBothWays(size_t earpiece_from, size_t bob_from, const std::string& when) {
    bool k2v_hears = false, bob_hears = false;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !(k2v_hears && bob_hears) && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      k2v_hears = k2v_hears || K2vHears(earpiece_from);
      bob_hears = bob_hears || BobHears(bob_from);
    }
    EXPECT_TRUE(k2v_hears) << "no " << kBaresipHz << " Hz tone on k2v's playback " << when;
    EXPECT_TRUE(bob_hears) << "baresip did not receive the " << kMicrophoneHz << " Hz tone " << when
                           << "; its recordings: " << BobsRecordings();
  }

  size_t BobReceivedSamples() {
    const std::string received = bob->LatestRecording("dec");
    return received.empty() ? 0 : ReadWavSamples(received).size();
  }

  // k2v dials bob; both see the call up. Its index, or "".
  std::string DialBob() {
    const size_t mark = signals->Count();
    bool sent = false;
    Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("bob"); }) >> sent;
    if (!sent) return "";
    auto first = signals->WaitFor("call_status", 10s, mark);
    if (!first) return "";
    const std::string index = first->args[3];
    if (!WaitForStatus(index, "17") || !bob->WaitForEvent("CALL_ESTABLISHED", 30s)) return "";
    return index;
  }

  // bob dials alice; k2v rings within `ring_within`. Its index, or "".
  std::string BobCallsAlice(std::chrono::milliseconds ring_within = 30s) {
    const size_t mark = signals->Count();
    if (!bob->Command("dial", "sip:alice@example.test")) return "";
    auto first = signals->WaitFor("call_status", ring_within, mark);
    if (!first) return "";
    const std::string index = first->args[3];
    return WaitForStatus(index, "16", ring_within) ? index : "";
  }

  void HangUp(const std::string& index) {
    bool done = false;
    Call(kSip, "Hangup") >> done;
    EXPECT_TRUE(done);
    EXPECT_TRUE(WaitForStatus(index, "20")) << "the call did not end";
    EXPECT_TRUE(bob->WaitForEvent("CALL_CLOSED", 30s)) << "bob is still in the call";
  }

  // Rows of `fields` of the captured packets that pass `filter` (RTP found
  // by its look, on any port). The capture is stopped first.
  std::vector<std::vector<std::string>> WireRows(const std::string& filter,
                                                 const std::vector<std::string>& fields) {
    return wire->ReadWith({"-o", "rtp.heuristic_rtp:TRUE"}, filter, fields);
  }

  TempDir logs{"k2v-natlab"};
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<PacketCapture> wire;
  std::unique_ptr<PulseServer> pulse;
  uint16_t registrar_port = 0;
  TempDir kamailio_dir{"k2v-kamailio"};
  std::unique_ptr<Process> kamailio;
  TempDir kamailio2_dir{"k2v-kamailio"};
  std::unique_ptr<Process> kamailio2;
  std::unique_ptr<Baresip> bob;
  std::unique_ptr<Process> microphone, earpiece;
};

// What the registrar holds for alice names the NAT's public address: the
// only one through which anything outside can reach her.
TEST_F(NatTest, RegistersWithItsPublicAddressAndCallsBothWaysWithTone) {
  std::vector<Binding> alice;
  for (const auto& b : Bindings(kamailio_dir)) {
    if (b.aor == "alice" && b.Live()) alice.push_back(b);
  }
  ASSERT_EQ(alice.size(), 1u) << Describe(Bindings(kamailio_dir));
  EXPECT_NE(alice[0].address.find("@" + lab->public_address() + ":"), std::string::npos)
      << "alice's contact does not name the NAT's public address " << lab->public_address() << ": "
      << alice[0].address;

  ASSERT_NO_FATAL_FAILURE(StartAudio());
  {
    SCOPED_TRACE("k2v dials bob");
    const size_t earpiece_from = EarpieceSamples();
    const std::string call = DialBob();
    ASSERT_FALSE(call.empty()) << "the call did not come up";
    ExpectToneBothWays(earpiece_from, 0, "in the call k2v placed");
    HangUp(call);
  }
  // The next call's recordings are named by the second it begins in.
  std::this_thread::sleep_for(1100ms);
  {
    SCOPED_TRACE("bob dials alice");
    const size_t earpiece_from = EarpieceSamples();
    const std::string call = BobCallsAlice();
    ASSERT_FALSE(call.empty()) << "k2v did not ring";
    bool done = false;
    Call(kSip, "Answer") >> done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(WaitForStatus(call, "17")) << "the call was not answered";
    ASSERT_TRUE(bob->WaitForEvent("CALL_ESTABLISHED", 30s));
    ExpectToneBothWays(earpiece_from, 0, "in the call bob placed");
    HangUp(call);
  }
}

// Five idle minutes, the waiting of two cases spent once. Alice asked for
// an hour and got it: nothing but the phone's own keep-alives holds her
// mapping open (30 s) for bob's call after three minutes. Account 2 asked a
// second registrar for an hour and was granted 60 s: its binding must
// never lapse. Neither account makes calls in between.
TEST_F(NatTest, IdlePhoneStaysReachableAndKeepsAShortGrantedBinding) {
  std::string error;
  const uint16_t short_port = FreeUdpPort();
  kamailio2 = StartKamailio(kamailio2_dir, short_port, {"MAX_EXPIRES=60"}, &error,
                            {.address = lab->outside_address(), .netns = lab->public_ns()});
  ASSERT_TRUE(kamailio2) << error;
  reported.push_back(kamailio2.get());
  const auto registered = std::chrono::steady_clock::now();
  const size_t alice_mark = kamailio->LineCount();
  ASSERT_NO_FATAL_FAILURE(Register(2, "1001", "secret1001", short_port));

  auto short_binding_live = [&] {
    const auto bindings = Bindings(kamailio2_dir);
    return std::any_of(bindings.begin(), bindings.end(),
                       [](const Binding& b) { return b.aor == "1001" && b.Live(); });
  };
  std::string lapsed;
  bool rang = false;
  std::string ringing_call;
  size_t alice_registers = 0;
  for (auto until = registered + 300s; std::chrono::steady_clock::now() < until;) {
    if (lapsed.empty() && !short_binding_live()) {
      const auto at =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - registered);
      lapsed = "at " + std::to_string(at.count()) + " s: " + Describe(Bindings(kamailio2_dir));
    }
    if (!rang && std::chrono::steady_clock::now() >= registered + 180s) {
      rang = true;
      // Nothing but keep-alives has crossed alice's mapping since she registered.
      const auto lines = kamailio->Lines();
      for (size_t i = alice_mark; i < lines.size(); ++i) {
        alice_registers += lines[i].find("REQ REGISTER") != std::string::npos &&
                           lines[i].find(" from " + lab->public_address() + ":") != std::string::npos;
      }
      ringing_call = BobCallsAlice(30s);
      // bob gives up: his CANCEL ends it on both phones.
      EXPECT_TRUE(bob->Command("hangup"));
      EXPECT_TRUE(bob->WaitForEvent("CALL_CLOSED", 30s)) << "bob is still in the call";
    }
    std::this_thread::sleep_for(5s);
  }
  EXPECT_EQ(alice_registers, 0u) << "alice registered again within three minutes (her interval is an hour): "
                                    "the test no longer shows her keep-alives holding the mapping";
  EXPECT_FALSE(ringing_call.empty())
      << "bob's call did not reach the idle phone three minutes after it registered";
  EXPECT_TRUE(lapsed.empty()) << "the 60 s binding lapsed " << lapsed;

  // The mechanism, for the record: keep-alives and refreshes on the wire.
  const std::string phone = lab->phone_address();
  const auto keepalives =
      WireRows("frame.interface_name == \"lan0\" && ip.src == " + phone + " && udp.length == 12",
               {"frame.time_relative", "udp.dstport"});
  std::cout << "keep-alive datagrams (4 bytes) from the phone: " << keepalives.size() << "\n";
}

// A registrar that finds the hour k2v asks for too brief (423 with
// Min-Expires 4000): k2v asks again with 4000 s and gets that binding.
TEST_F(NatTest, IntervalTooBriefIsAskedAgainWithMinExpires) {
  std::string error;
  const uint16_t port = FreeUdpPort();
  kamailio2 = StartKamailio(kamailio2_dir, port, {"MIN_EXPIRES=4000", "MAX_EXPIRES=7200"}, &error,
                            {.address = lab->outside_address(), .netns = lab->public_ns()});
  ASSERT_TRUE(kamailio2) << error;
  reported.push_back(kamailio2.get());
  bool done = false;
  Call(kSip, "UpdateSipAccount",
       [&](sdbus::MethodCall& c) {
         c << uint8_t{2} << std::string("1001") << std::string("") << std::string("secret1001")
           << std::string("example.test") << lab->outside_address() << port << int64_t{3600};
       }) >>
      done;
  ASSERT_TRUE(done);
  std::vector<Binding> bindings;
  EXPECT_TRUE(WaitUntil(
      [&] {
        bindings = Bindings(kamailio2_dir);
        return std::any_of(bindings.begin(), bindings.end(), [](const Binding& b) {
          return b.aor == "1001" && b.Live() && std::stoi(b.expires) > 3600 && std::stoi(b.expires) <= 4000;
        });
      },
      30s))
      << Describe(bindings);
  std::vector<std::string> codes;
  for (const auto& s : Of("sip_response", {"2"})) codes.push_back(s.args[4]);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "423"), codes.end()) << ::testing::PrintToString(codes);
}

// A network change in a call: the phone gets a new address and the NAT a
// new public one, every mapping is gone. k2v sees it by itself, registers
// from the new address (replacing the old binding) and moves the call with
// a re-INVITE; audio resumes both ways.
TEST_F(NatTest, NetworkChangeInACallMovesRegistrationAndAudio) {
  ASSERT_NO_FATAL_FAILURE(StartAudio());
  const std::string call = DialBob();
  ASSERT_FALSE(call.empty()) << "the call did not come up";
  // The change comes once bob hears k2v (the other way round is the first
  // test's), and goes ahead either way: what follows it is worth knowing
  // even when the audio did not flow before.
  EXPECT_TRUE(WaitUntil([&] { return BobHears(0); }, 30s))
      << "baresip did not receive the " << kMicrophoneHz
      << " Hz tone before the change; its recordings: " << BobsRecordings();

  const std::string old_public = lab->public_address();
  const std::string new_phone = "10.9.1.3", new_public = "198.51.100.3";
  const size_t earpiece_from = EarpieceSamples(), bob_from = BobReceivedSamples();
  const size_t kamailio_mark = kamailio->LineCount();
  // A marker on the phone's link dates the change in the capture's own
  // clock, which the delays below are read from.
  const int marker = SocketIn(lab->phone_ns(), AF_INET, SOCK_DGRAM | SOCK_CLOEXEC);
  ASSERT_GE(marker, 0);
  sockaddr_in gateway{};
  gateway.sin_family = AF_INET;
  gateway.sin_port = htons(9);
  inet_pton(AF_INET, lab->gateway_address().c_str(), &gateway.sin_addr);
  sendto(marker, "move", 4, 0, reinterpret_cast<sockaddr*>(&gateway), sizeof gateway);
  close(marker);
  std::string error;
  ASSERT_TRUE(lab->Move(new_phone, new_public, &error)) << error;

  // A REGISTER and a re-INVITE from the new public address reach kamailio.
  auto from_new = [&](const std::string& method) {
    return WaitUntil(
        [&] {
          const auto lines = kamailio->Lines();
          return std::any_of(lines.begin() + static_cast<long>(kamailio_mark), lines.end(),
                             [&](const std::string& l) {
                               return l.find("REQ " + method + " ") != std::string::npos &&
                                      l.find(" from " + new_public + ":") != std::string::npos;
                             });
        },
        30s);
  };
  EXPECT_TRUE(from_new("REGISTER")) << "no REGISTER from the new public address";
  EXPECT_TRUE(from_new("INVITE")) << "no re-INVITE from the new public address";
  ExpectToneBothWays(earpiece_from, bob_from, "after the change");

  // The registrar now reaches alice at the new public address only.
  std::vector<Binding> bindings;
  EXPECT_TRUE(WaitUntil(
      [&] {
        bindings = Bindings(kamailio_dir);
        bool now = false, old = false;
        for (const auto& b : bindings) {
          if (b.aor != "alice" || !b.Live()) continue;
          now |= b.address.find("@" + new_public + ":") != std::string::npos;
          old |= b.address.find("@" + old_public + ":") != std::string::npos;
        }
        return now && !old;
      },
      30s))
      << Describe(bindings);
  HangUp(call);

  // Read off the router's capture: when the phone spoke first from its new
  // address, what its re-INVITE offered, and the longest silence each way.
  const auto marked =
      WireRows("frame.interface_name == \"lan0\" && udp.dstport == 9 && !icmp", {"frame.time_epoch"});
  ASSERT_EQ(marked.size(), 1u) << "the change's marker is not in the capture";
  const double moved_at = std::stod(marked[0][0]);
  const auto sip = WireRows("frame.interface_name == \"wan0\" && ip.src == " + new_public + " && sip.Method",
                            {"frame.time_epoch", "sip.Method", "sdp.connection_info.address"});
  double first_register = 0;
  std::string reinvite_address;
  for (const auto& row : sip) {
    if (row[1] == "REGISTER" && first_register == 0) first_register = std::stod(row[0]);
    if (row[1] == "INVITE" && reinvite_address.empty()) reinvite_address = row[2];
  }
  ASSERT_GT(first_register, 0) << "no REGISTER from " << new_public << " on the wire";
  const double noticed_ms = (first_register - moved_at) * 1000;
  std::cout << "REGISTER from the new address " << static_cast<int>(noticed_ms) << " ms after the change\n";
  // 2 s is what the phone promises; the margin is for a loaded machine. A
  // phone that only found out at its next keep-alive would take up to 30 s.
  EXPECT_LT(noticed_ms, 5000) << "k2v did not notice the new address by itself";
  EXPECT_EQ(reinvite_address, new_public) << "the re-INVITE's SDP does not offer the new public address";

  // The longest stretch without RTP from the change to the hang-up (-1:
  // none came at all).
  auto longest_gap = [&](const std::string& filter) {
    const auto rows = WireRows(filter + " && rtp && !icmp", {"frame.time_epoch"});
    double previous = moved_at, longest = -0.001;
    for (const auto& row : rows) {
      const double at = std::stod(row[0]);
      if (at < moved_at) continue;
      longest = std::max(longest, at - previous);
      previous = at;
    }
    return static_cast<int>(longest * 1000);
  };
  // RTP is found by its look; wan0 carries bob's side, lan0 the phone's.
  const int gap_at_bob =
      longest_gap("frame.interface_name == \"wan0\" && ip.dst == " + lab->outside_address() +
                  " && udp.dstport != " + std::to_string(registrar_port));
  const int gap_at_k2v = longest_gap("frame.interface_name == \"lan0\" && ip.dst == " + new_phone);
  std::cout << "audio gap after the change: " << gap_at_bob << " ms at bob, " << gap_at_k2v << " ms at k2v\n";
}

// A media socket of a host on the phone's network (a socket of the router's
// namespace bound to one of its inside addresses): it counts the RTP that
// reaches it and, once told, streams a PCMA tone of its own to the phone,
// one packet of one SSRC in sequence every 20 ms, as a phone would.
class LanMedia {
 public:
  LanMedia(const std::string& netns, const std::string& address, uint16_t port, double tone_hz, uint32_t ssrc)
      : fd_(SocketIn(netns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC)),
        port_(port),
        tone_hz_(tone_hz),
        ssrc_(ssrc) {
    sockaddr_in at = Address(address, port);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    if (!ok_) return;
    receiver_ = std::thread([this] { ReceiveLoop(); });
    sender_ = std::thread([this] { SendLoop(); });
  }
  ~LanMedia() {
    stop_ = true;
    if (receiver_.joinable()) receiver_.join();
    if (sender_.joinable()) sender_.join();
    if (fd_ >= 0) close(fd_);
  }
  LanMedia(const LanMedia&) = delete;
  LanMedia& operator=(const LanMedia&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  void StreamTo(const std::string& address, uint16_t port) {
    std::lock_guard lock(mutex_);
    to_ = Address(address, port);
    streaming_ = true;
  }
  // RTP packets received, and sent.
  size_t Received() const { return received_; }
  size_t Sent() const { return sent_; }

 private:
  static sockaddr_in Address(const std::string& address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
  }
  void ReceiveLoop() {
    char buffer[2048];
    while (!stop_) {
      pollfd waiting{fd_, POLLIN, 0};
      if (poll(&waiting, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0 && ParseRtp(std::string(buffer, static_cast<size_t>(n)))) ++received_;
    }
  }
  // Paced like a phone's sender: what it sends is the tone, when is not
  // what any test checks.
  void SendLoop() {
    uint16_t sequence = 100;
    uint32_t timestamp = 8000;
    int64_t sample = 0;
    while (!stop_) {
      std::this_thread::sleep_for(20ms);
      sockaddr_in to{};
      {
        std::lock_guard lock(mutex_);
        if (!streaming_) continue;
        to = to_;
      }
      std::string payload(160, '\0');
      for (char& code : payload) {
        const double value = 8000 * std::sin(2 * M_PI * tone_hz_ * static_cast<double>(sample++) / 8000);
        code = static_cast<char>(rtp_server::EncodeAlawFrame(static_cast<int16_t>(std::lround(value))));
      }
      const std::string packet = BuildRtp(8, sent_ == 0, sequence++, timestamp, ssrc_, payload);
      timestamp += 160;
      if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
        ++sent_;
    }
  }

  int fd_ = -1;
  const uint16_t port_;
  bool ok_ = false;
  const double tone_hz_;
  const uint32_t ssrc_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0}, sent_{0};
  std::mutex mutex_;
  sockaddr_in to_{};        // guarded by mutex_
  bool streaming_ = false;  // guarded by mutex_
  std::thread receiver_, sender_;
};

// k2v in the lab, called straight by SIPp (no registrar) whose media is a
// LanMedia socket: on the phone's network behind the NAT, or, with
// PhoneOutside, on the public side where the caller is the one behind it.
class LabCallTest : public NatPhoneFixture {
 protected:
  virtual bool PhoneOutside() const { return false; }
  void SetUp() override {
    std::string error;
    lab = NatLab::Up({}, &error);
    ASSERT_TRUE(lab) << error;
    ASSERT_TRUE(lab->AddLanHost(kCaller, &error)) << error;
    pulse =
        PulseServer::Start({.modules = {"module-null-sink sink_name=k2v_sink rate=8000 channels=1",
                                        "module-null-sink sink_name=k2v_microphone rate=8000 channels=1"}},
                           &error);
    ASSERT_TRUE(pulse) << error;
    pulse->Export();
    ASSERT_TRUE(pulse->Pactl({"set-default-sink", "k2v_sink"}));
    ASSERT_TRUE(pulse->Pactl({"set-default-source", "k2v_microphone.monitor"}));
    k2v_netns = PhoneOutside() ? lab->public_ns() : lab->phone_ns();
    StartDaemon();
    ASSERT_NO_FATAL_FAILURE(StartServersOnEveryAddress());
    bool done = false;
    // An account that registers nowhere: the call comes straight to the phone.
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << lab->outside_address() << uint16_t{9} << int64_t{0};
         }) >>
        done;
    ASSERT_TRUE(done);
    ASSERT_TRUE(WriteToneFile(dir / "microphone.raw", kMicrophoneHz, 600));
    microphone = pulse->Pacat(false, "k2v_microphone", dir / "microphone.raw", &error);
    ASSERT_TRUE(microphone) << error;
    earpiece = pulse->Pacat(true, "k2v_sink.monitor", dir / "earpiece.raw", &error);
    ASSERT_TRUE(earpiece) << error;
  }
  void TearDown() override {
    microphone.reset();
    earpiece.reset();
    K2vFixture::TearDown();
    lab.reset();
  }

  bool WaitForStatus(const std::string& status) {
    return WaitUntil(
        [&] {
          for (const auto& s : signals->All()) {
            if (s.member == "call_status" && s.args.size() >= 2 && s.args[0] == "1" && s.args[1] == status)
              return true;
          }
          return false;
        },
        30s);
  }
  int EarpieceTone(double hz) { return ToneBlocks(ReadRawSamples(dir / "earpiece.raw"), hz); }

  static constexpr const char* kCaller = "10.9.1.20";
  static constexpr double kCallerHz = 700;
  static constexpr double kSprayHz = 1000;

  // A call from SIPp at `caller` (in `netns`) whose media is `media`, to
  // k2v at `phone`, answered over the bus; nullptr when it did not come up.
  std::unique_ptr<SippCalls> CallPhone(const std::string& netns, const std::string& caller,
                                       const LanMedia& media, const std::string& phone) {
    std::string error;
    auto sipp = SippCalls::Start({.scenario = "uac_media_socket.xml",
                                  .remote_port = kSipPort,
                                  .args = {"-set", "mport", std::to_string(media.port()), "-m", "1",
                                           "-timeout", "120s", "-timeout_error"},
                                  .media_address = caller,
                                  .address = caller,
                                  .remote_address = phone,
                                  .netns = netns},
                                 &error);
    EXPECT_TRUE(sipp) << error;
    if (!sipp) return nullptr;
    EXPECT_TRUE(WaitForStatus("16")) << "the phone did not ring";
    bool done = false;
    Call(kSip, "Answer") >> done;
    EXPECT_TRUE(done);
    if (!WaitForStatus("17")) {
      ADD_FAILURE() << "the call was not answered";
      return nullptr;
    }
    return sipp;
  }
  // The phone hangs up; SIPp saw the whole call through.
  void HangUp(SippCalls& sipp) {
    bool done = false;
    Call(kSip, "Hangup") >> done;
    EXPECT_TRUE(done);
    EXPECT_TRUE(WaitForStatus("20")) << "the call did not end";
    const SippResult result = sipp.Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
  }
  // k2v's log lines that hold `text`.
  size_t LogCount(const std::string& text) {
    const auto lines = k2v->Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.find(text) != l.npos; }));
  }

  std::unique_ptr<NatLab> lab;
  std::unique_ptr<PulseServer> pulse;
  std::unique_ptr<Process> microphone, earpiece;
};

// The far phone is the one behind the NAT: it describes its private
// address, which the public side has no route to, and its media comes from
// the NAT's mapping. After its run of packets the phone latches to that
// mapping, once, and each hears the other.
class FarNatTest : public LabCallTest {
 protected:
  bool PhoneOutside() const override { return true; }
};

TEST_F(FarNatTest, ACallerBehindTheNatIsLatchedToAndHearsThePhone) {
  LanMedia caller(lab->phone_ns(), lab->phone_address(), FreeUdpPort(), kCallerHz, 0xCA11CA11);
  ASSERT_TRUE(caller.ok());
  auto sipp = CallPhone(lab->phone_ns(), lab->phone_address(), caller, lab->outside_address());
  ASSERT_TRUE(sipp);
  // As a phone behind a NAT does: it speaks first, which opens its mapping.
  caller.StreamTo(lab->outside_address(), kRtpPort);
  EXPECT_TRUE(WaitUntil([&] { return caller.Received() >= 50; }, 30s))
      << "the caller got " << caller.Received() << " packets of the phone's audio";
  EXPECT_TRUE(WaitUntil([&] { return EarpieceTone(kCallerHz) >= kToneBlocks; }, 30s))
      << "the caller's " << kCallerHz << " Hz tone was not played";
  EXPECT_EQ(LogCount("HandlePacket - media peer latched: " + lab->public_address() + ":"), 1u);
  EXPECT_EQ(LogCount("(session said " + lab->phone_address() + ":" + std::to_string(caller.port()) + ")"),
            1u);
  HangUp(*sipp);
}

// A caller on the phone's own network, and somebody else on it who sprays
// RTP at the phone's media port from before the call and all through it
// (RTP Bleed). The caller describes its own private address and sends
// nothing at first, as a phone behind a NAT would; an address of the
// phone's own network is reached as it is, so the spray takes nothing:
// the caller gets the phone's audio, the sprayer none, and the sprayer's
// audio is never played.
using LanSprayTest = LabCallTest;

TEST_F(LanSprayTest, ASprayerOnThePhonesNetworkNeitherHearsNorSpeaksInTheCall) {
  // The router itself sprays, from before the call.
  LanMedia sprayer(lab->router_ns(), lab->gateway_address(), FreeUdpPort(), kSprayHz, 0x5A5A5A5A);
  LanMedia caller(lab->router_ns(), kCaller, FreeUdpPort(), kCallerHz, 0xCA11CA11);
  ASSERT_TRUE(sprayer.ok() && caller.ok());
  sprayer.StreamTo(lab->phone_address(), kRtpPort);
  ASSERT_TRUE(WaitUntil([&] { return sprayer.Sent() >= 10; }, 10s));

  auto sipp = CallPhone(lab->router_ns(), kCaller, caller, lab->phone_address());
  ASSERT_TRUE(sipp);

  // Before the caller's first packet, with the spray coming in.
  const size_t sprayed = sprayer.Sent();
  EXPECT_TRUE(WaitUntil([&] { return caller.Received() >= 50 && sprayer.Sent() >= sprayed + 50; }, 30s))
      << "the caller got " << caller.Received() << " packets of the phone's audio";
  // During the call: the caller's audio plays, the spray goes on.
  caller.StreamTo(lab->phone_address(), kRtpPort);
  EXPECT_TRUE(WaitUntil([&] { return EarpieceTone(kCallerHz) >= kToneBlocks; }, 30s))
      << "the caller's " << kCallerHz << " Hz tone was not played";
  const size_t heard = caller.Received(), sprayed_since = sprayer.Sent();
  EXPECT_TRUE(
      WaitUntil([&] { return caller.Received() >= heard + 50 && sprayer.Sent() >= sprayed_since + 50; }, 30s))
      << "the caller got " << caller.Received() - heard << " packets since its own began";

  EXPECT_EQ(sprayer.Received(), 0u) << "the phone's audio went to the sprayer";
  EXPECT_EQ(EarpieceTone(kSprayHz), 0) << "the sprayer's " << kSprayHz << " Hz tone was played";
  EXPECT_EQ(LogCount("media peer latched"), 0u);
  HangUp(*sipp);
}

// The lab itself, without the phone: what the phone sends leaves from the
// NAT's public address (its port kept while free), answers come back, a
// public host the mapping was not opened to is not let in, a packet from
// outside before any mapping takes no port, and a move gives the phone a
// new address and the NAT a new public one.
class UdpIn {
 public:
  UdpIn(const std::string& netns, const std::string& address, uint16_t port)
      : fd_(SocketIn(netns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC)) {
    sockaddr_in at = Address(address, port);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  }
  ~UdpIn() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  void Send(const std::string& address, uint16_t port, const std::string& text) {
    sockaddr_in to = Address(address, port);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // "address:port text" of the next datagram, "" when none within `timeout_ms`.
  std::string Receive(int timeout_ms) {
    pollfd waiting{fd_, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) <= 0) return "";
    char buffer[512];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
    return std::string(address) + ":" + std::to_string(ntohs(from.sin_port)) + " " +
           std::string(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
  }

 private:
  static sockaddr_in Address(const std::string& address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return at;
  }
  int fd_ = -1;
  bool ok_ = false;
};

TEST(NatLabTest, MasqueradesFiltersAndMoves) {
  std::string error;
  auto lab = NatLab::Up({}, &error);
  ASSERT_TRUE(lab) << error;
  const std::string outside = lab->outside_address();
  UdpIn phone(lab->phone_ns(), "0.0.0.0", 5060), server(lab->public_ns(), outside, 7000),
      stranger(lab->public_ns(), outside, 7001);
  ASSERT_TRUE(phone.ok() && server.ok() && stranger.ok());

  phone.Send(outside, 7000, "out");
  EXPECT_EQ(server.Receive(5000), lab->public_address() + ":5060 out");
  server.Send(lab->public_address(), 5060, "back");
  EXPECT_EQ(phone.Receive(5000), outside + ":7000 back");
  stranger.Send(lab->public_address(), 5060, "in");
  EXPECT_EQ(phone.Receive(500), "") << "a host the mapping was not opened to got in";
  EXPECT_NE(lab->Mappings().find("dport=7000"), std::string::npos) << lab->Mappings();
  // A packet from outside that comes before the mapping (a far phone's
  // early RTP) is dropped and leaves the port to the phone.
  UdpIn late(lab->phone_ns(), "0.0.0.0", 5062);
  ASSERT_TRUE(late.ok());
  server.Send(lab->public_address(), 5062, "early");
  EXPECT_EQ(late.Receive(500), "");
  late.Send(outside, 7000, "late");
  EXPECT_EQ(server.Receive(5000), lab->public_address() + ":5062 late") << "an early packet took the port";

  ASSERT_TRUE(lab->Move("10.9.1.3", "198.51.100.3", &error)) << error;
  EXPECT_EQ(lab->Mappings().find("dport=7000"), std::string::npos) << "a mapping outlived the move";
  phone.Send(outside, 7000, "moved");
  EXPECT_EQ(server.Receive(5000).substr(0, 13), "198.51.100.3:");
  server.Send("198.51.100.1", 5060, "old");
  EXPECT_EQ(phone.Receive(500), "") << "the old public address still reaches the phone";
}

}  // namespace
}  // namespace k2v::testing
