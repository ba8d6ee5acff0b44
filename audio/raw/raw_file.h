// A headerless audio file: the bytes written are the file, and reads return
// them as stored. Call recordings in the raw format are written through it
// and ringback files are read through it (signed 16-bit little-endian mono
// samples at 8000 Hz, though the file itself knows nothing of samples).
//
// Threads: not safe for concurrent use; the owner serialises the calls (the
// media engine keeps each file slot behind a mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/file_handler.h"

namespace k2v::audio::raw {

class RAWFile final : public FileHandler {
 public:
  static std::unique_ptr<RAWFile> New() { return std::make_unique<RAWFile>(); }
  RAWFile() = default;
  // Releases a file still open; its close error goes nowhere.
  ~RAWFile() override;
  RAWFile(const RAWFile&) = delete;
  RAWFile& operator=(const RAWFile&) = delete;

  // Creates `path` for reading and writing, with 0666 less the umask; it
  // must not exist yet (a symbolic link there counts as existing and is not
  // followed). False (and closed) on failure, errno telling why (EEXIST:
  // the name is taken).
  bool OpenWrite(const std::string& path);
  // Opens an existing `path` read-only. False (and closed) on failure.
  bool OpenRead(const std::string& path);

  std::error_code Close() override;
  bool IsOpen() const override { return is_open; }
  FileResult Read(std::span<uint8_t> buffer) override;
  FileResult Write(std::span<const uint8_t> data) override;
  FileResult Reset() override;

  // How many opens succeeded on this object.
  uint16_t Index() const { return index; }

 private:
  bool Open(const std::string& path, int flags);

  int file_handle = -1;  // the open descriptor, or -1
  bool is_open = false;
  uint16_t index = 0;
};

}  // namespace k2v::audio::raw
