// Levelled logger: one line per call on standard error, "<LEVEL> <prefix><message>".
//
// Messages are lists of fragments joined without separators, so callers put
// spaces and punctuation into their literal fragments:
//   log.Info("Open - listening on: ", address, ":", port);
//
// Literal fragments and values. Character arrays and `const char*` are our
// own text and are written as they are. Every other argument is a value
// (std::string, string_view, numbers, addresses, errors, records) and may
// hold bytes from the network or the bus, so its text is escaped: CR, LF and
// tab as \r, \n and \t, every other control byte (below 0x20, and 0x7f) as
// \xHH. A backslash is doubled only where it could be read as the start of
// one of these escapes (before r, n, t, x, a backslash or a control byte,
// or at the end of the value); elsewhere it stays single, so "C:\dir" reads
// as itself and the escaped text still decodes to exactly one original.
// Bytes from 0x80 up are left alone (UTF-8 names). Received bytes must
// therefore be passed as a string or string_view, never as a char pointer.
// Exception: a newline that ends the last value of a message ends the line
// instead of being escaped (error texts of the form "...: reason\n").
//
// Whole messages: `Dump(bytes)` appends a datagram on lines of its own, each
// starting with kDumpMarker so that no dump line can pass for a line of ours:
//   log.Trace("Run - received from: ", sender, xlog::Dump(bytes));
// gives
//   TRACE [SIPServer-1] Run - received from: 192.0.2.1:5060
//     | INVITE sip:bob@example.test SIP/2.0
//     | Via: SIP/2.0/UDP 192.0.2.1:5060
// A dump line ends at CRLF; a bare LF also ends it but is shown as a
// trailing \n, and every other control byte is escaped as above. The key of
// every "inline:" parameter (the SRTP keys of a=crypto lines) is shown as
// "…", at every level: a message's keys never reach the log.
//
// Thread safety: an Xlog is shared by every thread of its component. A call
// composes its line (with any dump lines) in a local buffer and hands it to
// the writer in one write(2), so lines of different threads never mix.
// `Prefix` and `LogLevel` are set once by the owner before the logger is
// shared.
#pragma once

#include <netinet/in.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

namespace k2v::xlog {

enum Level : uint8_t { FATAL = 1, ERROR = 2, WARN = 4, INFO = 8, DEBUG = 16, TRACE = 32 };

// Appends the log text of one fragment. Overloads cover the forms readers of
// the log depend on; any type with a `String()` member or an ADL
// `LogText(std::string&, const T&)` overload is accepted as well.
void AppendText(std::string& out, std::string_view text);
void AppendText(std::string& out, bool value);
void AppendText(std::string& out, long long value);
void AppendText(std::string& out, unsigned long long value);
void AppendText(std::string& out, double value);
void AppendText(std::string& out, const std::error_code& error);
void AppendText(std::string& out, const std::exception& error);
void AppendText(std::string& out, const sockaddr_in& address);  // "a.b.c.d:port"
void AppendText(std::string& out, std::nullptr_t);              // "<nil>"

template <typename T>
void AppendFragment(std::string& out, const T& value);

// Every dump line starts with this, so it can never begin with a level name.
inline constexpr std::string_view kDumpMarker = "  | ";

// Appends `text` with control bytes escaped (see the top of this file).
void AppendEscaped(std::string& out, std::string_view text);
// Appends `bytes` as dump lines, each after a newline and kDumpMarker.
void AppendDump(std::string& out, std::string_view bytes);

// A whole message to log on lines of its own; see the top of this file. It
// refers to the bytes, so build it inside the log call.
struct Dump {
  explicit Dump(std::string_view dumped) : bytes(dumped) {}
  std::string_view bytes;
};

namespace detail {
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept HasLogText = requires(std::string& out, const T& v) {
  LogText(out, v);
};
template <typename T>
concept Iterable = requires(const T& v) {
  std::begin(v);
  std::end(v);
};
// Our own text: string literals, char arrays and char pointers.
template <typename T>
concept Literal = (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>) ||
                  std::is_same_v<T, const char*> || std::is_same_v<T, char*>;

// One argument of a message; `last` marks the final one.
template <typename T>
void AppendArgument(std::string& out, const T& value, bool last) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Dump>) {
    AppendDump(out, value.bytes);
  } else if constexpr (Literal<U>) {
    AppendFragment(out, value);
  } else {
    std::string text;
    AppendFragment(text, value);
    if (last && !text.empty() && text.back() == '\n') text.pop_back();
    AppendEscaped(out, text);
  }
}
}  // namespace detail

template <typename T>
void AppendFragment(std::string& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    AppendText(out, nullptr);
  } else if constexpr (std::is_same_v<U, bool>) {
    AppendText(out, value);
  } else if constexpr (std::is_same_v<U, char>) {
    out.push_back(value);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    AppendText(out, static_cast<long long>(value));  // int8_t prints as a number, not a character
  } else if constexpr (std::is_integral_v<U>) {
    AppendText(out, static_cast<unsigned long long>(value));
  } else if constexpr (std::is_enum_v<U>) {
    AppendFragment(out, static_cast<std::underlying_type_t<U>>(value));
  } else if constexpr (std::is_floating_point_v<U>) {
    AppendText(out, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (value == nullptr) return AppendText(out, nullptr);
    }
    AppendText(out, std::string_view(value));
  } else if constexpr (std::is_base_of_v<std::exception, U> || std::is_same_v<U, std::error_code> ||
                       std::is_same_v<U, sockaddr_in>) {
    AppendText(out, value);
  } else if constexpr (requires {
                         typename U::element_type;
                         value.get();
                       }) {
    // Smart pointers: the pointee, or "<nil>" when empty.
    if (!value) return AppendText(out, nullptr);
    AppendFragment(out, *value);
  } else if constexpr (std::is_pointer_v<U>) {
    if (value == nullptr) return AppendText(out, nullptr);
    AppendFragment(out, *value);
  } else if constexpr (requires {
                         value.has_value();
                         *value;
                       }) {
    // std::optional and friends: absent values read "<nil>".
    if (!value.has_value()) return AppendText(out, nullptr);
    AppendFragment(out, *value);
  } else if constexpr (requires {
                         value.first;
                         value.second;
                       }) {
    out.push_back('{');
    AppendFragment(out, value.first);
    out.push_back(' ');
    AppendFragment(out, value.second);
    out.push_back('}');
  } else if constexpr (detail::HasLogText<U>) {
    LogText(out, value);
  } else if constexpr (detail::HasString<U>) {
    AppendText(out, std::string_view(value.String()));
  } else if constexpr (detail::Iterable<U>) {
    // Generic list form for TRACE dumps: "[a b c]".
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(' ');
      first = false;
      AppendFragment(out, element);
    }
    out.push_back(']');
  } else {
    static_assert(sizeof(U) == 0, "no log text form for this type");
  }
}

// Where lines go: standard error in the product, a pipe or file in tests.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one complete line (newline included) in a single write.
  virtual void WriteLine(std::string_view line) = 0;
};

// Writes each line to a file descriptor with one write(2).
class FdLineWriter final : public LineWriter {
 public:
  explicit FdLineWriter(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;

 private:
  int fd_;
};

class Xlog {
 public:
  // A logger with the six level names, `LogLevel` TRACE (everything written),
  // an empty `Prefix` and standard error as output.
  Xlog();
  explicit Xlog(std::shared_ptr<LineWriter> writer);

  static Xlog New() { return Xlog(); }

  // Writes one line when `level` passes the threshold. Nothing is converted
  // when it does not. Values are escaped, literals are not (see above).
  template <typename... Args>
  void Message(uint8_t level, const Args&... arguments) const {
    if (LogLevel < level) return;
    std::string text = Prefix;
    size_t remaining = sizeof...(Args);
    (detail::AppendArgument(text, arguments, --remaining == 0), ...);
    Write(level, std::move(text));
  }

  template <typename... Args>
  void Trace(const Args&... a) const {
    Message(TRACE, a...);
  }
  template <typename... Args>
  void Debug(const Args&... a) const {
    Message(DEBUG, a...);
  }
  template <typename... Args>
  void Info(const Args&... a) const {
    Message(INFO, a...);
  }
  template <typename... Args>
  void Warn(const Args&... a) const {
    Message(WARN, a...);
  }
  template <typename... Args>
  void Error(const Args&... a) const {
    Message(ERROR, a...);
  }
  // Writes at FATAL and returns: ending the process is the caller's decision.
  template <typename... Args>
  void Fatal(const Args&... a) const {
    Message(FATAL, a...);
  }

  // Sets `Prefix` from a format holding one %d, e.g. "[SIPServer-%d] ".
  void SetPrefix(std::string_view format, int number);

  std::map<uint8_t, std::string> log_levels;
  std::string Prefix;
  uint8_t LogLevel = TRACE;

 private:
  void Write(uint8_t level, std::string text) const;

  std::shared_ptr<LineWriter> log_e;
};

}  // namespace k2v::xlog
