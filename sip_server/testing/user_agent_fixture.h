// Test fixture: the SIP user agent in one process, bound on loopback, with
// a raw UDP peer as its registrar or proxy, a test clock and a real
// dbus-daemon for its signals; and helpers to read and answer messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "sip_server/testing/server_fixture.h"
#include "tests/harness/sip_peers.h"

namespace k2v::sip_server::testing {

using namespace std::chrono_literals;
using k2v::testing::FreeUdpPort;

// The value of header `name` in `message` ("" when absent).
inline std::string Header(const std::string& message, const std::string& name) {
  std::smatch match;
  if (std::regex_search(message, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))) return match[1];
  return "";
}

inline std::string Request(const std::string& method, const std::string& to_user, uint16_t from_port,
                           const std::string& call_id, const std::string& extra = "",
                           const std::string& body = "") {
  return method + " sip:" + to_user + "@127.0.0.1 SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from_port) + ";branch=z9hG4bK-" + call_id + "\r\n" +
         "From: <sip:server@127.0.0.1>;tag=abc\r\nTo: <sip:" + to_user +
         "@example.test>\r\nCall-ID: " + call_id + "\r\nCSeq: 1 " + method + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A response to `request` with the given status line and extra headers.
inline std::string Respond(const std::string& request, const std::string& status,
                           const std::string& extra = "") {
  std::string to = Header(request, "To");
  if (to.find(";tag=") == std::string::npos) to += ";tag=srv";
  return "SIP/2.0 " + status + "\r\nVia: " + Header(request, "Via") + "\r\nFrom: " + Header(request, "From") +
         "\r\nTo: " + to + "\r\nCall-ID: " + Header(request, "Call-ID") +
         "\r\nCSeq: " + Header(request, "CSeq") + "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}

// Parameter `name` of a header value ("tag" of a From), "" when absent.
inline std::string Param(const std::string& value, const std::string& name) {
  auto at = value.find(";" + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return value.substr(at, value.find_first_of(";>", at) - at);
}

// The first line of a message.
inline std::string RequestLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

// The values of every `name` header line, in order.
inline std::vector<std::string> AllHeaders(const std::string& message, const std::string& name) {
  std::vector<std::string> out;
  size_t at = 0;
  const std::string key = "\r\n" + name + ": ";
  while ((at = message.find(key, at)) != std::string::npos) {
    at += key.size();
    out.push_back(message.substr(at, message.find("\r\n", at) - at));
  }
  return out;
}

class UserAgentTest : public ServerFixture {
 protected:
  void SetUp() override {
    StartBus();
    ConnectClient(/*record_signals=*/true);
    server = NewServer();
    server->clock = [this] { return now.load(); };
    server->wall_clock = [this] { return now.load(); };
    ASSERT_TRUE(server->DbusOpen());
  }

  // Binds the server on loopback and starts its receive loop and scheduler.
  void Start(const std::string& bind_address = "127.0.0.1", const std::string& local_address = "127.0.0.1") {
    SIPServer::AddressSettings settings;
    settings.bind_address = bind_address;
    settings.bind_port = sip_port = FreeUdpPort();
    settings.local_address = local_address;
    server->SetAddresses(settings);
    ASSERT_EQ(server->StartWorkers(), SIPServer::StartResult::Started);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s));
  }

  void AddAccount(uint8_t index, const std::string& name, uint16_t registrar_port, int64_t interval = 0,
                  const std::string& server_address = "127.0.0.1") {
    auto account = std::make_shared<SIPAccount>();
    account->Index = index;
    account->Name = account->AuthName = name;
    account->Password = name + "pw";
    account->Domain = "example.test";
    account->ServerAddress = server_address;
    account->ServerPort = registrar_port;
    account->RegisterInterval = interval;
    server->StoreAccount(account);
  }

  // The statuses signalled as `member`, of every account or of one.
  std::vector<std::string> Statuses(const std::string& member, int account_index = -1) {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == member && (account_index < 0 || s.args[0] == std::to_string(account_index))) {
        out.push_back(s.args[1]);
      }
    }
    return out;
  }

  std::atomic<int64_t> now{1'700'000'000'000};
  uint16_t sip_port = 0;
  // A registrar or a proxy on 127.0.0.1.
  k2v::testing::UdpPeer peer;
};

}  // namespace k2v::sip_server::testing
