#include "k2v/entry_point.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace k2v {
namespace {

struct ParseCase {
  std::vector<std::string> arguments;
  bool ok;
  std::string pid_file;   // when ok
  std::string complaint;  // first usage line when not ok ("" = usage only)
};

TEST(ReadCommandLineParameters, Table) {
  const ParseCase cases[] = {
      {{}, true, "", ""},
      {{"-pid-file", "/run/a"}, true, "/run/a", ""},
      {{"--pid-file", "/run/b"}, true, "/run/b", ""},
      {{"-pid-file=/run/c"}, true, "/run/c", ""},
      {{"--pid-file=/run/d"}, true, "/run/d", ""},
      {{"--pid-file="}, true, "", ""},
      {{"-pid-file", "-x"}, true, "-x", ""},  // the next argument is the value, whatever it looks like
      {{"-pid-file", "a", "-pid-file", "b"}, true, "b", ""},
      {{"extra", "-bogus"}, true, "", ""},  // options end at the first plain word
      {{"--", "-bogus"}, true, "", ""},
      {{"-", "-bogus"}, true, "", ""},
      {{"-pid-file"}, false, "", "flag needs an argument: -pid-file"},
      {{"-bogus"}, false, "", "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, false, "", "flag provided but not defined: -bogus"},
      {{"-h"}, false, "", ""},
      {{"--help"}, false, "", ""},
      {{"---pid-file", "x"}, false, "", "bad flag syntax: ---pid-file"},
      {{"-=x"}, false, "", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += a + " ";
    Settings settings;
    std::string usage;
    bool ok = ReadCommandLineParameters(settings, c.arguments, "/usr/bin/k2v", usage);
    ASSERT_EQ(ok, c.ok) << joined;
    if (ok) {
      EXPECT_EQ(settings.pid_file, c.pid_file) << joined;
      EXPECT_EQ(usage, "") << joined;
      continue;
    }
    std::string expected =
        "Usage: /usr/bin/k2v <parameters>\n\n  -pid-file string\n    \tSave Process-ID to file\n";
    if (!c.complaint.empty()) expected = c.complaint + "\n" + expected;
    EXPECT_EQ(usage, expected) << joined;
  }
}

class PIDFileTest : public ::testing::Test {
 protected:
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("k2v-pid-" + std::to_string(getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST_F(PIDFileTest, WritesDigitsOnlyAndTruncates) {
  auto path = dir / "k2v.pid";
  std::ofstream(path) << "99999999999 old content that is longer\n";
  mode_t old_mask = umask(022);
  EXPECT_EQ(CreatePIDFile(path), "");
  umask(old_mask);
  EXPECT_EQ(Read(path), std::to_string(getpid()));

  auto fresh = dir / "fresh.pid";
  old_mask = umask(027);
  EXPECT_EQ(CreatePIDFile(fresh), "");
  umask(old_mask);
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
}

TEST_F(PIDFileTest, FailuresNameTheCause) {
  EXPECT_EQ(CreatePIDFile((dir / "missing" / "k2v.pid").string()),
            "error creating PID file: open " + (dir / "missing" / "k2v.pid").string() +
                ": No such file or directory\n");
  EXPECT_EQ(CreatePIDFile(dir.string()),
            "error creating PID file: open " + dir.string() + ": Is a directory\n");
  EXPECT_EQ(CreatePIDFile("/dev/full"),
            "error creating PID file: write /dev/full: No space left on device\n");
}

}  // namespace
}  // namespace k2v
