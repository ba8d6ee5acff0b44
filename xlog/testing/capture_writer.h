// Test helper: a line writer that keeps every line, so tests can check what
// a component logged. Header-only; any thread may write.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "xlog/xlog.h"

namespace k2v::xlog::testing {

class CaptureWriter : public LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  }
  // How many lines so far contain `text`.
  size_t Count(const std::string& text) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  bool Has(const std::string& text) { return Count(text) > 0; }

  std::mutex mutex;
  std::vector<std::string> lines;  // guarded by mutex
};

}  // namespace k2v::xlog::testing
