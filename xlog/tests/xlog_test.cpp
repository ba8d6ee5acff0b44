#include "xlog/xlog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "xlog/testing/capture_writer.h"

namespace k2v::xlog {
namespace {

using CaptureWriter = xlog::testing::CaptureWriter;

struct Fixture {
  std::shared_ptr<CaptureWriter> writer = std::make_shared<CaptureWriter>();
  Xlog log{writer};
};

// Counts conversions so a suppressed level can be shown to format nothing.
struct Counted {
  int* conversions;
  std::string String() const {
    ++*conversions;
    return "counted";
  }
};

TEST(Xlog, FragmentsAreJoinedWithoutSeparators) {
  Fixture f;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5060);
  inet_pton(AF_INET, "192.168.1.20", &address.sin_addr);
  int conversions = 0;

  f.log.Info("a", 1);
  f.log.Debug("Open - listening on: ", address);
  f.log.Warn("flags: ", true, "/", false, " small: ", int8_t{-3}, "/", uint8_t{200},
             " big: ", uint64_t{18446744073709551615ull}, " min: ", int64_t{INT64_MIN});
  f.log.Error("error: ", std::make_error_code(std::errc::permission_denied), " none: ", std::error_code{});
  f.log.Error("nil: ", nullptr, " ", std::optional<int>{}, " ", std::optional<int>{7}, " ",
              static_cast<const char*>(nullptr));
  f.log.Trace("record: ", Counted{&conversions}, " list: ", std::vector<int>{1, 2, 3});
  f.log.Fatal("k2v", " error creating PID file: ", std::runtime_error("boom\n"));

  EXPECT_EQ(f.writer->lines, (std::vector<std::string>{
                                 "INFO a1\n", "DEBUG Open - listening on: 192.168.1.20:5060\n",
                                 "WARN flags: true/false small: -3/200 big: 18446744073709551615 min: "
                                 "-9223372036854775808\n",
                                 "ERROR error: Permission denied none: <nil>\n",
                                 "ERROR nil: <nil> <nil> 7 <nil>\n", "TRACE record: counted list: [1 2 3]\n",
                                 "FATAL k2v error creating PID file: boom\n",  // no second newline
                             }));
}

TEST(Xlog, PrefixAndEmptyMessage) {
  Fixture f;
  f.log.SetPrefix("[SIPServer-%d] ", 1);
  f.log.Info();
  f.log.Info("Run - started");
  f.log.Message(3, "unnamed");  // no name: the line starts with the space
  EXPECT_EQ(f.writer->lines,
            (std::vector<std::string>{"INFO [SIPServer-1] \n", "INFO [SIPServer-1] Run - started\n",
                                      " [SIPServer-1] unnamed\n"}));
}

TEST(Xlog, ThresholdIsTestedBeforeFormatting) {
  struct Case {
    uint8_t threshold;
    std::vector<std::string> written;
  };
  for (const Case& c : {Case{32, {"FATAL", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"}},
                        Case{16, {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"}},
                        Case{8, {"FATAL", "ERROR", "WARN", "INFO"}}, Case{0, {}}}) {
    Fixture f;
    f.log.LogLevel = c.threshold;
    int conversions = 0;
    for (uint8_t level : {FATAL, ERROR, WARN, INFO, DEBUG, TRACE})
      f.log.Message(level, Counted{&conversions});
    std::vector<std::string> names;
    for (const auto& line : f.writer->lines) names.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(names, c.written) << "threshold " << int(c.threshold);
    EXPECT_EQ(conversions, static_cast<int>(c.written.size())) << "threshold " << int(c.threshold);
  }
}

// Lines written by many threads through one descriptor arrive whole.
TEST(Xlog, ConcurrentLinesNeverMix) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(n));
  });
  {
    Xlog log(std::make_shared<FdLineWriter>(fds[1]));
    log.SetPrefix("[T-%d] ", 9);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&log, t] {
        for (int i = 0; i < 500; ++i) log.Info("thread ", t, " line ", i, " ", std::string(100, 'a' + t));
      });
    }
    for (auto& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(line.c_str(), "INFO [T-9] thread %d line %d ", &t, &i), 2) << line;
    ASSERT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'a' + t)) << line;
    seen.insert(line.substr(0, line.size() - 101));
  }
  EXPECT_EQ(seen.size(), 8u * 500u);
}

}  // namespace
}  // namespace k2v::xlog
