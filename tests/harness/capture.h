// Test harness: tshark watching loopback, for what only the wire shows (the
// RTP header fields a phone chooses, its RTCP). It writes a capture file in
// a directory of its own; the packets are read back from it once stopped.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

class PacketCapture {
 public:
  // Captures what matches `filter` (a capture filter, e.g. "udp port
  // 20000") on lo; returns once tshark says it is capturing, nullptr (with
  // tshark's words in `error`) when it does not get there.
  static std::unique_ptr<PacketCapture> Start(const std::string& filter, std::string* error);
  // The same on interfaces `interfaces` of network namespace `netns`.
  static std::unique_ptr<PacketCapture> Start(const std::string& filter, const std::string& netns,
                                              const std::vector<std::string>& interfaces, std::string* error);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Ends the capture; tshark closes its file first.
  void Stop();
  // The fields of every captured packet that passes `display_filter`, one
  // row per packet, in capture order. `decode_as` are tshark -d rules such
  // as "udp.port==20000,rtp". Stops the capture first.
  std::vector<std::vector<std::string>> Read(const std::vector<std::string>& decode_as,
                                             const std::string& display_filter,
                                             const std::vector<std::string>& fields);
  // The same with any tshark reading options (e.g. "-o",
  // "rtp.heuristic_rtp:TRUE" to find RTP on any port).
  std::vector<std::vector<std::string>> ReadWith(const std::vector<std::string>& options,
                                                 const std::string& display_filter,
                                                 const std::vector<std::string>& fields);
  Process& process() { return *process_; }
  // The capture file (complete once stopped).
  std::string path() const { return dir_ / "capture.pcap"; }

 private:
  PacketCapture() = default;
  TempDir dir_{"k2v-capture"};
  std::unique_ptr<Process> process_;
};

}  // namespace k2v::testing
