// Descriptor I/O shared by the audio files: reads and writes that survive
// interruptions, with failures as results.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

#include "audio/file_handler.h"

namespace k2v::audio::io {

inline std::error_code LastError() { return {errno, std::generic_category()}; }

inline std::error_code NotOpen() { return std::make_error_code(std::errc::bad_file_descriptor); }

// Reads from the current position; a count of 0 at the end of the file.
inline FileResult ReadSome(int fd, std::span<uint8_t> buffer) {
  if (fd < 0) return {0, NotOpen()};
  ssize_t n;
  do {
    n = ::read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {0, LastError()};
  return {static_cast<size_t>(n), {}};
}

// Writes all of `data` at the current position, continuing short writes:
// the count is what reached the file, with the error that stopped the rest.
inline FileResult WriteAll(int fd, std::span<const uint8_t> data) {
  if (fd < 0) return {0, NotOpen()};
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {written, LastError()};
    }
    written += static_cast<size_t>(n);
  }
  return {written, {}};
}

// Moves to the start of the file; the new position.
inline FileResult Rewind(int fd) {
  if (fd < 0) return {0, NotOpen()};
  off_t position = ::lseek(fd, 0, SEEK_SET);
  if (position < 0) return {0, LastError()};
  return {static_cast<size_t>(position), {}};
}

}  // namespace k2v::audio::io
