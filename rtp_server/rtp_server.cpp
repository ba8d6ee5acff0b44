#include "rtp_server/rtp_server.h"

namespace k2v::rtp_server {

std::unique_ptr<RTPServer> RTPServer::New(uint64_t id) {
  std::unique_ptr<RTPServer> server(new RTPServer());
  server->ServerId = id;
  server->log.SetPrefix("[RTPServer-%d] ", static_cast<int>(id));
  return server;
}

void RTPServer::Exit() {
  RunServer = false;
  RunAudioHandler = false;
}

}  // namespace k2v::rtp_server
