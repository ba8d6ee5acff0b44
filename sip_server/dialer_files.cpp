#include "sip_server/dialer_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace k2v::sip_server {

namespace {

std::string Reason(int error) { return std::error_code(error, std::generic_category()).message(); }

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISREG(mode)) return "a regular file";
  return "not a regular file";
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` read-only after stat() found it to be of the type `is_type`
// wants, without waiting, and checks on the descriptor that it still is the
// same object. stat() alone would leave a window for a FIFO to be put in
// its place; opening first would already be the wait (a FIFO) or an action
// (a device that does something when opened).
int OpenChecked(const std::string& path, bool (*is_type)(mode_t), const char* wanted, std::string* error) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) {
    *error = Reason(errno);
    return -1;
  }
  if (!is_type(named.st_mode)) {
    *error = std::string(KindOf(named.st_mode)) + ", not " + wanted;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = Reason(errno);
    return -1;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !is_type(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    ::close(fd);
    *error = "changed while it was opened";
    return -1;
  }
  return fd;
}

// A CA file is a few hundred certificates at most (a whole system bundle
// is some 200 KiB); anything larger is not one.
constexpr size_t kMaxCaFileBytes = 1024 * 1024;

bool IsRegular(mode_t mode) { return S_ISREG(mode); }
bool IsFolder(mode_t mode) { return S_ISDIR(mode); }

}  // namespace

std::optional<std::string> ReadDialerFile(const std::string& path, size_t max_bytes, std::string* error) {
  std::string reason;
  Descriptor file{OpenChecked(path, IsRegular, "a regular file", &reason)};
  if (file.fd < 0) {
    if (error) *error = reason;
    return std::nullopt;
  }
  // Read to the end rather than trusting st_size: the file may grow while
  // it is read, and one byte past the limit is enough to refuse it.
  std::string bytes;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = Reason(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > max_bytes) {
      if (error) *error = "larger than " + std::to_string(max_bytes) + " bytes";
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

std::shared_ptr<const transport::CaCertificates> ReadCaFile(const std::string& path, std::string* error) {
  const auto pem = ReadDialerFile(path, kMaxCaFileBytes, error);
  if (!pem) return nullptr;
  return transport::CaCertificates::FromPem(*pem, error);
}

std::string CheckDialerFolder(const std::string& path) {
  std::string reason;
  Descriptor folder{OpenChecked(path, IsFolder, "a folder", &reason)};
  if (folder.fd < 0) return reason;
  // Files are created in it: it must take them (a read-only mount does
  // not, even for root).
  if (::faccessat(folder.fd, ".", W_OK | X_OK, AT_EACCESS) != 0) return Reason(errno);
  return {};
}

}  // namespace k2v::sip_server
