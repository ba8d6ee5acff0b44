#include "audio/raw/raw_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "audio/file_io.h"

namespace k2v::audio::raw {

RAWFile::~RAWFile() {
  if (file_handle >= 0) ::close(file_handle);
}

bool RAWFile::Open(const std::string& path, int flags) {
  // A second open on the same object would otherwise leak the first
  // descriptor.
  if (file_handle >= 0) (void)Close();
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    is_open = false;
    return false;
  }
  file_handle = fd;
  ++index;
  is_open = true;
  return true;
}

// Only a new file: a name that is taken (a file, a link to one, or anything
// else) is left as it is, so a recording never overwrites what is there or
// writes through a link into a file of someone's choosing.
bool RAWFile::OpenWrite(const std::string& path) {
  return Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
}

bool RAWFile::OpenRead(const std::string& path) { return Open(path, O_RDONLY); }

std::error_code RAWFile::Close() {
  is_open = false;
  if (file_handle < 0) return std::make_error_code(std::errc::invalid_argument);
  const int fd = file_handle;
  // Forgotten before closing: the number is released even when close fails
  // and must not be closed a second time (it may belong to another file by
  // then).
  file_handle = -1;
  return ::close(fd) == 0 ? std::error_code() : io::LastError();
}

FileResult RAWFile::Read(std::span<uint8_t> buffer) { return io::ReadSome(file_handle, buffer); }

// A short write is continued: the caller counts on all or an error.
FileResult RAWFile::Write(std::span<const uint8_t> data) { return io::WriteAll(file_handle, data); }

FileResult RAWFile::Reset() { return io::Rewind(file_handle); }

}  // namespace k2v::audio::raw
