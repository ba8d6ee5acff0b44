// The media engine's view of an audio file: ringback files are read through
// it and call recordings written through it, whatever their format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

namespace k2v::audio {

// A byte count with the error that ended the transfer (none on success).
struct FileResult {
  size_t count = 0;
  std::error_code error;
};

class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // Marks the file closed, then closes it; an error when none was open.
  virtual std::error_code Close() = 0;
  virtual bool IsOpen() const = 0;
  // Reads from the current position; a count of 0 at the end of the file.
  virtual FileResult Read(std::span<uint8_t> buffer) = 0;
  // Writes at the current position.
  virtual FileResult Write(std::span<const uint8_t> data) = 0;
  // Moves to the start of the file; the new position.
  virtual FileResult Reset() = 0;
};

}  // namespace k2v::audio
