#include "tests/harness/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/harness/natlab.h"

namespace k2v::testing {

std::unique_ptr<PacketCapture> PacketCapture::Start(const std::string& filter, std::string* error) {
  return Start(filter, "", {"lo"}, error);
}

std::unique_ptr<PacketCapture> PacketCapture::Start(const std::string& filter, const std::string& netns,
                                                    const std::vector<std::string>& interfaces,
                                                    std::string* error) {
  std::unique_ptr<PacketCapture> capture(new PacketCapture());
  // dumpcap itself, not tshark: tshark says "Capturing on" as it starts
  // dumpcap, tens of milliseconds (more on a busy machine) before the
  // kernel hands over a packet, and what crosses meanwhile is lost without
  // a drop counted. dumpcap names its file once it captures.
  std::vector<std::string> argv{"dumpcap"};
  for (const auto& interface : interfaces) argv.insert(argv.end(), {"-i", interface});
  // A kernel buffer of 64 MiB (the default is 2): a burst on a busy machine
  // waits there for dumpcap instead of being dropped.
  argv.insert(argv.end(), {"-B", "64", "-f", filter, "-w", capture->dir_ / "capture.pcap"});
  capture->process_ = StartService(
      {.argv = Wrap(netns, argv), .cwd = capture->dir_.path(), .name = "dumpcap"},
      [](Process& p) { return p.WaitForLine("File: ", 0ms).has_value(); }, 20s, error);
  if (!capture->process_) return nullptr;
  return capture;
}

PacketCapture::~PacketCapture() { Stop(); }

void PacketCapture::Stop() {
  if (!process_ || !process_->Running()) return;
  // The kernel hands captured packets to dumpcap in blocks, a block when it
  // is full or its time-out has passed; SIGINT loses a block not yet handed
  // over (the last packets of a test). So the file must first stop growing
  // for a second, which is several block time-outs.
  std::error_code ignored;
  const auto file = dir_ / "capture.pcap";
  auto size = std::filesystem::file_size(file, ignored);
  auto stable_since = std::chrono::steady_clock::now();
  const auto give_up = stable_since + 10s;
  while (std::chrono::steady_clock::now() < give_up && std::chrono::steady_clock::now() - stable_since < 1s) {
    std::this_thread::sleep_for(100ms);
    const auto now_size = std::filesystem::file_size(file, ignored);
    if (now_size != size) {
      size = now_size;
      stable_since = std::chrono::steady_clock::now();
    }
  }
  // SIGINT: dumpcap writes out what it holds, closes the file and says
  // what it received and dropped.
  process_->Signal(SIGINT);
  if (!process_->WaitExit(10s)) process_->Stop(1s);
}

uint64_t PacketCapture::Dropped() {
  Stop();
  // dumpcap ends with a line per interface: "Packets received/dropped on
  // interface 'lo': 400/0 (pcap:0/dumpcap:0/flushed:0/ps_ifdrop:0)". pcap
  // counts what the kernel could not queue for it, dumpcap what it could
  // not write; flushed went before the capture began, and ps_ifdrop is the
  // interface's own count of everyone's traffic.
  static const std::regex kCounts(R"(received/dropped on interface .*\(pcap:(\d+)/dumpcap:(\d+)/)");
  uint64_t dropped = 0;
  bool reported = false;
  for (const auto& line : process_->Lines()) {
    std::smatch match;
    if (!std::regex_search(line, match, kCounts)) continue;
    reported = true;
    dropped += std::stoull(match[1]) + std::stoull(match[2]);
  }
  // No report: dumpcap did not end by itself (killed), so nothing is known.
  return reported ? dropped : UINT64_MAX;
}

namespace {

std::string RunForOutput(const std::string& command, int* status) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    *status = -1;
    return text;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  *status = pclose(pipe);
  return text;
}

// tshark decodes some UDP and TCP ports as protocols of their own before it
// looks for SIP, SDP or RTP by their content: UDP 12000-12004 as LLC, 20000
// as DNP3, 27960 as Quake III, about a hundred in all. The tests' ports come
// from blocks that cover such ports, and a call whose proxy sat on 12000 or
// whose far phone took 12002 for media read as no SIP and no RTP at all. So
// every protocol tshark gives a port of its own is turned off for reading,
// but for the ones the tests look for.
const std::vector<std::string>& PortProtocolsOff() {
  static const std::vector<std::string> options = [] {
    static const std::set<std::string> kRead{"sip", "sdp", "rtp", "rtcp", "rtpevent", "stun", "data"};
    int status = 0;
    std::istringstream lines(RunForOutput("tshark -G decodes 2>/dev/null", &status));
    std::set<std::string> protocols;
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream cells(line);
      std::string table, selector, protocol;
      if (!std::getline(cells, table, '\t') || !std::getline(cells, selector, '\t') ||
          !std::getline(cells, protocol)) {
        continue;
      }
      if ((table == "udp.port" || table == "tcp.port") && !kRead.count(protocol)) protocols.insert(protocol);
    }
    std::vector<std::string> off;
    for (const auto& protocol : protocols) off.insert(off.end(), {"--disable-protocol", protocol});
    return off;
  }();
  return options;
}

}  // namespace

std::vector<std::vector<std::string>> PacketCapture::Read(const std::vector<std::string>& decode_as,
                                                          const std::string& display_filter,
                                                          const std::vector<std::string>& fields) {
  std::vector<std::string> options;
  for (const auto& rule : decode_as) options.insert(options.end(), {"-d", rule});
  return ReadWith(options, display_filter, fields);
}

std::vector<std::vector<std::string>> PacketCapture::ReadWith(const std::vector<std::string>& options,
                                                              const std::string& display_filter,
                                                              const std::vector<std::string>& fields) {
  // A capture that lost packets, or a read that failed, would pass for a
  // wire that carried nothing: either is the test's failure, said as such.
  if (const uint64_t dropped = Dropped(); dropped != 0) {
    ADD_FAILURE() << "the capture lost " << dropped
                  << " packets (tshark: dropped from the interface); what it "
                  << "holds is not what crossed the wire";
  }
  const std::string errors = dir_ / "read-errors.txt";
  std::string command = "tshark -r " + ShellQuote(dir_ / "capture.pcap");
  for (const auto& option : PortProtocolsOff()) command += " " + ShellQuote(option);
  for (const auto& option : options) command += " " + ShellQuote(option);
  if (!display_filter.empty()) command += " -Y " + ShellQuote(display_filter);
  command += " -T fields -E separator=/t";
  for (const auto& field : fields) command += " -e " + ShellQuote(field);
  command += " 2>" + ShellQuote(errors);
  std::vector<std::vector<std::string>> rows;
  int status = 0;
  const std::string text = RunForOutput(command, &status);
  if (status != 0) {
    std::ifstream said(errors);
    const std::string words((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "tshark failed to read the capture (wait status " << status << "): " << words;
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

}  // namespace k2v::testing
