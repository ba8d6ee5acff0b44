// Test fixture: an in-process SIP server on a private dbus-daemon of the
// test's own, with every log line of the server and its media engine
// captured, and a client connection on the same bus.
#pragma once

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>

#include <memory>
#include <ostream>
#include <string>

#include "sip_server/sip_server.h"
#include "tests/harness/bus.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::sip_server {

// A failed expectation on a status shows its number and name, not a byte.
inline void PrintTo(Status status, std::ostream* out) {
  *out << unsigned{static_cast<uint8_t>(status)} << " (" << CallStatusName(status)
       << RegisterStatusName(status) << ")";
}

}  // namespace k2v::sip_server

namespace k2v::sip_server::testing {

class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    server.reset();
    if (client && signals) client->leaveEventLoop();
    signals.reset();
    client.reset();
  }

  // Starts the bus and makes it this process's session bus.
  void StartBus() {
    std::string error;
    bus = k2v::testing::PrivateBus::Start(&error);
    ASSERT_TRUE(bus) << error;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  }
  // The client connection; with `record_signals`, a recorder of the daemon's
  // signals and the connection's event loop on a thread of its own.
  void ConnectClient(bool record_signals) {
    client = sdbus::createSessionBusConnectionWithAddress(bus->address());
    if (!record_signals) return;
    signals = std::make_unique<k2v::testing::SignalRecorder>(*client, "com.velmora.k2v");
    client->enterEventLoopAsync();
  }
  // A server (and media engine) logging into `log`.
  std::unique_ptr<SIPServer> NewServer() {
    auto made = SIPServer::New(1);
    made->log = xlog::Xlog(log);
    made->log.SetPrefix("[SIPServer-%d] ", 1);
    made->RTPServer->log = xlog::Xlog(log);
    made->RTPServer->log.SetPrefix("[RTPServer-%d] ", 2);
    made->sip_transport->Log() = xlog::Xlog(log);
    made->sip_transport->Log().SetPrefix("[Transport-%d] ", 1);
    return made;
  }

  std::shared_ptr<xlog::testing::CaptureWriter> log = std::make_shared<xlog::testing::CaptureWriter>();
  std::unique_ptr<k2v::testing::PrivateBus> bus;
  std::unique_ptr<sdbus::IConnection> client;
  std::unique_ptr<k2v::testing::SignalRecorder> signals;
  std::unique_ptr<SIPServer> server;
};

}  // namespace k2v::sip_server::testing
