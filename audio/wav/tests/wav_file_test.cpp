// WAV call recordings on a real file system: the header is read back byte by
// byte at its offsets, the sizes are checked after every kind of close, the
// 32-bit size limit is reached through a lowered limit, and sox and ffmpeg
// must accept what is written, since they are what a user plays it with.
#include "audio/wav/wav_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace k2v::audio::wav {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t U16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }

uint32_t U32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at)) | static_cast<uint32_t>(b.at(at + 1)) << 8 |
         static_cast<uint32_t>(b.at(at + 2)) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}

std::string Id(const Bytes& b, size_t at) { return std::string(b.begin() + at, b.begin() + at + 4); }

// G.711 encoders of 16-bit linear samples, so that the readers' decoded audio
// can be compared with the tone that went in: a byte order or law mix-up in
// the header would show as a different frequency.
int Segment(int value, const int (&ends)[8]) {
  for (int i = 0; i < 8; ++i) {
    if (value <= ends[i]) return i;
  }
  return 8;
}

uint8_t LinearToALaw(int16_t sample) {
  static constexpr int kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
  int value = sample >> 3;
  int mask = 0xD5;
  if (value < 0) {
    mask = 0x55;
    value = -value - 1;
  }
  const int segment = Segment(value, kEnds);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  const int mantissa = (segment < 2 ? value >> 1 : value >> segment) & 0x0F;
  return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

uint8_t LinearToMuLaw(int16_t sample) {
  static constexpr int kEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
  int value = sample >> 2;
  int mask = 0xFF;
  if (value < 0) {
    mask = 0x7F;
    value = -value;
  }
  value = std::min(value, 8159) + (0x84 >> 2);
  const int segment = Segment(value, kEnds);
  if (segment >= 8) return static_cast<uint8_t>(0x7F ^ mask);
  return static_cast<uint8_t>(((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask);
}

// `count` samples of a 1 kHz tone at 8000 Hz through `encode`.
Bytes Tone(size_t count, uint8_t (*encode)(int16_t)) {
  Bytes out(count);
  for (size_t n = 0; n < count; ++n) {
    out[n] = encode(static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * n / 8000.0)));
  }
  return out;
}

struct Output {
  int status = -1;  // the exit status, or -1 when the command did not exit
  std::string text;
};

// Runs `command` through the shell and returns its standard output (and
// standard error too when the command redirects it).
Output RunCommand(const std::string& command) {
  Output out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.text.append(chunk, n);
  const int status = pclose(pipe);
  if (status != -1 && WIFEXITED(status)) out.status = WEXITSTATUS(status);
  return out;
}

// The readers are installed by scripts/setup.sh, so a missing one is a broken
// test machine, reported as a failure rather than hidden as a skip.
bool HaveTool(const std::string& name) {
  const Output found = RunCommand("command -v " + name + " >/dev/null 2>&1");
  if (found.status != 0) {
    ADD_FAILURE() << name << " is not installed; scripts/setup.sh installs sox, libsox-fmt-all and ffmpeg";
    return false;
  }
  return true;
}

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

class WavFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "k2v-wav-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes `data` to a new file of format `code` in a few pieces, so that the
  // data size is the sum of the writes, and closes it. A file of that name
  // from an earlier case goes first (recordings are only new files).
  std::filesystem::path WriteRecording(const std::string& name, uint16_t code, const Bytes& data) {
    const std::filesystem::path path = dir / name;
    std::filesystem::remove(path);
    WAVFile file;
    file.SetTypeChannels(code, 1);
    EXPECT_TRUE(file.OpenWrite(path));
    for (size_t at = 0; at < data.size(); at += 500) {
      const size_t size = std::min<size_t>(500, data.size() - at);
      const FileResult written = file.Write(std::span(data).subspan(at, size));
      EXPECT_EQ(written.count, size);
      EXPECT_FALSE(written.error);
    }
    EXPECT_EQ(file.DataLength(), data.size());
    EXPECT_FALSE(file.Close());
    return path;
  }

  std::filesystem::path dir;
};

// Checks a closed A-law file of 44-byte header holding `data_size` bytes.
void ExpectALawSizes(const Bytes& file, uint32_t data_size) {
  const uint32_t pad = data_size & 1;
  ASSERT_EQ(file.size(), 44 + data_size + pad);
  EXPECT_EQ(U32(file, 4), 36 + data_size + pad);  // RIFF size
  EXPECT_EQ(Id(file, 36), "data");
  EXPECT_EQ(U32(file, 40), data_size);
  if (pad) {
    EXPECT_EQ(file.back(), 0);
  }
}

TEST_F(WavFileTest, HeaderFieldsAndSizesAtTheirOffsets) {
  struct Case {
    uint16_t code;
    uint32_t data_size;
    uint32_t header_size;
    uint32_t format_size;
    uint16_t block_align;
    uint32_t average_bytes;
    uint16_t bits;
  };
  const Case cases[] = {
      {kFormatALaw, 1600, 44, 16, 1, 8000, 8},
      {kFormatMuLaw, 1600, 44, 16, 1, 8000, 8},
      {kFormatGsm610, 650, 60, 20, 65, 1625, 0},
      // An odd data chunk is followed by a zero pad byte, counted in the
      // RIFF size but not in the data size.
      {kFormatALaw, 161, 44, 16, 1, 8000, 8},
      {kFormatGsm610, 65 * 3 + 1, 60, 20, 65, 1625, 0},  // a part block counts no samples
      // A recording that never received audio is still a valid file.
      {kFormatALaw, 0, 44, 16, 1, 8000, 8},
      {kFormatGsm610, 0, 60, 20, 65, 1625, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", " << c.data_size << " data bytes");
    const Bytes data(c.data_size, 0xD5);  // not 0, so that the pad byte shows
    const Bytes file = ReadFile(WriteRecording("out.wav", c.code, data));
    const uint32_t pad = c.data_size & 1;
    ASSERT_EQ(file.size(), c.header_size + c.data_size + pad);

    EXPECT_EQ(Id(file, 0), "RIFF");
    EXPECT_EQ(U32(file, 4), c.header_size - 8 + c.data_size + pad);
    EXPECT_EQ(Id(file, 8), "WAVE");
    EXPECT_EQ(Id(file, 12), "fmt ");
    EXPECT_EQ(U32(file, 16), c.format_size);
    EXPECT_EQ(U16(file, 20), c.code);
    EXPECT_EQ(U16(file, 22), 1);     // channels
    EXPECT_EQ(U32(file, 24), 8000);  // sample rate
    EXPECT_EQ(U32(file, 28), c.average_bytes);
    EXPECT_EQ(U16(file, 32), c.block_align);
    EXPECT_EQ(U16(file, 34), c.bits);
    if (c.code == kFormatGsm610) {
      EXPECT_EQ(U16(file, 36), 2);    // extra bytes that follow
      EXPECT_EQ(U16(file, 38), 320);  // samples per block
      EXPECT_EQ(Id(file, 40), "fact");
      EXPECT_EQ(U32(file, 44), 4);
      EXPECT_EQ(U32(file, 48), c.data_size / 65 * 320);  // samples, which ffmpeg takes as the length
    }
    EXPECT_EQ(Id(file, c.header_size - 8), "data");
    EXPECT_EQ(U32(file, c.header_size - 4), c.data_size);
    EXPECT_EQ(Bytes(file.begin() + c.header_size, file.begin() + c.header_size + c.data_size), data);
    if (pad) {
      EXPECT_EQ(file.back(), 0);
    }
  }
}

TEST_F(WavFileTest, FileIsValidAfterEveryWayOfClosing) {
  const std::filesystem::path first = dir / "first.wav";
  const std::filesystem::path second = dir / "second.wav";
  {
    WAVFile file;
    file.SetTypeChannels(kFormatALaw, 1);
    ASSERT_TRUE(file.OpenWrite(first));
    // While open the header is there with its sizes still 0.
    const Bytes open = ReadFile(first);
    ASSERT_EQ(open.size(), 44u);
    EXPECT_EQ(U32(open, 4), 0u);
    EXPECT_EQ(U32(open, 40), 0u);
    ASSERT_EQ(file.Write(Bytes(11, 0x2A)).count, 11u);

    // Opening another file closes the first with its sizes.
    ASSERT_TRUE(file.OpenWrite(second));
    EXPECT_EQ(file.Index(), 2);
    EXPECT_EQ(file.DataLength(), 0u);
    ExpectALawSizes(ReadFile(first), 11);
    ASSERT_EQ(file.Write(Bytes(7, 0x2A)).count, 7u);
    // Dropped while open: the destructor closes it.
  }
  ExpectALawSizes(ReadFile(second), 7);

  // A file closed without data still states its (zero) sizes.
  const std::filesystem::path third = dir / "third.wav";
  WAVFile file;
  file.SetTypeChannels(kFormatALaw, 1);
  ASSERT_TRUE(file.OpenWrite(third));
  EXPECT_EQ(file.Index(), 1);
  EXPECT_EQ(std::filesystem::file_size(third), 44u);
  EXPECT_FALSE(file.Close());
  ExpectALawSizes(ReadFile(third), 0);
  // A second close is an error and leaves the file as it was.
  EXPECT_EQ(file.Close(), std::make_error_code(std::errc::invalid_argument));
  ExpectALawSizes(ReadFile(third), 0);
}

// A recording is only ever a new file: whatever holds the name already, a
// file or a link (to a file, to nothing), is left exactly as it was and no
// file appears where a link points.
TEST_F(WavFileTest, TakenNameIsRefusedAndLeftAsItWas) {
  const Bytes victim_bytes = {'k', 'e', 'e', 'p', '\n'};
  const std::filesystem::path victim = dir / "victim.txt";
  std::ofstream(victim, std::ios::binary)
      .write(reinterpret_cast<const char*>(victim_bytes.data()),
             static_cast<std::streamsize>(victim_bytes.size()));
  const std::filesystem::path file_taken = dir / "file.wav";
  std::filesystem::copy_file(victim, file_taken);
  const std::filesystem::path link_to_file = dir / "link.wav";
  std::filesystem::create_symlink(victim, link_to_file);
  const std::filesystem::path nowhere = dir / "nowhere.wav";
  const std::filesystem::path link_to_nothing = dir / "dangling.wav";
  std::filesystem::create_symlink(nowhere, link_to_nothing);
  const std::filesystem::path directory = dir / "directory.wav";
  std::filesystem::create_directory(directory);

  for (const std::filesystem::path& taken : {file_taken, link_to_file, link_to_nothing, directory}) {
    SCOPED_TRACE(taken.filename().string());
    WAVFile file;
    file.SetTypeChannels(kFormatALaw, 1);
    errno = 0;
    EXPECT_FALSE(file.OpenWrite(taken));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.Index(), 0);
    EXPECT_TRUE(file.Write(Bytes(160, 0x55)).error);
  }
  EXPECT_EQ(ReadFile(victim), victim_bytes);
  EXPECT_EQ(ReadFile(file_taken), victim_bytes);
  EXPECT_TRUE(std::filesystem::is_symlink(link_to_file));
  EXPECT_TRUE(std::filesystem::is_symlink(link_to_nothing));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
  EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// A file that is never closed (the process killed mid-call) states the data
// it holds to within a second of audio: the sizes follow the data while it
// is written. Read here while the file is still open, as a crash leaves it.
TEST_F(WavFileTest, SizesFollowTheDataWhileTheFileIsOpen) {
  const bool have_soxi = HaveTool("soxi");
  const struct {
    uint16_t code;
    size_t piece;        // bytes per write, as the packets come
    size_t pieces;       // 1.5 to 2.5 s of audio
    uint32_t header;     // header bytes
    uint32_t stated;     // data bytes the header states: the whole seconds
    const char* length;  // what soxi reads
  } cases[] = {
      {kFormatALaw, 160, 125, 44, 16000, "2.000000\n"},
      // Odd data, stated with a pad byte that the next write covers.
      {kFormatMuLaw, 33, 364, 44, 8019, "1.002375\n"},
      {kFormatGsm610, 65, 63, 60, 3250, "2.000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", writes of " << c.piece);
    const std::filesystem::path path = dir / ("open-" + std::to_string(c.code) + ".wav");
    WAVFile file;
    file.SetTypeChannels(c.code, 1);
    ASSERT_TRUE(file.OpenWrite(path));
    for (size_t i = 0; i < c.pieces; ++i) ASSERT_EQ(file.Write(Bytes(c.piece, 0xD5)).count, c.piece);

    const Bytes bytes = ReadFile(path);
    ASSERT_GE(bytes.size(), c.header + c.stated);
    EXPECT_EQ(bytes.size(), c.header + c.piece * c.pieces);
    EXPECT_EQ(U32(bytes, c.header - 4), c.stated);                       // data size
    EXPECT_EQ(U32(bytes, 4), c.header - 8 + c.stated + (c.stated & 1));  // RIFF size
    EXPECT_LT(file.DataLength() - U32(bytes, c.header - 4), file.FormatChunk.AverageBytesSec);
    if (c.code == kFormatGsm610) {
      EXPECT_EQ(U32(bytes, 48), c.stated / 65 * 320);
    }
    if (have_soxi) {
      const Output duration = RunCommand("soxi -D " + Quoted(path) + " 2>&1");
      EXPECT_EQ(duration.status, 0) << duration.text;
      EXPECT_EQ(duration.text, c.length);
    }
    // Closing states all of it; the data are all there, the early pad byte
    // overwritten by what followed.
    EXPECT_FALSE(file.Close());
    const Bytes closed = ReadFile(path);
    const uint32_t all = static_cast<uint32_t>(c.piece * c.pieces);
    EXPECT_EQ(closed.size(), c.header + all + (all & 1));
    EXPECT_EQ(U32(closed, c.header - 4), all);
    EXPECT_EQ(Bytes(closed.begin() + c.header, closed.begin() + c.header + all), Bytes(all, 0xD5));
  }
}

TEST_F(WavFileTest, WriteThatWouldPassTheSizeLimitIsRefusedWhole) {
  // An odd limit too, where the pad byte after the last write must still fit.
  for (const uint32_t limit : {100u, 101u}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    const std::filesystem::path path = dir / ("limit-" + std::to_string(limit) + ".wav");
    WAVFile file;
    file.SetTypeChannels(kFormatALaw, 1);
    file.SetDataLimit(limit);
    EXPECT_EQ(file.DataLimit(), limit);
    ASSERT_TRUE(file.OpenWrite(path));
    ASSERT_EQ(file.Write(Bytes(60, 0x11)).count, 60u);

    const FileResult over = file.Write(Bytes(limit - 60 + 1, 0x22));
    EXPECT_EQ(over.count, 0u);
    EXPECT_EQ(over.error, std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(file.DataLength(), 60u);
    EXPECT_TRUE(file.IsOpen());

    // Up to the limit exactly is accepted; one byte more is not.
    const FileResult rest = file.Write(Bytes(limit - 60, 0x33));
    EXPECT_EQ(rest.count, limit - 60);
    EXPECT_FALSE(rest.error);
    const FileResult one_more = file.Write(Bytes(1, 0x44));
    EXPECT_EQ(one_more.count, 0u);
    EXPECT_EQ(one_more.error, std::make_error_code(std::errc::file_too_large));

    EXPECT_FALSE(file.Close());
    const Bytes bytes = ReadFile(path);
    ASSERT_NO_FATAL_FAILURE(ExpectALawSizes(bytes, limit));
    // Only the accepted writes are in the file.
    Bytes expected(60, 0x11);
    expected.insert(expected.end(), limit - 60, 0x33);
    EXPECT_EQ(Bytes(bytes.begin() + 44, bytes.begin() + 44 + limit), expected);
  }
}

TEST_F(WavFileTest, DefaultLimitKeepsTheRiffSizeWithinThirtyTwoBits) {
  // The largest data size whose RIFF size (header - 8 + data + pad byte)
  // still fits 32 bits; a larger requested limit cannot raise it.
  const struct {
    uint16_t code;
    uint64_t header_size;
  } cases[] = {{kFormatALaw, 44}, {kFormatMuLaw, 44}, {kFormatGsm610, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    WAVFile file;
    file.SetTypeChannels(c.code, 1);
    const uint64_t most = UINT32_MAX - (c.header_size - 8) - 1;
    EXPECT_EQ(file.Buffer().size(), c.header_size);
    EXPECT_EQ(file.DataLimit(), most);
    file.SetDataLimit(uint64_t{1} << 40);
    EXPECT_EQ(file.DataLimit(), most);
  }
  // Switching from GSM to a G.711 code drops the extra words and the fact
  // chunk, and the limit follows the shorter header.
  WAVFile file;
  file.SetTypeChannels(kFormatGsm610, 1);
  file.SetTypeChannels(kFormatALaw, 1);
  EXPECT_EQ(file.Buffer().size(), 44u);
  EXPECT_EQ(file.DataLimit(), UINT32_MAX - 36u - 1);
}

TEST_F(WavFileTest, OnlyG711IsHandledAsCompression) {
  EXPECT_TRUE(WAVFile::HandleCompression(kFormatALaw));
  EXPECT_TRUE(WAVFile::HandleCompression(kFormatMuLaw));
  EXPECT_FALSE(WAVFile::HandleCompression(kFormatGsm610));
  EXPECT_FALSE(WAVFile::HandleCompression(1));  // linear PCM
}

TEST_F(WavFileTest, FailuresAreResultsAndLeaveTheFileClosed) {
  WAVFile file;
  file.SetTypeChannels(kFormatALaw, 1);
  EXPECT_EQ(file.Close(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(file.IsOpen());

  const FileResult unopened = file.Write(Bytes{1, 2});
  EXPECT_EQ(unopened.count, 0u);
  EXPECT_TRUE(unopened.error);

  EXPECT_FALSE(file.OpenWrite(dir / "no-such-dir" / "out.wav"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Index(), 0);

  // A failed open after a good one closes the good file (valid) and leaves
  // the object closed, not half open.
  const std::filesystem::path path = dir / "good.wav";
  const mode_t old_mask = umask(027);
  const bool opened = file.OpenWrite(path);
  umask(old_mask);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0640));
  ASSERT_EQ(file.Write(Bytes(3, 0x55)).count, 3u);
  EXPECT_FALSE(file.OpenWrite(dir / "no-such-dir" / "out.wav"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(file.Write(Bytes{1}).error);
  EXPECT_EQ(file.Close(), std::make_error_code(std::errc::invalid_argument));
  ExpectALawSizes(ReadFile(path), 3);
}

TEST_F(WavFileTest, SoxAndFfmpegReadTheRecordings) {
  const bool have_soxi = HaveTool("soxi");
  const bool have_sox = HaveTool("sox");
  const bool have_ffprobe = HaveTool("ffprobe");
  if (!have_soxi || !have_sox || !have_ffprobe) return;

  const struct {
    uint16_t code;
    Bytes data;
    const char* codec;
  } cases[] = {
      {kFormatALaw, Tone(16000, LinearToALaw), "pcm_alaw"},
      {kFormatMuLaw, Tone(16000, LinearToMuLaw), "pcm_mulaw"},
      // Any bytes of whole 65-byte blocks: the readers check the header.
      {kFormatGsm610, Bytes(1625 * 2, 0x5A), "gsm_ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    const std::string path = Quoted(WriteRecording("call.wav", c.code, c.data));

    const Output duration = RunCommand("soxi -D " + path);
    EXPECT_EQ(duration.status, 0);
    EXPECT_EQ(duration.text, "2.000000\n");
    const Output rate = RunCommand("soxi -r " + path);
    EXPECT_EQ(rate.status, 0);
    EXPECT_EQ(rate.text, "8000\n");
    const Output channels = RunCommand("soxi -c " + path);
    EXPECT_EQ(channels.status, 0);
    EXPECT_EQ(channels.text, "1\n");

    const Output probe = RunCommand(
        "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration "
        "-of default=nw=1 " +
        path);
    EXPECT_EQ(probe.status, 0);
    EXPECT_EQ(probe.text,
              std::string("codec_name=") + c.codec + "\nsample_rate=8000\nchannels=1\nduration=2.000000\n");

    if (c.code != kFormatGsm610) {
      // Decoded, the G.711 files carry the tone that was encoded (sox's
      // rough estimate lands near 974 Hz for a clean 1 kHz tone).
      const Output stat = RunCommand("sox " + path + " -n stat 2>&1");
      EXPECT_EQ(stat.status, 0) << stat.text;
      double frequency = 0;
      std::istringstream lines(stat.text);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Rough   frequency:", 0) == 0) frequency = std::stod(line.substr(18));
      }
      EXPECT_NEAR(frequency, 1000, 50) << stat.text;
    }
  }

  const std::string empty = Quoted(WriteRecording("empty.wav", kFormatALaw, {}));
  const Output duration = RunCommand("soxi -D " + empty + " 2>&1");
  EXPECT_EQ(duration.status, 0) << duration.text;
  EXPECT_EQ(duration.text, "0.000000\n");
}

}  // namespace
}  // namespace k2v::audio::wav
