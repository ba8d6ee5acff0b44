// Test harness: dumpcap watching loopback, for what only the wire shows (the
// RTP header fields a phone chooses, its RTCP). It writes a capture file in
// a directory of its own; the packets are read back from it once stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/process.h"

namespace k2v::testing {

class PacketCapture {
 public:
  // Captures what matches `filter` (a capture filter, e.g. "udp port
  // 20000") on lo; returns once the capture is taking packets, nullptr
  // (with dumpcap's words in `error`) when it does not get there.
  static std::unique_ptr<PacketCapture> Start(const std::string& filter, std::string* error);
  // The same on interfaces `interfaces` of network namespace `netns`.
  static std::unique_ptr<PacketCapture> Start(const std::string& filter, const std::string& netns,
                                              const std::vector<std::string>& interfaces, std::string* error);
  ~PacketCapture();
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  // Ends the capture; dumpcap closes its file first.
  void Stop();
  // The packets the capture lost (the kernel could not queue them for
  // dumpcap, or dumpcap could not write them), as dumpcap reports them when
  // it ends; UINT64_MAX when it made no report. Stops the capture first.
  // A busy loopback (other tests' floods) can outrun a capture, and then
  // "no packets" would say nothing of the phone.
  uint64_t Dropped();
  // The fields of every captured packet that passes `display_filter`, one
  // row per packet, in capture order. `decode_as` are tshark -d rules such
  // as "udp.port==20000,rtp". Stops the capture first. A capture that
  // dropped packets, or a read tshark could not finish, fails the test.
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
