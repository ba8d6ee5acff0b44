// Raw sample files on a real file system: what is written is read back as
// stored, opens and closes keep the flags straight, and failures are results.
#include "audio/raw/raw_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace k2v::audio::raw {
namespace {

using Bytes = std::vector<uint8_t>;

class RawFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "k2v-raw-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Bytes ReadAll(RAWFile& file) {
    Bytes out;
    uint8_t chunk[3];  // smaller than the file: reads continue where they stopped
    for (;;) {
      FileResult result = file.Read(chunk);
      EXPECT_FALSE(result.error);
      if (result.count == 0) return out;
      out.insert(out.end(), chunk, chunk + result.count);
    }
  }

  std::filesystem::path dir;
};

TEST_F(RawFileTest, WrittenBytesReadBackAsStoredAndLoopAfterReset) {
  const std::string path = dir / "out.raw";
  auto file = RAWFile::New();
  const mode_t old_mask = umask(027);
  ASSERT_TRUE(file->OpenWrite(path));
  umask(old_mask);
  EXPECT_EQ(file->Write(Bytes(100, 0x55)).count, 100u);
  EXPECT_FALSE(file->Close());

  // Opening the same name for writing again is refused: nothing is ever
  // written over.
  errno = 0;
  EXPECT_FALSE(file->OpenWrite(path));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(file->Index(), 1);
  EXPECT_EQ(std::filesystem::file_size(path), 100u);

  const std::string next = dir / "next.raw";
  ASSERT_TRUE(file->OpenWrite(next));
  EXPECT_TRUE(file->IsOpen());
  EXPECT_EQ(file->Index(), 2);

  const Bytes samples = {0x01, 0x02, 0x00, 0x80, 0xFF, 0x7F, 0x10};
  FileResult written = file->Write(samples);
  EXPECT_EQ(written.count, samples.size());
  EXPECT_FALSE(written.error);
  // The new file holds exactly the new bytes; at the end a read gives 0.
  EXPECT_EQ(ReadAll(*file), Bytes{});
  FileResult position = file->Reset();
  EXPECT_EQ(position.count, 0u);
  EXPECT_FALSE(position.error);
  EXPECT_EQ(ReadAll(*file), samples);
  EXPECT_FALSE(file->Close());
  EXPECT_FALSE(file->IsOpen());

  EXPECT_EQ(std::filesystem::file_size(next), samples.size());

  // Read back through another open of the same object.
  ASSERT_TRUE(file->OpenRead(next));
  EXPECT_EQ(file->Index(), 3);
  EXPECT_EQ(ReadAll(*file), samples);
  file->Reset();
  EXPECT_EQ(ReadAll(*file), samples);
  // Read-only: a write is refused with an error, nothing is written.
  FileResult refused = file->Write(samples);
  EXPECT_EQ(refused.count, 0u);
  EXPECT_TRUE(refused.error);
  EXPECT_FALSE(file->Close());
}

// A link where a recording would go is never followed: neither the file it
// points to nor a file where it points to nothing is written.
TEST_F(RawFileTest, LinkInTheNamesPlaceIsNotFollowed) {
  const std::filesystem::path victim = dir / "victim.txt";
  std::ofstream(victim) << "keep\n";
  const std::filesystem::path nowhere = dir / "nowhere.raw";
  for (const auto& [link, target] :
       {std::pair{dir / "link.alaw", victim}, {dir / "dangling.alaw", nowhere}}) {
    SCOPED_TRACE(link.filename().string());
    std::filesystem::create_symlink(target, link);
    auto file = RAWFile::New();
    errno = 0;
    EXPECT_FALSE(file->OpenWrite(link));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_FALSE(file->IsOpen());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  EXPECT_EQ(std::filesystem::file_size(victim), 5u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(nowhere)));
}

TEST_F(RawFileTest, FailuresAreResultsAndLeaveTheFileClosed) {
  auto file = RAWFile::New();
  // Closing what was never opened is an invalid argument.
  EXPECT_EQ(file->Close(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(file->IsOpen());

  EXPECT_FALSE(file->OpenRead(dir / "missing.raw"));
  EXPECT_FALSE(file->IsOpen());
  EXPECT_EQ(file->Index(), 0);
  EXPECT_FALSE(file->OpenWrite(dir / "no-such-dir" / "out.raw"));
  EXPECT_FALSE(file->IsOpen());

  uint8_t buffer[4];
  EXPECT_TRUE(file->Read(buffer).error);
  EXPECT_TRUE(file->Reset().error);

  // A failed open after a good one leaves the object closed, not half open.
  const std::string path = dir / "good.raw";
  ASSERT_TRUE(file->OpenWrite(path));
  EXPECT_FALSE(file->OpenRead(dir / "missing.raw"));
  EXPECT_FALSE(file->IsOpen());
  EXPECT_TRUE(file->Write(Bytes{1, 2}).error);

  // A second Close reports the error and never closes a descriptor twice.
  ASSERT_TRUE(file->OpenRead(path));
  EXPECT_FALSE(file->Close());
  EXPECT_EQ(file->Close(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_FALSE(file->IsOpen());
}

}  // namespace
}  // namespace k2v::audio::raw
