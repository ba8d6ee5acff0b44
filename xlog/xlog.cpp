#include "xlog/xlog.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace k2v::xlog {

void AppendText(std::string& out, std::string_view text) { out.append(text); }

void AppendText(std::string& out, bool value) { out.append(value ? "true" : "false"); }

void AppendText(std::string& out, long long value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendText(std::string& out, unsigned long long value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendText(std::string& out, double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void AppendText(std::string& out, const std::error_code& error) {
  if (!error) return AppendText(out, nullptr);
  out.append(error.message());
}

void AppendText(std::string& out, const std::exception& error) { out.append(error.what()); }

void AppendText(std::string& out, const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  out.append(text);
  out.push_back(':');
  AppendText(out, static_cast<unsigned long long>(ntohs(address.sin_port)));
}

void AppendText(std::string& out, std::nullptr_t) { out.append("<nil>"); }

void FdLineWriter::WriteLine(std::string_view line) {
  // One write per line keeps lines of concurrent threads whole; a short write
  // (pipe full, signal) is finished rather than dropped.
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

Xlog::Xlog() : Xlog(std::make_shared<FdLineWriter>(STDERR_FILENO)) {}

Xlog::Xlog(std::shared_ptr<LineWriter> writer)
    : log_levels{{FATAL, "FATAL"}, {ERROR, "ERROR"}, {WARN, "WARN"},
                 {INFO, "INFO"},   {DEBUG, "DEBUG"}, {TRACE, "TRACE"}},
      log_e(std::move(writer)) {}

void Xlog::SetPrefix(std::string_view format, int number) {
  std::string number_text = std::to_string(number);
  std::string prefix(format);
  if (auto at = prefix.find("%d"); at != std::string::npos) prefix.replace(at, 2, number_text);
  Prefix = std::move(prefix);
}

void Xlog::Write(uint8_t level, std::string text) const {
  auto name = log_levels.find(level);
  std::string line;
  line.reserve(text.size() + 8);
  if (name != log_levels.end()) line.append(name->second);
  line.push_back(' ');
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  log_e->WriteLine(line);
}

}  // namespace k2v::xlog
