// Template part of SIPServer::DbusEmit; included by sip_server.h only.
#pragma once

#include <sdbus-c++/Message.h>

#include "sip_server/bus_text.h"

namespace k2v::sip_server {

template <typename... Args>
bool SIPServer::DbusEmit(std::string_view name, const Args&... arguments) {
  return EmitSignal(name, [&](sdbus::Signal& signal) {
    (void)signal;
    // Text from the network (display names, URIs) goes out as valid UTF-8.
    (static_cast<void>(signal << BusText(arguments)), ...);
  });
}

}  // namespace k2v::sip_server
