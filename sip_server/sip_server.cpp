#include "sip_server/sip_server.h"

#include "sip_server/dbus_handler.h"

namespace k2v::sip_server {

std::unique_ptr<SIPServer> SIPServer::New(uint16_t id) {
  std::unique_ptr<SIPServer> server(new SIPServer());
  server->ServerId = id;
  server->log.SetPrefix("[SIPServer-%d] ", id);
  server->RTPServer = rtp_server::RTPServer::New(2);
  return server;
}

SIPServer::~SIPServer() { DbusClose(); }

void SIPServer::Exit() {
  if (RTPServer) RTPServer->Exit();
  RunServer = false;
}

}  // namespace k2v::sip_server
