// Files and folders the dialer names over the bus: a CA file, a ringback
// file, a recording folder. They are looked at on the bus worker that got
// the name, and nothing here ever waits on what is behind a path: a FIFO,
// a device or a socket is refused before it is opened, and the open that
// follows is non-blocking and checked again on the descriptor, so a path
// swapped meanwhile cannot make a worker wait either. The SIP loop and the
// media threads never open such a path at all; they get the bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "transport/ca_certificates.h"

namespace k2v::sip_server {

// The bytes of the regular file at `path`, at most `max_bytes` of them.
// nullopt with the reason in `error` when it is missing, not a regular file,
// cannot be read or is larger.
std::optional<std::string> ReadDialerFile(const std::string& path, size_t max_bytes, std::string* error);

// The certificates of the CA file at `path` (PEM, at least one certificate).
// nullptr with the reason in `error` when it cannot be read or holds none.
std::shared_ptr<const transport::CaCertificates> ReadCaFile(const std::string& path, std::string* error);

// Empty when `path` is a folder that files can be created in; otherwise why
// not.
std::string CheckDialerFolder(const std::string& path);

}  // namespace k2v::sip_server
