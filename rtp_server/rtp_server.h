// The media engine: one RTP session that serves call after call.
//
// Created by the SIP server at start-up and kept for the life of the process.
// Threads: the run flags are written by the bus threads and the main thread's
// shutdown and polled by the media workers, so they are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "xlog/xlog.h"

namespace k2v::rtp_server {

class RTPServer {
 public:
  // A session with its defaults: no socket and no worker yet.
  static std::unique_ptr<RTPServer> New(uint64_t id);

  // Stops both media workers at their next turn.
  void Exit();

  xlog::Xlog log;
  uint64_t ServerId = 0;
  std::atomic<bool> RunServer{false};
  std::atomic<bool> RunAudioHandler{false};

 private:
  RTPServer() = default;
};

}  // namespace k2v::rtp_server
