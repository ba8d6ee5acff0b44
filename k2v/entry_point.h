// Command line and PID file of the k2v process.
#pragma once

#include <string>
#include <vector>

namespace k2v {

// The exit status after the session bus went away under the daemon
// (EX_TEMPFAIL): not a clean end, so the user unit starts it again, on the
// bus that replaces the lost one.
inline constexpr int kExitBusLost = 75;

// The command-line settings; nothing else is configured at start-up.
struct Settings {
  std::string pid_file;  // empty: no PID file
};

// Parses the arguments after the program name. Options take one or two
// dashes, with the value as the next argument or after "="; parsing stops at
// the first argument that is not an option (the rest are ignored). On an
// undefined option, a missing value or a help request, returns false and sets
// `usage` to the text for standard error (complaint, then the usage lines).
bool ReadCommandLineParameters(Settings& settings, const std::vector<std::string>& arguments,
                               const std::string& program, std::string& usage);

// Writes the decimal process ID, without a newline, to `path` (created or
// truncated, mode 0666 less the umask). Returns "" or the error text
// "error creating PID file: <cause>\n".
std::string CreatePIDFile(const std::string& path);

}  // namespace k2v
