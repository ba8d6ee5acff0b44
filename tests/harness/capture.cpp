#include "tests/harness/capture.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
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
  std::vector<std::string> argv{"tshark"};
  for (const auto& interface : interfaces) argv.insert(argv.end(), {"-i", interface});
  argv.insert(argv.end(), {"-f", filter, "-w", capture->dir_ / "capture.pcap"});
  capture->process_ = StartService(
      {.argv = Wrap(netns, argv), .cwd = capture->dir_.path(), .name = "tshark"},
      // Said once the capture is running, not merely started.
      [](Process& p) { return p.WaitForLine("Capturing on", 0ms).has_value(); }, 20s, error);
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
  // SIGINT: tshark and its dumpcap write out what they hold and close the file.
  process_->Signal(SIGINT);
  if (!process_->WaitExit(10s)) process_->Stop(1s);
}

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
  Stop();
  std::string command = "tshark -r " + ShellQuote(dir_ / "capture.pcap");
  for (const auto& option : options) command += " " + ShellQuote(option);
  if (!display_filter.empty()) command += " -Y " + ShellQuote(display_filter);
  command += " -T fields -E separator=/t";
  for (const auto& field : fields) command += " -e " + ShellQuote(field);
  command += " 2>/dev/null";
  std::vector<std::vector<std::string>> rows;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return rows;
  std::string text;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  pclose(pipe);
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
