// Call recording in the engine: file names from the template, both legs
// holding exactly the payload that crossed the wire, the file formats, and
// recordings that cannot be made. Real files in a temporary directory; the
// voice sender runs against the in-memory sound server and sends to a
// loopback socket.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <vector>

#include "rtp_server/rtp_server.h"
#include "rtp_server/testing/fake_sound.h"
#include "rtp_server/testing/media_peer.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::rtp_server {
namespace {

using namespace std::chrono_literals;
using testing::FakeSoundServer;
using testing::MediaPeer;
using testing::WaitUntil;
using Bytes = std::vector<uint8_t>;
using Leg = RTPServer::RecordingLeg;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// An RTP datagram: version 2, no CSRC words.
Bytes Datagram(uint8_t type, uint16_t sequence, const Bytes& payload) {
  Bytes out = {
      0x80, type, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence), 0, 0, 0, 0, 0, 0,
      0,    1};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Saved {
  std::string call_id, file;
  uint64_t bytes;
  bool operator==(const Saved&) const = default;
};

class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "k2v-rec-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    engine = RTPServer::New(2);
    engine->log = xlog::Xlog(log);
    engine->log.SetPrefix("[RTPServer-%d] ", 2);
    engine->sound_connect = sound.Connector();
    sound.sinks = {{.index = 0, .name = "speaker", .description = "Speaker"}};
    sound.sources = {{.index = 4, .name = "mic", .description = "Microphone"}};
    sound.default_sink = "speaker";
    sound.default_source = "mic";
    engine->local_time = [] {
      std::tm t{};
      t.tm_year = 2025 - 1900;
      t.tm_mon = 0;
      t.tm_mday = 31;
      t.tm_hour = 9;
      t.tm_min = 5;
      t.tm_sec = 7;
      return t;
    };
    engine->on_recording_saved = [this](const std::string& call_id, const std::string& file, uint64_t bytes) {
      std::lock_guard lock(saved_mutex);
      saved.push_back({call_id, file, bytes});
    };
    engine->SetCallIdentity({"3a7f:9/b+c", "bob", "1001", "bob"});
  }
  void TearDown() override {
    engine.reset();
    if (HasFailure()) {
      for (const auto& line : log->lines) std::cerr << line << "\n";
    }
    std::filesystem::remove_all(dir);
  }
  std::vector<Saved> SavedSoFar() {
    std::lock_guard lock(saved_mutex);
    return saved;
  }

  std::filesystem::path dir;
  std::shared_ptr<xlog::testing::CaptureWriter> log = std::make_shared<xlog::testing::CaptureWriter>();
  FakeSoundServer sound;
  std::unique_ptr<RTPServer> engine;
  std::mutex saved_mutex;
  std::vector<Saved> saved;
};

TEST_F(RecordingTest, FileNamesFromTheTemplate) {
  struct Case {
    std::string file_template;
    std::string from;
    std::string expected;
  } cases[] = {
      {"rec/", "1001", "rec/_rx"},
      {"{DATE}-{FROM}-{LEG}-{SEQUENCE}", "1001", "20250131-1001-rx-7"},
      {"{CALL_ID}", "1001", "3a7f9bc_rx"},
      {"{TIME}/{DESTINATION}{DESTINATION}.{TO}", "1001", "090507/bobbob.bob_rx"},
      {"{LEG}{LEG}", "1001", "rxrx"},
      {"{SEQUENCE}-{DATE}", "1001", "7-20250131_rx"},
      // What a caller puts in its name cannot leave the directory.
      {"rec/{FROM}/x", "..", "rec//x_rx"},
      {"rec/{FROM}", "../../etc/passwd", "rec/....etcpasswd_rx"},
      {"rec/{FROM}", "Ann Lee <x@y>", "rec/AnnLeexy_rx"},
      {"{UNKNOWN}", "1001", "{UNKNOWN}_rx"},
  };
  engine->audio_file_sequence = 7;
  for (const auto& c : cases) {
    engine->SetCallIdentity({"3a7f:9/b+c", "bob", c.from, "bob"});
    ASSERT_TRUE(engine->SetRecording(true, c.file_template, 2));
    EXPECT_EQ(engine->NewAudioFileName("rx"), c.expected) << c.file_template;
  }
}

// Both legs hold exactly the payloads that crossed the wire: the frames the
// voice sender sent, and the received packets of the call's codec (not the
// telephone events, not another codec).
TEST_F(RecordingTest, BothLegsHoldThePayloadAsItCrossedTheWire) {
  MediaPeer peer;
  engine->Setup("127.0.0.1", 0, "127.0.0.1", 0, 0);
  ASSERT_TRUE(engine->Open());
  engine->OpenRecordStream();
  engine->OpenPlaybackStream();
  engine->RemoteAddress = peer.address;
  engine->RemotePort = peer.port;
  engine->Codec = 8;
  engine->StartPlaybackStream();
  engine->StartRecordStream();
  ASSERT_TRUE(engine->StartAudioHandler());
  ASSERT_TRUE(engine->SetRecording(true, (dir / "{FROM}-{LEG}").string(), 2));
  engine->StartCallRecording();
  const std::string rx_name = (dir / "1001-rx.wav").string();
  const std::string tx_name = (dir / "1001-tx.wav").string();
  EXPECT_EQ(engine->RecordingFileNames(), std::make_pair(rx_name, tx_name));

  // Sent: three voice frames.
  std::vector<int16_t> ramp(480);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 60 - 14000);
  sound.streams.at(0)->deliver(ramp);
  Bytes sent;
  for (int i = 0; i < 3; ++i) {
    Bytes datagram = peer.Receive();
    ASSERT_EQ(datagram.size(), 172u);  // 12-byte header, no CSRC list
    sent.insert(sent.end(), datagram.begin() + 12, datagram.end());
  }
  // Received: four A-law packets of odd sizes, a telephone event and a
  // µ-law packet between them.
  // Straight into the receive path, past the socket.
  auto arrive = [&](const Bytes& datagram) {
    RTPPacket packet;
    ASSERT_TRUE(packet.Parse(datagram));
    packet.SourceAddress = peer.address;
    engine->HandlePacket(packet);
  };
  Bytes received;
  uint16_t sequence = 1;
  for (size_t size : {160u, 80u, 33u, 1u}) {
    Bytes payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(sequence * 31 + i);
    arrive(Datagram(8, sequence++, payload));
    received.insert(received.end(), payload.begin(), payload.end());
    if (size == 80) {
      arrive(Datagram(101, sequence++, {5, 0x8A, 0, 160}));
      arrive(Datagram(0, sequence++, Bytes(160, 0x11)));
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return engine->AudioFileWritten == sent.size() + received.size(); }, 5s));

  engine->StopCallRecording();
  EXPECT_EQ(engine->RecordingFileNames(), std::make_pair(std::string(), std::string()));
  EXPECT_EQ(SavedSoFar(), (std::vector<Saved>{{"3a7f:9/b+c", rx_name, received.size()},
                                              {"3a7f:9/b+c", tx_name, sent.size()}}));
  const Bytes rx = ReadFile(rx_name);
  const Bytes tx = ReadFile(tx_name);
  ASSERT_EQ(rx.size(), 44 + received.size() + (received.size() & 1));
  ASSERT_EQ(tx.size(), 44 + sent.size());
  EXPECT_EQ(Bytes(rx.begin() + 44, rx.begin() + 44 + static_cast<long>(received.size())), received);
  EXPECT_EQ(Bytes(tx.begin() + 44, tx.end()), sent);
  EXPECT_EQ(rx[20], 6);  // A-law
  EXPECT_TRUE(log->Has("ignoring payload: tone"));
  EXPECT_TRUE(log->Has("ignoring payload: ulaw"));

  // After the call nothing more is written.
  arrive(Datagram(8, sequence++, Bytes(160, 1)));
  EXPECT_EQ(ReadFile(rx_name), rx);
  engine->Stop();
}

// The file's format and extension follow the setting and the call's codec;
// a codec WAV cannot describe goes to a raw file. Both legs of a call share
// its sequence number.
TEST_F(RecordingTest, FormatAndExtensionPerSettingAndCodec) {
  struct Case {
    uint8_t format;
    uint8_t codec;
    std::string extension;
    uint8_t wav_code;  // 0: no WAV header
  } cases[] = {
      {2, 8, "wav", 6},  {2, 0, "wav", 7}, {2, 3, "wav", 49}, {0, 8, "alaw", 0},
      {1, 0, "ulaw", 0}, {0, 3, "gsm", 0}, {2, 10, "l16", 0},
  };
  uint64_t sequence = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(engine->SetRecording(true, (dir / "{SEQUENCE}").string(), c.format));
    engine->Codec = c.codec;
    engine->StartCallRecording();
    ++sequence;
    const std::string rx = (dir / (std::to_string(sequence) + "_rx." + c.extension)).string();
    const std::string tx = (dir / (std::to_string(sequence) + "_tx." + c.extension)).string();
    EXPECT_EQ(engine->RecordingFileNames(), std::make_pair(rx, tx)) << int(c.codec);
    engine->StopCallRecording();
    const Bytes file = ReadFile(rx);
    if (c.wav_code != 0) {
      ASSERT_GE(file.size(), 44u);
      EXPECT_EQ(file[20], c.wav_code);
    } else {
      EXPECT_TRUE(file.empty());
    }
  }
  EXPECT_EQ(SavedSoFar().size(), 2 * std::size(cases));
}

TEST_F(RecordingTest, RecordingsThatCannotBeMade) {
  // A template with a control character is refused and changes nothing.
  ASSERT_TRUE(engine->SetRecording(true, (dir / "{LEG}").string(), 2));
  EXPECT_FALSE(engine->SetRecording(true, "rec\n{LEG}", 2));
  EXPECT_TRUE(
      log->Has("ERROR [RTPServer-2] SetRecording - template refused, it holds a control character: "
               "rec\\n{LEG}"));
  EXPECT_EQ(engine->GetRecording().file_template, (dir / "{LEG}").string());

  // Recording on without a template would write "_rx.wav" and "_tx.wav"
  // into the working directory: refused. Off needs none.
  EXPECT_FALSE(engine->SetRecording(true, "", 2));
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] SetRecording - template refused, recording needs one"));
  EXPECT_EQ(engine->GetRecording().file_template, (dir / "{LEG}").string());
  EXPECT_TRUE(engine->GetRecording().enabled);
  ASSERT_TRUE(engine->SetRecording(false, "", 2));

  // Off: nothing is opened.
  ASSERT_TRUE(engine->SetRecording(false, (dir / "{LEG}").string(), 2));
  engine->StartCallRecording();
  EXPECT_EQ(engine->RecordingFileNames(), std::make_pair(std::string(), std::string()));
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  // A directory that does not exist: one line, nothing written, nothing
  // reported; the call itself goes on.
  ASSERT_TRUE(engine->SetRecording(true, (dir / "missing" / "{LEG}").string(), 2));
  engine->StartCallRecording();
  EXPECT_EQ(log->Count("cannot open"), 1u);
  EXPECT_TRUE(log->Has("ERROR [RTPServer-2] AudioFileOpen - audio recording [3a7f:9/b+c] => cannot open " +
                       (dir / "missing" / "rx.wav").string() + ": No such file or directory; " +
                       (dir / "missing" / "tx.wav").string() + ": No such file or directory"));
  EXPECT_EQ(engine->RecordingFileNames(), std::make_pair(std::string(), std::string()));
  RTPPacket packet;
  packet.Defaults();
  const Bytes payload(160, 0x55);
  packet.Payload = payload;
  engine->AudioFileWrite(Leg::kReceived, packet);
  engine->StopCallRecording();
  EXPECT_EQ(engine->AudioFileWritten, 0u);
  EXPECT_TRUE(SavedSoFar().empty());
}

// A recording never writes over what holds its name, nor through a link
// there: it takes the first free numbered name and says so. Whatever was
// there is left exactly as it was.
TEST_F(RecordingTest, TakenNamesAreLeftAloneAndTheRecordingNumbered) {
  const std::filesystem::path victim = dir / "victim.txt";
  std::ofstream(victim) << "keep\n";
  std::ofstream(dir / "1001-rx.wav") << "an earlier recording\n";
  std::filesystem::create_symlink(victim, dir / "1001-rx-1.wav");
  std::filesystem::create_symlink(dir / "planted.wav", dir / "1001-tx.wav");
  std::filesystem::create_symlink(victim, dir / "1001-rx.alaw");

  const struct {
    uint8_t format;
    std::string rx, tx;  // where each leg goes
    size_t numbered;     // legs whose name was taken
  } cases[] = {
      {2, "1001-rx-2.wav", "1001-tx-1.wav", 2},
      {0, "1001-rx-1.alaw", "1001-tx.alaw", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "format " << int(c.format));
    const size_t mark = log->lines.size();
    ASSERT_TRUE(engine->SetRecording(true, (dir / "{FROM}-{LEG}").string(), c.format));
    engine->StartCallRecording();
    EXPECT_EQ(engine->RecordingFileNames(), std::make_pair((dir / c.rx).string(), (dir / c.tx).string()));
    RTPPacket packet;
    packet.Defaults();
    const Bytes payload(160, 0x55);
    packet.Payload = payload;
    engine->AudioFileWrite(Leg::kReceived, packet);
    engine->AudioFileWrite(Leg::kSent, packet);
    engine->StopCallRecording();
    for (const std::string& name : {c.rx, c.tx}) {
      EXPECT_EQ(std::filesystem::file_size(dir / name), (c.format == 2 ? 44 : 0) + payload.size()) << name;
    }
    // One line for each leg whose name was taken.
    size_t numbered = 0;
    for (size_t i = mark; i < log->lines.size(); ++i) {
      numbered += log->lines[i].find(" is taken, recording to ") != std::string::npos;
    }
    EXPECT_EQ(numbered, c.numbered);
  }
  EXPECT_TRUE(log->Has("WARN [RTPServer-2] AudioFileOpen - audio recording [3a7f:9/b+c] => " +
                       (dir / "1001-rx.wav").string() + " is taken, recording to " +
                       (dir / "1001-rx-2.wav").string()));
  EXPECT_EQ(ReadFile(victim), (Bytes{'k', 'e', 'e', 'p', '\n'}));
  EXPECT_EQ(std::filesystem::file_size(dir / "1001-rx.wav"), 21u);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "1001-rx-1.wav"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "1001-tx.wav"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "planted.wav")));
}

// A directory that holds no more: the write that fails ends that leg's
// recording with one ERROR line, its file valid with what it kept, and the
// dialer told at once with those bytes; the other leg records on.
TEST_F(RecordingTest, FullDiskEndsTheLegWithWhatItKept) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  const std::filesystem::path small = dir / "small";
  std::filesystem::create_directory(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{small.string()};

  ASSERT_TRUE(engine->SetRecording(true, (small / "{LEG}").string(), 2));
  engine->StartCallRecording();
  const std::string rx = (small / "rx.wav").string();
  const std::string tx = (small / "tx.wav").string();
  RTPPacket packet;
  packet.Defaults();
  const Bytes payload(160, 0x55);
  packet.Payload = payload;
  engine->AudioFileWrite(Leg::kSent, packet);
  // Far more than the file system holds, until the leg has stopped.
  for (int i = 0; i < 1000 && SavedSoFar().empty(); ++i) engine->AudioFileWrite(Leg::kReceived, packet);
  const std::vector<Saved> stopped = SavedSoFar();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].call_id, "3a7f:9/b+c");
  EXPECT_EQ(stopped[0].file, rx);
  EXPECT_EQ(engine->RecordingFileNames(), std::make_pair(std::string(), tx));
  EXPECT_EQ(log->Count("ERROR"), 1u);
  EXPECT_EQ(log->Count("ERROR [RTPServer-2] AudioFileWrite - audio recording [3a7f:9/b+c] => " + rx +
                       ", writing failed: No space left on device, recording stopped after bytes: " +
                       std::to_string(stopped[0].bytes)),
            1u);
  EXPECT_TRUE(log->Has("AudioFileClose - audio recording [3a7f:9/b+c] => " + rx +
                       ", written: " + std::to_string(stopped[0].bytes) + " bytes"));

  // The file states exactly the bytes it holds and reported.
  const Bytes file = ReadFile(rx);
  ASSERT_GE(file.size(), 44u);
  EXPECT_GT(stopped[0].bytes, 0u);
  EXPECT_EQ(file.size(), 44 + stopped[0].bytes + (stopped[0].bytes & 1));
  const uint32_t data_size =
      file[40] | file[41] << 8 | file[42] << 16 | static_cast<uint32_t>(file[43]) << 24;
  EXPECT_EQ(data_size, stopped[0].bytes);

  // Nothing more goes to the stopped leg; the other is still recorded.
  engine->AudioFileWrite(Leg::kReceived, packet);
  EXPECT_EQ(ReadFile(rx), file);
  EXPECT_EQ(log->Count("ERROR"), 1u);
  engine->StopCallRecording();
  EXPECT_EQ(SavedSoFar(), (std::vector<Saved>{stopped[0], {"3a7f:9/b+c", tx, payload.size()}}));
}

}  // namespace
}  // namespace k2v::rtp_server
