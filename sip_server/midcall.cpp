// Changes to an established call: hold and resume from the dialer.
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

bool SIPServer::HoldCall(bool on) {
  log.Info("HoldCall - on: ", on ? "true" : "false", " - no established call");
  return false;
}

}  // namespace k2v::sip_server
