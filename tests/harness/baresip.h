// Test harness: baresip as the far phone of a call. It registers with
// kamailio, answers every call by itself, plays a sine tone as its
// microphone, writes what it sends and receives to WAV files and is steered
// over its ctrl_tcp socket (netstring-framed JSON commands and events).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

class Baresip {
 public:
  struct Options {
    std::string user = "bob";
    std::string password = "bobpw";
    uint16_t registrar_port = 0;  // kamailio on 127.0.0.1
    int tone_hz = 1000;           // what its microphone hears
    // Its address, which is also the registrar's (both on one host), and
    // the network namespace it runs in (empty: the test's own).
    std::string host = "127.0.0.1";
    std::string netns;
    // "udp", or "tls": it registers and calls over TLS, `registrar_port`
    // being the registrar's TLS port, and is given `ca_file` as its CA.
    std::string transport = "udp";
    std::string ca_file;
    // Its account's media encryption: "" (plain RTP), "srtp" (offers
    // RTP/AVP with SDES keys, takes plain answers) or "srtp-mand" (RTP/SAVP
    // only, both ways).
    std::string mediaenc;
  };

  // Starts baresip in a directory of its own and waits until its control
  // socket answers and the registrar has accepted it; nullptr (reason in
  // `error`) otherwise. Events sent before the control connection exists are
  // lost, so calls start only after this returns.
  static std::unique_ptr<Baresip> Start(const Options& options, std::string* error);
  ~Baresip();
  Baresip(const Baresip&) = delete;
  Baresip& operator=(const Baresip&) = delete;

  // One ctrl_tcp command; the response's JSON text, or nullopt when none
  // came within `timeout`.
  std::optional<std::string> Command(const std::string& command, const std::string& params = "",
                                     std::chrono::milliseconds timeout = 5s);
  // The first event of `type` (and with `param`, when not empty) not yet
  // returned; its JSON text, or nullopt when none came within `timeout`.
  std::optional<std::string> WaitForEvent(const std::string& type, std::chrono::milliseconds timeout,
                                          const std::string& param = "");
  // Every event received so far, returned or not, as "TYPE param".
  std::vector<std::string> Events() const { return seen_; }

  // SIGTERM: baresip ends its calls, un-registers and closes its recordings.
  void Stop();
  // The recording of what it received ("dec") or sent ("enc"); empty when
  // there is none.
  std::string Recording(const std::string& kind) const;
  // Every recording of `kind`: name, samples and blocks with tone `hz`
  // (for failure messages).
  std::string DescribeRecordings(const std::string& kind, int hz) const;
  // The same for the call that began last (each call writes files of its
  // own, named by the second it began); empty when there is none.
  std::string LatestRecording(const std::string& kind) const;
  Process& process() { return *process_; }

 private:
  Baresip() = default;
  bool Connect(std::chrono::milliseconds timeout);
  // Reads what the socket has within `timeout` into the message list;
  // false when nothing came.
  bool Read(std::chrono::milliseconds timeout);

  TempDir dir_{"k2v-baresip"};
  std::unique_ptr<Process> process_;
  int socket_ = -1;
  uint16_t ctrl_port_ = 0;
  std::string host_, netns_;
  std::string buffer_;
  std::vector<std::string> messages_;  // not yet taken, in arrival order
  std::vector<std::string> seen_;
  uint64_t next_token_ = 1;
};

// The 16-bit samples of a mono PCM WAV file (empty when it cannot be read).
// The sizes in the header are not trusted: a file whose writer was stopped
// early still yields what it holds.
std::vector<int16_t> ReadWavSamples(const std::string& path);

// The samples of a raw file of signed 16-bit little-endian samples.
std::vector<int16_t> ReadRawSamples(const std::string& path);

// How many blocks of `block` samples (at 8000 Hz) carry a tone of `hz`:
// loud enough (RMS above `min_rms`) and with nearly all their energy in that
// one frequency, so that another tone, a mixture or noise does not count.
int ToneBlocks(const std::vector<int16_t>& samples, double hz, size_t block = 800, double min_rms = 300);

}  // namespace k2v::testing
