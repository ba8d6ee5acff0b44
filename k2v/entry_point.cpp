#include "k2v/entry_point.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace k2v {

namespace {

std::string UsageText(const std::string& program) {
  return "Usage: " + program + " <parameters>\n\n" + "  -pid-file string\n" +
         "    \tSave Process-ID to file\n";
}

}  // namespace

bool ReadCommandLineParameters(Settings& settings, const std::vector<std::string>& arguments,
                               const std::string& program, std::string& usage) {
  auto fail = [&](const std::string& complaint) {
    usage = complaint + UsageText(program);
    return false;
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.size() < 2 || argument[0] != '-') break;  // "-" and plain words end the options
    size_t dashes = argument[1] == '-' ? 2 : 1;
    if (dashes == 2 && argument.size() == 2) break;  // "--" ends the options
    std::string_view name = argument.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(argument) + "\n");
    }
    std::string_view value;
    bool has_value = false;
    if (auto equals = name.find('='); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
      has_value = true;
    }
    if (name == "help" || name == "h") return fail("");
    if (name != "pid-file") return fail("flag provided but not defined: -" + std::string(name) + "\n");
    if (!has_value) {
      if (i + 1 >= arguments.size()) return fail("flag needs an argument: -" + std::string(name) + "\n");
      value = arguments[++i];
    }
    settings.pid_file = std::string(value);
  }
  return true;
}

std::string CreatePIDFile(const std::string& path) {
  auto failure = [&](const char* operation, int error) {
    return "error creating PID file: " + std::string(operation) + " " + path + ": " + std::strerror(error) +
           "\n";
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return failure("open", errno);
  std::string pid = std::to_string(::getpid());
  std::string_view rest = pid;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      return failure("write", error);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return failure("close", errno);
  return "";
}

}  // namespace k2v
