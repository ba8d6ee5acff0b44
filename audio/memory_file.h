// An audio file already read into memory, read back through the file
// interface: the ringback tone, whose file was read when the dialer named
// it, so that starting it at a 180 opens nothing.
//
// Threads: not safe for concurrent use, as any FileHandler; the bytes
// themselves are shared read-only.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "audio/file_handler.h"

namespace k2v::audio {

class MemoryFile final : public FileHandler {
 public:
  explicit MemoryFile(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

  std::error_code Close() override {
    if (!open_) return std::make_error_code(std::errc::invalid_argument);
    open_ = false;
    return {};
  }
  bool IsOpen() const override { return open_; }
  FileResult Read(std::span<uint8_t> buffer) override {
    if (!open_ || !bytes_) return {0, std::make_error_code(std::errc::bad_file_descriptor)};
    const size_t count = std::min(buffer.size(), bytes_->size() - position_);
    std::memcpy(buffer.data(), bytes_->data() + position_, count);
    position_ += count;
    return {count, {}};
  }
  FileResult Write(std::span<const uint8_t>) override {
    return {0, std::make_error_code(std::errc::read_only_file_system)};
  }
  FileResult Reset() override {
    if (!open_) return {0, std::make_error_code(std::errc::bad_file_descriptor)};
    position_ = 0;
    return {0, {}};
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t position_ = 0;
  bool open_ = true;
};

}  // namespace k2v::audio
