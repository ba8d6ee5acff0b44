// The media methods of "com.velmora.k2v.rtp_server" in one process against a
// real dbus-daemon, with a raw UDP socket as the call's media peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <regex>

#include "sip_server/sip_server.h"
#include "sip_server/testing/server_fixture.h"
#include "tests/harness/bus.h"
#include "tests/harness/pulse.h"
#include "tests/harness/sip_peers.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::PrivateBus;
using k2v::testing::UdpPeer;
using k2v::testing::WaitUntil;

using CaptureWriter = xlog::testing::CaptureWriter;

// Each test runs a server on a private bus and calls it through `proxy` with real D-Bus messages,
// then looks at the effect directly in the same process through `server`, its `RTPServer` engine
// and the captured log. A test can therefore check both the reply and the state behind it.
class RtpDbusTest : public testing::ServerFixture {
 protected:
  // The order matters: the bus has to run before the server opens its connection, and the server
  // has to be on it before a test calls through the proxy. If DbusOpen fails, the fatal assertion
  // leaves SetUp and gtest skips the test body.
  void SetUp() override {
    StartBus();
    server = NewServer();
    ASSERT_TRUE(server->DbusOpen());
    ConnectClient(/*record_signals=*/false);
    proxy = sdbus::createProxy(*client, "com.velmora.k2v", "/");
  }
  void TearDown() override {
    // The proxy uses the client's connection by reference and must not outlive it, so it goes
    // before the base class tears down. Resetting is harmless when SetUp stopped early and left it
    // null.
    proxy.reset();
    ServerFixture::TearDown();
  }
  // Calls one media method that returns a single value. The C++ argument types make up the D-Bus
  // signature, so callers spell them out: `uint16_t{5070}` travels as "q" and `0u` as "u", where a
  // bare 5070 would go as "i". An error reply throws sdbus::Error and so fails the test. Methods
  // with several reply values use `proxy` directly.
  template <typename Result, typename... Args>
  Result Call(const char* method, const Args&... arguments) {
    Result result{};
    if constexpr (sizeof...(Args) == 0) {
      proxy->callMethod(method).onInterface(kRtpInterface).storeResultsTo(result);
    } else {
      proxy->callMethod(method).onInterface(kRtpInterface).withArguments(arguments...).storeResultsTo(result);
    }
    return result;
  }

  std::unique_ptr<sdbus::IProxy> proxy;
};

TEST_F(RtpDbusTest, SetupAndStartServerBindTheRtpPortAndDtmfGoesToThePeerFromSdp) {
  const uint16_t rtp_port = k2v::testing::FreeUdpPort();
  const uint16_t sip_port = k2v::testing::FreeUdpPort();
  ASSERT_TRUE((Call<bool>("Setup", std::string("127.0.0.1"), rtp_port, std::string("127.0.0.1"), 0u, 0u)));
  EXPECT_EQ(log->Count("INFO [RtpServerDbus-4] Setup - bind: 127.0.0.1:" + std::to_string(rtp_port) +
                       ", local: 127.0.0.1, audio buffers in: 0, out: 0"),
            1u);
  bool started = false;
  proxy->callMethod("StartServer")
      .onInterface(kSipInterface)
      .withArguments(std::string("127.0.0.1"), sip_port, std::string("127.0.0.1"), std::string(), uint16_t{0},
                     false)
      .storeResultsTo(started);
  ASSERT_TRUE(started);
  rtp_server::RTPServer& engine = *server->RTPServer;
  ASSERT_TRUE(WaitUntil([&] { return engine.rtp_socket >= 0; }, 10s));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ASSERT_EQ(getsockname(engine.rtp_socket, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  EXPECT_EQ(ntohs(bound.sin_port), rtp_port);
  EXPECT_EQ(ntohl(bound.sin_addr.s_addr), 0x7F000001u);

  // No call yet: no peer to send to.
  EXPECT_FALSE((Call<bool>("SendDtmf", uint8_t{5}, false, uint16_t{0})));

  UdpPeer peer;
  const std::string body =
      "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=call\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio " +
      std::to_string(peer.port()) + " RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
  const std::string answer = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(sip_port) +
                             ";branch=z9hG4bK-1\r\nFrom: <sip:alice@example.test>;tag=a\r\n"
                             "To: <sip:bob@example.test>;tag=b\r\nCall-ID: dtmf-call\r\nCSeq: 1 INVITE\r\n"
                             "Content-Type: application/sdp\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  SIPPacket message = SIPPacket::New(0x7F000001, peer.port(), 0x7F000001, sip_port);
  message.Parse(answer);
  server->HandleSDP(message);
  EXPECT_EQ(engine.Codec, 0);

  // A whole key press (the key-up alone) begins its telephone event at once
  // (RFC 4733): a 12-byte header, the marker, payload type 101 as the answer
  // has it, one frame's duration. (Key 5 above found no call, and nothing of
  // it was kept.)
  ASSERT_TRUE((Call<bool>("SendDtmf", uint8_t{4}, true, uint16_t{0})));
  const std::string start = peer.Receive();
  ASSERT_EQ(start.size(), 16u);
  EXPECT_EQ(static_cast<uint8_t>(start[0]), 0x80);
  EXPECT_EQ(static_cast<uint8_t>(start[1]), 0x80 | 101);
  EXPECT_EQ(start.substr(12), std::string("\x04\x0A\x00\xA0", 4));
  // Another key waits for it: the voice sender plays key 4 out (its default
  // 100 ms) and then key 11 (800 units), with a sequence number for each
  // packet, one timestamp per event and the marker on each first.
  ASSERT_TRUE((Call<bool>("SendDtmf", uint8_t{11}, true, uint16_t{800})));
  struct Expected {
    const char* payload;
    bool marker;
    bool first_event;
  } expected[] = {
      {"\x04\x0A\x01\x90", false, true},  {"\x04\x8A\x03\x20", false, true},
      {"\x04\x8A\x03\x20", false, true},  {"\x04\x8A\x03\x20", false, true},
      {"\x0B\x0A\x00\xA0", true, false},  {"\x0B\x0A\x01\x90", false, false},
      {"\x0B\x8A\x03\x20", false, false}, {"\x0B\x8A\x03\x20", false, false},
      {"\x0B\x8A\x03\x20", false, false},
  };
  const auto sequence = [](const std::string& p) {
    return static_cast<uint16_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3]));
  };
  std::string second_timestamp;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const std::string packet = peer.Receive();
    ASSERT_EQ(packet.size(), 16u) << i;
    EXPECT_EQ(packet.substr(12), std::string(expected[i].payload, 4)) << i;
    EXPECT_EQ((static_cast<uint8_t>(packet[1]) & 0x80) != 0, expected[i].marker) << i;
    EXPECT_EQ(sequence(packet), static_cast<uint16_t>(sequence(start) + 1 + i));
    if (expected[i].first_event) {
      EXPECT_EQ(packet.substr(4, 4), start.substr(4, 4)) << "one timestamp per event, " << i;
    } else {
      if (second_timestamp.empty()) second_timestamp = packet.substr(4, 4);
      EXPECT_EQ(packet.substr(4, 4), second_timestamp) << "one timestamp per event, " << i;
    }
  }
  EXPECT_NE(second_timestamp, start.substr(4, 4)) << "two events, two timestamps";
}

TEST_F(RtpDbusTest, VolumesMutesLatenciesAndCodecs) {
  rtp_server::RTPServer& engine = *server->RTPServer;
  struct Volume {
    int16_t set;
    int16_t get;
    const char* logged;
  };
  const Volume volumes[] = {
      {29, 28, "0.29"}, {33, 33, "0.33"},         {-50, 50, "0.5"},
      {57, 56, "0.57"}, {32767, 32767, "327.67"}, {100, 100, "1"},
  };
  for (const char* which : {"Playback", "Record"}) {
    const std::string set = std::string("Set") + which + "Volume";
    const std::string get = std::string("Get") + which + "Volume";
    for (const Volume& v : volumes) {
      EXPECT_TRUE(Call<bool>(set.c_str(), v.set));
      EXPECT_EQ(Call<int16_t>(get.c_str()), v.get) << set << " " << v.set;
      EXPECT_EQ(log->Count("INFO [RtpServerDbus-4] " + set + " - value: " + v.logged), 1u) << v.logged;
    }
  }
  EXPECT_DOUBLE_EQ(engine.PlaybackVolume, 1.0);

  for (const char* method : {"MutePlayback", "MuteRecord"}) EXPECT_TRUE(Call<bool>(method));
  EXPECT_TRUE(engine.PlaybackMuted);
  EXPECT_TRUE(engine.RecordMuted);
  EXPECT_TRUE(Call<bool>("UnmutePlayback"));
  EXPECT_FALSE(engine.PlaybackMuted);
  EXPECT_TRUE(engine.RecordMuted);
  EXPECT_TRUE(Call<bool>("UnmuteRecord"));
  EXPECT_FALSE(engine.RecordMuted);

  EXPECT_TRUE(Call<bool>("SetPlaybackLatency", 0.5));
  EXPECT_TRUE(Call<bool>("SetRecordLatency", 0.125));
  EXPECT_EQ(engine.PlaybackLatency, 0.5);
  EXPECT_EQ(engine.RecordLatency, 0.125);
  EXPECT_EQ(log->Count("INFO [RtpServerDbus-4] SetPlaybackLatency - value: 0.5"), 1u);
  EXPECT_EQ(log->Count("INFO [RtpServerDbus-4] SetRecordLatency - value: 0.125"), 1u);

  EXPECT_TRUE(Call<bool>("SetCodecs", std::vector<uint8_t>{0, 8}));
  EXPECT_EQ(engine.GetCodecs(), (std::vector<uint8_t>{0, 8}));
  EXPECT_EQ(log->Count("INFO [RtpServerDbus-4] SetCodecs - codecs: [0 8]"), 1u);
  EXPECT_TRUE(Call<bool>("SetCodecs", std::vector<uint8_t>{}));
  k2v::testing::TempDir dir;
  const std::string ring = dir / "ring.raw";
  std::ofstream(ring, std::ios::binary) << std::string(1600, '\x01');
  EXPECT_TRUE(Call<bool>("SetRingbackFile", ring));
  EXPECT_EQ(server->RTPServer->GetRingbackFileName(), ring);
  EXPECT_TRUE(log->Has("INFO [RtpServerDbus-4] SetRingbackFile - file name: " + ring));
  EXPECT_TRUE(engine.GetCodecs().empty());
  EXPECT_EQ(log->Count("INFO [RtpServerDbus-4] SetCodecs - codecs: []"), 1u);

  // Sizes 0 and 0 keep both queues.
  auto playback = engine.PlaybackChannel();
  auto record = engine.RecordChannel();
  EXPECT_TRUE((Call<bool>("Setup", std::string("127.0.0.1"), uint16_t{5004}, std::string(""), 0u, 0u)));
  EXPECT_EQ(engine.PlaybackChannel(), playback);
  EXPECT_EQ(engine.RecordChannel(), record);
  EXPECT_TRUE((Call<bool>("Setup", std::string("127.0.0.1"), uint16_t{5004}, std::string(""), 320u, 640u)));
  EXPECT_EQ(engine.PlaybackChannel()->Capacity(), 320u);
  EXPECT_EQ(engine.RecordChannel()->Capacity(), 640u);
}

// Values that cannot be stored as asked are refused with an error, and the
// setting stays as it was: a latency that is no number of seconds the
// streams take (NaN, infinities, below 0, above 10), and the one volume
// whose magnitude has no 16-bit counterpart.
TEST_F(RtpDbusTest, OutOfRangeVolumesAndLatenciesAreRefusedAndChangeNothing) {
  rtp_server::RTPServer& engine = *server->RTPServer;
  ASSERT_TRUE(Call<bool>("SetPlaybackVolume", int16_t{40}));
  ASSERT_TRUE(Call<bool>("SetRecordVolume", int16_t{60}));
  ASSERT_TRUE(Call<bool>("SetPlaybackLatency", 0.05));
  ASSERT_TRUE(Call<bool>("SetRecordLatency", 0.08));
  auto refusal = [&](const char* method, auto value) {
    try {
      Call<bool>(method, value);
    } catch (const sdbus::Error& error) {
      return error.getName() + ": " + error.getMessage();
    }
    return std::string("accepted");
  };
  const std::string refused = "com.velmora.k2v.Error.ValueError: Value out of range";
  for (const char* method : {"SetPlaybackVolume", "SetRecordVolume"}) {
    EXPECT_EQ(refusal(method, std::numeric_limits<int16_t>::min()), refused) << method;
    EXPECT_TRUE(log->Has(std::string("ERROR [RtpServerDbus-4] ") + method + " - volume refused: -32768"));
  }
  const double latencies[] = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              -1,
                              -0.001,
                              10.001,
                              std::numeric_limits<double>::max()};
  for (const char* method : {"SetPlaybackLatency", "SetRecordLatency"}) {
    for (double latency : latencies) EXPECT_EQ(refusal(method, latency), refused) << method << " " << latency;
  }
  EXPECT_EQ(Call<int16_t>("GetPlaybackVolume"), 40);
  EXPECT_EQ(Call<int16_t>("GetRecordVolume"), 60);
  EXPECT_EQ(engine.PlaybackLatency, 0.05);
  EXPECT_EQ(engine.RecordLatency, 0.08);
  // Both ends of the range are taken: 0 leaves the buffer to the sound server.
  EXPECT_TRUE(Call<bool>("SetPlaybackLatency", 0.0));
  EXPECT_TRUE(Call<bool>("SetRecordLatency", 10.0));
  EXPECT_EQ(engine.PlaybackLatency, 0.0);
  EXPECT_EQ(engine.RecordLatency, 10.0);
}

// Queue sizes from the bus are bounded: four billion samples get a false
// reply at once instead of a daemon that allocates until it is killed.
TEST_F(RtpDbusTest, SetupRefusesUnboundedQueueSizes) {
  rtp_server::RTPServer& engine = *server->RTPServer;
  auto playback = engine.PlaybackChannel();
  auto record = engine.RecordChannel();
  // 4294967295 is the largest value a "u" argument can carry.
  EXPECT_FALSE((Call<bool>("Setup", std::string("127.0.0.1"), uint16_t{5070}, std::string("127.0.0.1"),
                           4294967295u, 4294967295u)));
  EXPECT_TRUE(
      log->Has("INFO [RtpServerDbus-4] Setup - bind: 127.0.0.1:5070, local: 127.0.0.1, "
               "audio buffers in: 4294967295, out: 4294967295"));
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] Setup - audio buffer size out of range - in: 4294967295, "
                       "out: 4294967295, largest: 80000"),
            1u);
  // One above the limit, with the other size at 0, which is valid: a single bad size refuses the
  // whole call.
  EXPECT_FALSE((Call<bool>("Setup", std::string("127.0.0.1"), uint16_t{5070}, std::string(""), 80001u, 0u)));
  EXPECT_EQ(engine.PlaybackChannel(), playback);
  EXPECT_EQ(engine.RecordChannel(), record);
  // A refused Setup leaves no trace, not even the port 5070 that came with it.
  EXPECT_EQ(engine.RTPPort(), 0);
  // The largest size is taken, and the daemon answers as before.
  EXPECT_TRUE((Call<bool>("Setup", std::string("127.0.0.1"), uint16_t{5070}, std::string(""), 80000u, 0u)));
  EXPECT_EQ(engine.PlaybackChannel()->Capacity(), 80000u);
  EXPECT_EQ(engine.RecordChannel(), record);
}

// Recording is off after start; the setting is stored as given and read
// back with the files being written (none without a call). A template that
// could break a log line or a path is refused.
TEST_F(RtpDbusTest, RecordingIsSetAndReadBack) {
  auto get = [&] {
    std::tuple<bool, std::string, uint8_t, std::string, std::string> values;
    proxy->callMethod("GetRecording")
        .onInterface(kRtpInterface)
        .storeResultsTo(std::get<0>(values), std::get<1>(values), std::get<2>(values), std::get<3>(values),
                        std::get<4>(values));
    return values;
  };
  EXPECT_EQ(get(), std::make_tuple(false, std::string(), uint8_t{2}, std::string(), std::string()));
  k2v::testing::TempDir dir;
  const std::string file_template = dir / "{DATE}-{LEG}";
  EXPECT_TRUE((Call<bool>("SetRecording", true, file_template, uint8_t{0})));
  EXPECT_EQ(get(), std::make_tuple(true, file_template, uint8_t{0}, std::string(), std::string()));
  EXPECT_FALSE((Call<bool>("SetRecording", true, std::string("/tmp/\x1b[2J\x07{LEG}"), uint8_t{2})));
  EXPECT_FALSE((Call<bool>("SetRecording", true, dir / "rec\t{LEG}", uint8_t{2})));
  EXPECT_EQ(std::get<1>(get()), file_template);
  EXPECT_EQ(log->Count("SetRecording - template refused, it holds a control character"), 2u);

  // Recording without a template would write "_rx.wav" into the daemon's
  // working directory: an error reply, the setting left as it was.
  try {
    Call<bool>("SetRecording", true, std::string(), uint8_t{2});
    ADD_FAILURE() << "an empty template was accepted";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "com.velmora.k2v.Error.TemplateError");
    EXPECT_EQ(e.getMessage(), "No recording template specified");
  }
  EXPECT_EQ(get(), std::make_tuple(true, file_template, uint8_t{0}, std::string(), std::string()));
  // Off needs no template.
  EXPECT_TRUE((Call<bool>("SetRecording", false, std::string(), uint8_t{2})));
  EXPECT_EQ(get(), std::make_tuple(false, std::string(), uint8_t{2}, std::string(), std::string()));
}

TEST_F(RtpDbusTest, IntrospectionListsTheMediaMethodsWithTheirWireTypes) {
  std::string xml;
  proxy->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(xml);
  // Each method with the types of its inputs run together in order, so "sqsuu" is string, uint16,
  // string, uint32, uint32. Clients encode their arguments by these types, so a change here breaks
  // them.
  const std::pair<const char*, const char*> methods[] = {
      {"Setup", "sqsuu"},          {"MutePlayback", ""},       {"UnmutePlayback", ""},
      {"MuteRecord", ""},          {"UnmuteRecord", ""},       {"GetPlaybackVolume", ""},
      {"GetRecordVolume", ""},     {"SetPlaybackVolume", "n"}, {"SetRecordVolume", "n"},
      {"SetPlaybackLatency", "d"}, {"SetRecordLatency", "d"},  {"SendDtmf", "ybq"},
      {"SetCodecs", "ay"},         {"StartPlayback", ""},      {"StopPlayback", ""},
      {"GetAudioCards", ""},       {"GetAudioSources", ""},    {"GetAudioSinks", ""},
      {"SetAudioSource", "s"},     {"SetAudioSink", "s"},      {"GetSourcePort", "s"},
      {"SetSourcePort", "ss"},     {"GetSinkPort", "s"},       {"SetSinkPort", "ss"},
      {"GetAudioProfile", "s"},    {"SetAudioProfile", "ss"},  {"SetRingbackFile", "s"},
      {"SetRecording", "bsy"},     {"GetRecording", ""},
  };
  for (const auto& [name, inputs] : methods) {
    std::smatch match;
    // `[\s\S]` also matches line breaks, which `.` does not. The lazy `*?` stops at the first
    // closing tag; a greedy match would run on into the methods that follow.
    ASSERT_TRUE(std::regex_search(
        xml, match, std::regex(std::string("<method name=\"") + name + "\">([\\s\\S]*?)</method>")))
        << name;
    // A named copy, since the regex iterator keeps pointing into the string it searches; the same
    // goes for the regex `in`.
    std::string section = match[1];
    std::string types;
    // Relies on the attributes coming in the order type, name, direction. `[^"]+` cannot cross a
    // quote, so an output argument is not taken for an input.
    std::regex in("<arg type=\"([^\"]+)\" name=\"[^\"]+\" direction=\"in\"/>");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), in); it != std::sregex_iterator();
         ++it)
      types += (*it)[1];
    EXPECT_EQ(types, inputs) << name;
    EXPECT_TRUE(std::regex_search(section, std::regex("direction=\"out\"/>"))) << name;
  }
  // The records of GetAudioCards and of the sink and source lists, the same shapes as `Card` and
  // `Service` in the device test below.
  for (const char* record : {"a(usssa(ssuu))", "a(uss)"}) {
    EXPECT_NE(xml.find(std::string("type=\"") + record + "\""), std::string::npos) << record;
  }
}

// The device methods against a real PulseAudio with two null sinks and a
// null source (no cards, no ports: a machine without a sound card).
TEST_F(RtpDbusTest, DeviceMethodsListAndSelectOnARealSoundServer) {
  std::string error;
  auto pulse = k2v::testing::PulseServer::Start(
      {.modules = {"module-null-sink sink_name=k2v_sink rate=8000 channels=1 "
                   "sink_properties=device.description=Main",
                   "module-null-sink sink_name=k2v_other rate=8000 channels=1 "
                   "sink_properties=device.description=Other",
                   "module-null-source source_name=k2v_mic rate=8000 channels=1 description=Mic"}},
      &error);
  ASSERT_TRUE(pulse) << error;
  // Has to come before the first device call, so that the engine finds this sound server.
  pulse->Export();
  using Service = sdbus::Struct<uint32_t, std::string, std::string>;
  // Joins the two names of each entry, as in "k2v_sink/Main", and drops the number in front, which
  // the sound server assigns.
  auto names = [](const std::vector<Service>& services) {
    std::vector<std::string> out;
    for (const auto& service : services) out.push_back(std::get<1>(service) + "/" + std::get<2>(service));
    return out;
  };
  const auto sinks = names(Call<std::vector<Service>>("GetAudioSinks"));
  EXPECT_EQ(sinks, (std::vector<std::string>{"k2v_sink/Main", "k2v_other/Other"}));
  const auto sources = names(Call<std::vector<Service>>("GetAudioSources"));
  EXPECT_NE(std::find(sources.begin(), sources.end(), "k2v_mic/Mic"), sources.end());
  EXPECT_EQ(sources.size(), 3u);  // the mic and the two monitors

  using Selection = std::tuple<bool, std::string, std::string>;
  // For the setters that reply with a flag and two strings. Every argument is turned into a
  // std::string, giving the signature "s" or "ss".
  auto select = [&](const char* method, auto... arguments) {
    Selection out;
    proxy->callMethod(method)
        .onInterface(kRtpInterface)
        .withArguments(std::string(arguments)...)
        .storeResultsTo(std::get<0>(out), std::get<1>(out), std::get<2>(out));
    return out;
  };
  EXPECT_EQ(select("SetAudioSink", "k2v_other"), Selection(true, "k2v_other", ""));
  // An unknown name is an ordinary reply of false with empty strings, not a D-Bus error.
  EXPECT_EQ(select("SetAudioSink", "nowhere"), Selection(false, "", ""));
  EXPECT_EQ(select("SetAudioSource", "k2v_mic"), Selection(true, "k2v_mic", ""));
  // A null sink has no ports: the server refuses, the sink is still named.
  EXPECT_EQ(select("SetSinkPort", "k2v_sink", "speaker"), Selection(false, "k2v_sink", ""));
  // The text stops at the colon because the sound server's own reason follows.
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetSinkPort error setting sink: "));
  EXPECT_EQ(select("SetAudioProfile", "no-card", "voice"), Selection(false, "", ""));
  std::string card, profile;
  proxy->callMethod("GetAudioProfile")
      .onInterface(kRtpInterface)
      .withArguments(std::string("no-card"))
      .storeResultsTo(card, profile);
  // The joined text is empty only if both strings are.
  EXPECT_EQ(card + profile, "");
  using Card = sdbus::Struct<uint32_t, std::string, std::string, std::string,
                             std::vector<sdbus::Struct<std::string, std::string, uint32_t, uint32_t>>>;
  EXPECT_TRUE(Call<std::vector<Card>>("GetAudioCards").empty());
  EXPECT_TRUE(Call<bool>("StartPlayback"));
  EXPECT_TRUE(server->RTPServer->PlaybackActive);
  EXPECT_TRUE(Call<bool>("StopPlayback"));
  EXPECT_FALSE(server->RTPServer->PlaybackActive);

  // Without a reachable server the lists are empty, not errors.
  pulse.reset();
  // The card list was empty before too, so it is the sinks, listed earlier and now gone, and the
  // log line that show the lost server.
  EXPECT_TRUE(Call<std::vector<Card>>("GetAudioCards").empty());
  EXPECT_TRUE(Call<std::vector<Service>>("GetAudioSinks").empty());
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] GetAudioCards audio client: "));
}

}  // namespace
}  // namespace k2v::sip_server
