/*
 * Runs a baresip process as a phone for the tests and judges the audio it recorded. Start fills
 * the config templates, launches the process, connects to its control port and polls until the
 * account is registered. After that, Command and WaitForEvent share one inbox: Read moves bytes
 * from the socket through buffer_ into messages_, and each of the two takes out only the message
 * it matches, leaving the rest for later calls. Nothing locks this state, so one thread has to
 * drive an instance. The free functions at the end decode recorded samples and count the blocks
 * that hold a given tone.
 */
#include "tests/harness/baresip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/harness/natlab.h"
#include "tests/harness/sip_peers.h"

namespace k2v::testing {

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file; Start and
// ReadWavSamples treat both as unusable.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The template with every "@NAME@" replaced by its value.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string field = "@" + name + "@";
    // The search resumes behind the inserted value, so a value that contains its own placeholder
    // is not expanded again and the loop ends.
    for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + value.size())) {
      text.replace(at, field.size(), value);
    }
  }
  return text;
}

// A string field of a flat JSON object ("" when absent). Enough for
// baresip's events, whose values carry no escaped quotes that matter here.
std::string Field(const std::string& json, const std::string& name) {
  std::smatch match;
  const std::regex pattern("\"" + name + "\"\\s*:\\s*\"((?:[^\"\\\\]|\\\\.)*)\"");
  return std::regex_search(json, match, pattern) ? match[1].str() : "";
}

bool IsEvent(const std::string& json) {
  return std::regex_search(json, std::regex("\"event\"\\s*:\\s*true"));
}

}  // namespace

std::unique_ptr<Baresip> Baresip::Start(const Options& options, std::string* error) {
  // The constructor is private, which rules out make_unique. Each early return below destroys the
  // phone, and its destructor stops whatever was already started.
  std::unique_ptr<Baresip> phone(new Baresip());
  const std::string dir = phone->dir_.path();
  std::filesystem::create_directories(dir + "/rec");
  phone->ctrl_port_ = FreeUdpPort();
  // Its RTP ports, a range of its own.
  const uint16_t rtp = FreePorts(41);
  // The range is inclusive: 41 ports from 20000 are written as 20000-20040.
  const uint16_t rtp_last = static_cast<uint16_t>(rtp + 40);
  const std::vector<std::pair<std::string, std::string>> values{
      // SIP on UDP and TCP at this port, TLS one above.
      {"SIP_PORT", std::to_string(FreePorts(2))},
      {"RTP_PORTS", std::to_string(rtp) + "-" + std::to_string(rtp_last)},
      {"CTRL_PORT", std::to_string(phone->ctrl_port_)},
      {"TONE_HZ", std::to_string(options.tone_hz)},
      {"RECORD_DIR", dir + "/rec"},
      {"USER", options.user},
      {"PASSWORD", options.password},
      {"REGISTRAR_PORT", std::to_string(options.registrar_port)}};
  for (const char* name : {"config", "accounts"}) {
    const std::string text = ReadFile(std::string(K2V_TEST_DATA "/baresip/") + name);
    if (text.empty()) {
      if (error) *error = std::string("cannot read the baresip ") + name + " template";
      return nullptr;
    }
    std::string filled = Fill(text, values);
    if (options.transport == "tls") {
      if (std::string(name) == "accounts") {
        // The account's own URI and its outbound proxy both name TLS, so
        // every request leaves on its one connection to the registrar.
        filled = std::regex_replace(filled, std::regex("@example\\.test>"), "@example.test;transport=tls>");
        // $1 keeps the proxy already filled in: outbound="sip:host:5061" becomes
        // outbound="sip:host:5061;transport=tls".
        filled = std::regex_replace(filled, std::regex(R"re(outbound="([^"]*)")re"),
                                    R"re(outbound="$1;transport=tls")re");
      } else {
        filled =
            std::regex_replace(filled, std::regex(R"(sip_transports\s+udp)"), "sip_transports\t\tudp,tls");
        filled += "sip_cafile\t\t" + options.ca_file + "\n";
      }
    }
    // The templates name the host by its loopback address, kept as it is
    // for the scripts that fill them too.
    if (options.host != "127.0.0.1") {
      for (size_t at; (at = filled.find("127.0.0.1")) != std::string::npos;)
        filled.replace(at, 9, options.host);
    }
    // The parameter has to join the last account line, so trailing line ends are cut off first;
    // otherwise it would start a line of its own.
    if (!options.mediaenc.empty() && std::string_view(name) == "accounts") {
      while (!filled.empty() && (filled.back() == '\n' || filled.back() == '\r')) filled.pop_back();
      filled += ";mediaenc=" + options.mediaenc + "\n";
    }
    // The temporary stream is flushed and closed at the end of this statement, so both files are
    // complete before the process starts.
    std::ofstream(dir + "/" + name) << filled;
  }
  // Connect reads both members, so they are set before it is called.
  phone->host_ = options.host;
  phone->netns_ = options.netns;
  phone->process_ = Process::Start(
      {.argv = Wrap(options.netns, {"baresip", "-f", dir}), .env = {}, .cwd = dir, .name = "baresip"}, error);
  if (!phone->process_) return nullptr;
  // Adds the process's own output to the reason; it reads through phone, which is still alive
  // until Start returns.
  auto fail = [&](const std::string& why) -> std::unique_ptr<Baresip> {
    if (error) {
      *error = why + "; baresip said:";
      for (const auto& line : phone->process_->Lines()) *error += "\n  " + line;
    }
    return nullptr;
  };
  if (!phone->Connect(10s)) return fail("its control socket did not open");
  // REGISTER_OK usually goes out before the control connection exists:
  // ask for the registration state instead.
  const auto registered = [&] {
    auto info = phone->Command("reginfo");
    if (!info) return false;
    // "... sip:bob@example.test   \u001B[32mOK \u001B[;m kamailio ...": the
    // colour codes go, the state stays.
    const std::string data =
        std::regex_replace(Field(*info, "data"), std::regex(R"(\\u001[bB]\[[0-9;]*m)"), " ");
    // Each colour code was replaced by a blank, so the sample above leaves OK between blanks.
    // Asking for whitespace on both sides keeps a longer word that contains OK from matching.
    return std::regex_search(data, std::regex(R"(\sOK\s)"));
  };
  if (!WaitUntil(registered, 10s)) return fail("not registered with the registrar");
  return phone;
}

// dir_ is declared before process_ and so destroyed after it: the directory outlives the process
// object that works in it.
Baresip::~Baresip() { Stop(); }

bool Baresip::Connect(std::chrono::milliseconds timeout) {
  return WaitUntil(
             [&] {
               if (!process_->Running()) return true;  // ends the wait; the caller sees no socket
               // Each attempt gets a fresh socket, because the state of one whose connect failed
               // is unspecified.
               int fd = SocketIn(netns_, AF_INET, SOCK_STREAM | SOCK_CLOEXEC);
               sockaddr_in address{};
               address.sin_family = AF_INET;
               inet_pton(AF_INET, host_.c_str(), &address.sin_addr);
               address.sin_port = htons(ctrl_port_);
               if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                 socket_ = fd;
                 return true;
               }
               close(fd);
               return false;
             },
             timeout) &&
         socket_ >= 0;
}

// Does a single recv, which may complete no message, one or several; true only means that bytes
// came. After false, callers look at socket_: still open means the wait ran out, -1 means the
// connection is gone.
bool Baresip::Read(std::chrono::milliseconds timeout) {
  if (socket_ < 0) return false;
  pollfd waiting{socket_, POLLIN, 0};
  // Clamped at zero because a negative timeout would make poll wait for ever.
  if (poll(&waiting, 1, static_cast<int>(std::max<int64_t>(0, timeout.count()))) <= 0) return false;
  char data[65536];
  const ssize_t n = recv(socket_, data, sizeof data, 0);
  if (n <= 0) {
    close(socket_);
    socket_ = -1;
    return false;
  }
  buffer_.append(data, static_cast<size_t>(n));
  // Netstrings: "<length>:<bytes>,".
  for (;;) {
    const size_t colon = buffer_.find(':');
    if (colon == std::string::npos) break;
    const size_t length = std::stoul(buffer_.substr(0, colon));
    // For "5:hello," the colon is at 1 and the length is 5, so 1 + 1 + 5 + 1 = 8 bytes are needed,
    // the comma included. With fewer, the part stays in buffer_ for the next Read.
    if (buffer_.size() < colon + 1 + length + 1) break;
    std::string message = buffer_.substr(colon + 1, length);
    buffer_.erase(0, colon + 1 + length + 1);
    // Noted on arrival, so Events still lists an event after WaitForEvent has taken it out of
    // messages_.
    if (IsEvent(message)) seen_.push_back(Field(message, "type") + " " + Field(message, "param"));
    messages_.push_back(std::move(message));
  }
  return true;
}

std::optional<std::string> Baresip::Command(const std::string& command, const std::string& params,
                                            std::chrono::milliseconds timeout) {
  if (socket_ < 0) return std::nullopt;
  // A new token for each command keeps a late answer to one that timed out from being taken for
  // the answer to the next.
  const std::string token = "t" + std::to_string(next_token_++);
  // The command names and parameters of the tests need no escaping.
  const std::string body =
      "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
  const std::string framed = std::to_string(body.size()) + ":" + body + ",";
  // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would
  // end the test. A partial send counts as failure too.
  if (send(socket_, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
    return std::nullopt;
  }
  // A fixed end time, so unrelated messages that keep arriving cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (!IsEvent(*it) && Field(*it, "token") == token) {
        std::string response = std::move(*it);
        messages_.erase(it);
        return response;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A Read that fails with the socket open has only timed out, and the next pass ends the loop.
    // No message is lost here, since the list was searched just before.
    if (left.count() <= 0 || (!Read(left) && socket_ < 0)) return std::nullopt;
  }
}

std::optional<std::string> Baresip::WaitForEvent(const std::string& type, std::chrono::milliseconds timeout,
                                                 const std::string& param) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The list is searched before the socket is read, so an event that came in during an earlier
    // Command is returned at once, even with a timeout of zero.
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
      if (IsEvent(*it) && Field(*it, "type") == type && (param.empty() || Field(*it, "param") == param)) {
        std::string event = std::move(*it);
        messages_.erase(it);
        return event;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (!Read(left) && socket_ < 0)) return std::nullopt;
  }
}

void Baresip::Stop() {
  // Resetting socket_ lets the destructor call Stop again after an explicit one without closing
  // the descriptor twice.
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
  if (process_) process_->Stop(5s);
}

std::string Baresip::Recording(const std::string& kind) const {
  std::error_code ignored;
  // With the error code, a directory that cannot be opened gives an empty loop instead of an
  // exception. The order of entries is unspecified, so with several recordings of a kind any of
  // them may be returned.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "rec", ignored)) {
    const std::string name = entry.path().filename().string();
    // The 5 is the dash plus ".wav"; for "dec" the name must be longer than 8 characters, so
    // something has to precede the suffix.
    if (name.size() > kind.size() + 5 && name.ends_with("-" + kind + ".wav")) return entry.path().string();
  }
  return "";
}

std::string Baresip::LatestRecording(const std::string& kind) const {
  std::string latest;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "rec", ignored)) {
    const std::string name = entry.path().filename().string();
    // The latest is the greatest name compared as text, not the newest file time, so it depends on
    // names that sort in the order the calls began.
    if (name.size() > kind.size() + 5 && name.ends_with("-" + kind + ".wav") &&
        (latest.empty() || name > std::filesystem::path(latest).filename().string())) {
      latest = entry.path().string();
    }
  }
  return latest;
}

std::string Baresip::DescribeRecordings(const std::string& kind, int hz) const {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "rec", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with("-" + kind + ".wav")) names.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes the failure message stable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) {
    const auto samples = ReadWavSamples(name);
    out += std::filesystem::path(name).filename().string() + " (" + std::to_string(samples.size()) +
           " samples, " + std::to_string(ToneBlocks(samples, hz)) + " tone blocks) ";
  }
  return out.empty() ? "none" : out;
}

std::vector<int16_t> ReadWavSamples(const std::string& path) {
  const std::string file = ReadFile(path);
  if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0 || file.compare(8, 4, "WAVE") != 0) return {};
  // The uint8_t casts stop a byte of 0x80 or more from being sign-extended and spoiling the upper
  // bits.
  auto u16 = [&](size_t at) { return static_cast<uint32_t>(uint8_t(file[at]) | uint8_t(file[at + 1]) << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  bool pcm16_mono = false;
  for (size_t at = 12; at + 8 <= file.size();) {
    const std::string id = file.substr(at, 4);
    const uint32_t size = u32(at + 4);
    if (id == "fmt " && at + 8 + 16 <= file.size()) {
      // Format tag 1 (PCM), one channel, 16 bits per sample. The sample rate is not checked, while
      // ToneBlocks assumes 8000 Hz.
      pcm16_mono = u16(at + 8) == 1 && u16(at + 10) == 1 && u16(at + 22) == 16;
    } else if (id == "data") {
      // The format chunk has to come before the data, or the result is empty.
      if (!pcm16_mono) return {};
      // A size of 0 (or past the end) is a header not yet completed.
      size_t end = size == 0 ? file.size() : std::min<size_t>(file.size(), at + 8 + size);
      std::vector<int16_t> samples;
      // An odd last byte is dropped, as half a sample.
      for (size_t i = at + 8; i + 1 < end; i += 2) samples.push_back(static_cast<int16_t>(u16(i)));
      return samples;
    }
    // Chunks are padded to an even length: one of 5 bytes advances by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return {};
}

std::vector<int16_t> ReadRawSamples(const std::string& path) {
  const std::string file = ReadFile(path);
  // The division drops an odd last byte, and an unreadable file gives no samples.
  std::vector<int16_t> samples(file.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(uint8_t(file[2 * i]) | uint8_t(file[2 * i + 1]) << 8);
  }
  return samples;
}

int ToneBlocks(const std::vector<int16_t>& samples, double hz, size_t block, double min_rms) {
  int found = 0;
  // The phase step per sample in radians: 1000 Hz at 8000 samples a second gives pi/4.
  const double w = 2 * M_PI * hz / 8000;
  // Blocks do not overlap and a short rest is ignored: 2000 samples make two blocks of 800. Bins
  // are then 10 Hz apart, so a tone at a multiple of 10 Hz falls exactly on one.
  for (size_t start = 0; start + block <= samples.size(); start += block) {
    // Goertzel: the power at `hz` against the block's whole power.
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = start; i < start + block; ++i) {
      const double x = samples[i];
      energy += x * x;
      const double s0 = x + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;  // |X(hz)|^2
    // A sine of amplitude 1000 over 800 samples has energy 4e8, RMS about 707 and power 1.6e11; 2
    // * 1.6e11 / 800 is 4e8 again, so it counts. Two equally strong tones on separate bins give
    // each only half the energy, below the 0.8 limit.
    const double rms = std::sqrt(energy / block);
    // A pure tone on the bin has 2|X|^2/N equal to its energy.
    if (rms > min_rms && 2 * power / block > 0.8 * energy) ++found;
  }
  return found;
}

}  // namespace k2v::testing
