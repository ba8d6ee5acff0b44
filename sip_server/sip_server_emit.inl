// Template part of SIPServer::DbusEmit; included by sip_server.h only.
#pragma once

#include <sdbus-c++/Message.h>

namespace k2v::sip_server {

template <typename... Args>
bool SIPServer::DbusEmit(std::string_view name, const Args&... arguments) {
  return EmitSignal(name, [&](sdbus::Signal& signal) {
    (void)signal;
    (static_cast<void>(signal << arguments), ...);
  });
}

}  // namespace k2v::sip_server
