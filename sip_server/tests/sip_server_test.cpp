// The SIP user agent in one process against a raw UDP peer on loopback and a
// real dbus-daemon for its signals: transport, dispatch, registry,
// registration, keep-alives, message waiting and declined requests.
#include "sip_server/sip_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "sip_dns/sip_dns.h"
#include "sip_server/testing/user_agent_fixture.h"
#include "tests/harness/bus.h"
#include "tests/harness/sip_peers.h"
#include "xlog/testing/capture_writer.h"

namespace k2v::sip_server {
namespace {

using namespace std::chrono_literals;
using k2v::testing::FreeUdpPort;
using k2v::testing::PrivateBus;
using k2v::testing::SignalRecorder;
using k2v::testing::WaitUntil;

using CaptureWriter = xlog::testing::CaptureWriter;

using k2v::testing::UdpPeer;
using testing::Header;
using testing::Request;
using testing::RequestLine;
using testing::Respond;

class SipServerTest : public testing::UserAgentTest {};

TEST_F(SipServerTest, DeclinedRequestsAndShortDatagrams) {
  Start();
  peer.SendTo(sip_port, "123456789");  // nine bytes: dropped
  // INFO and UPDATE only exist inside a call: outside one, 481.
  for (const char* method : {"SUBSCRIBE", "PUBLISH", "REGISTER", "MESSAGE", "INFO", "UPDATE", "FOO"}) {
    peer.SendTo(sip_port, Request(method, "alice", peer.port(), std::string("c-") + method));
    std::string answer = peer.Receive();
    const bool in_dialog_only = std::string_view(method) == "INFO" || std::string_view(method) == "UPDATE";
    const std::string status = in_dialog_only ? "SIP/2.0 481 Call/Transaction Does Not Exist\r\n"
                                              : "SIP/2.0 405 Method Not Allowed\r\n";
    EXPECT_EQ(answer.rfind(status, 0), 0u) << method << ": " << answer;
    EXPECT_EQ(Header(answer, "Call-ID"), std::string("c-") + method);
    EXPECT_EQ(Header(answer, "User-Agent"), "k2v");
  }
  EXPECT_EQ(log->Count("HandleRequestUnhandled [c-MESSAGE] - unhandled method declined: MESSAGE"), 1u);
  EXPECT_EQ(log->Count("HandleRequestSubscribe [c-SUBSCRIBE] - SUBSCRIBE declined - from: server"), 1u);
  EXPECT_EQ(peer.Receive(200), "");  // nothing for the nine bytes
}

// `message` without its header line `name`.
std::string Without(const std::string& message, const std::string& name) {
  return std::regex_replace(message, std::regex("\r\n" + name + ":[^\r]*"), "");
}

// Whatever is not a SIP request or response with Via, From, To, Call-ID and
// CSeq is dropped unanswered (a reply would amplify a forged datagram), and
// the loop goes on.
TEST_F(SipServerTest, HostileDatagramsNeverStopTheLoopAndGetNoAnswer) {
  Start();
  const std::string options = Request("OPTIONS", "alice", peer.port(), "bad");
  const std::string hostile[] = {
      "garbage-19-bytes!!\n",
      std::string(1500, 'A'),
      "SIP/2.0 200 OK\r\nCall-ID: unknown\r\nCSeq: 1 REGISTER\r\n\r\n",
      "SIP/2.0 404 Not Found\r\nCall-ID: unknown-2\r\n\r\n",
      std::string("INVITE \0\0\0\xff\xfe sip:x SIP/2.0\r\n\r\n", 30),
      "OPTIONS sip:a SIP/2.0\r\nVia: " + std::string(1400, 'v') + "\r\n\r\n",
      "\r\n\r\n\r\n\r\n\r\n\r\n",
      Without(options, "Via"),
      Without(options, "From"),
      Without(options, "To"),
      Without(options, "Call-ID"),
      Without(options, "CSeq"),
      std::regex_replace(options, std::regex("Call-ID: bad"), "Call-ID: "),
      Without(Respond(options, "200 OK"), "Via"),
      // A start line of two words is none: every header is there, but it is
      // neither a request nor a response.
      "OPTIONS sip:alice@127.0.0.1" + options.substr(options.find("\r\n")),
      // What a dropped datagram says of our address is not learned either.
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;received=203.0.113.66;rport=4066\r\n\r\n",
  };
  const std::string own_address = server->OwnSIPAddress();
  for (const auto& datagram : hostile) peer.SendTo(sip_port, datagram);
  // A well-formed response without a dialog is still reported, with no
  // account and no call; a well-formed request is still answered.
  peer.SendTo(sip_port, Respond(Request("REGISTER", "alice", peer.port(), "unknown"), "200 OK"));
  peer.SendTo(sip_port, Request("MESSAGE", "alice", peer.port(), "after"));
  std::string answer = peer.Receive();
  EXPECT_EQ(Header(answer, "Call-ID"), "after") << answer;
  EXPECT_EQ(log->Count("HandleDialog - dropped, not a SIP request or response"), std::size(hostile));
  EXPECT_EQ(server->OwnSIPAddress(), own_address);
  auto response = signals->WaitFor("sip_response", 5s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->args, (std::vector<std::string>{"255", "0", "unknown", "0", "200", "OK"}));
}

TEST_F(SipServerTest, KeepaliveOptions) {
  Start();
  AddAccount(7, "alice", peer.port());
  peer.SendTo(sip_port, Request("OPTIONS", "alice", peer.port(), "ka-1"));
  std::string answer = peer.Receive();
  EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(Header(answer, "Allow"), "INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, INFO, NOTIFY");
  auto first = signals->WaitFor("keepalive", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->args, (std::vector<std::string>{"7", "true", "alice", "example.test", "0", "0"}));
  // The arrival is stored after the signal and before this line: only then
  // may the clock move on.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log->Count("OPTIONS answered - account index: 7, from: server (127.0.0.1:" +
                          std::to_string(peer.port()) + "), interval: 0") == 1;
      },
      5s));

  int64_t first_arrival = now;
  now += 30'000;
  size_t mark = signals->Count();
  peer.SendTo(sip_port, Request("OPTIONS", "alice", peer.port(), "ka-2"));
  peer.Receive();
  auto second = signals->WaitFor("keepalive", 5s, mark);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->args[4], std::to_string(first_arrival));
  EXPECT_EQ(second->args[5], "30000");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log->Count("OPTIONS answered - account index: 7, from: server (127.0.0.1:" +
                          std::to_string(peer.port()) + "), interval: 30") == 1;
      },
      5s));

  // No account: answered, no signal.
  mark = signals->Count();
  peer.SendTo(sip_port, Request("OPTIONS", "nobody", peer.port(), "ka-3"));
  EXPECT_EQ(peer.Receive().rfind("SIP/2.0 200 OK", 0), 0u);
  // The answer goes out before the account lookup, so the line may follow it.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log->Count("HandleRequestOptions [ka-3] - OPTIONS answered but no matching SIP account") == 1;
      },
      5s));
  EXPECT_FALSE(signals->WaitFor("keepalive", 300ms, mark));
}

TEST_F(SipServerTest, MessageSummaryNotify) {
  Start();
  AddAccount(3, "alice", peer.port());
  struct Case {
    std::string to_user;
    std::string body;
    std::vector<std::string> signal;  // empty: no signal
    std::string content_type = "application/simple-message-summary";
  };
  const Case cases[] = {
      {"alice",
       "Messages-Waiting: yes\r\nMessage-Account: sip:*97@192.0.2.1\r\nVoice-Message: 2/8 (0/2)\r\n",
       {"3", "*97", "192.0.2.1", "true", "2", "8", "0", "2"}},
      {"alice",
       "Messages-Waiting: no\r\nMessage-Account: sip:*97@192.0.2.1\r\n",
       {"3", "*97", "192.0.2.1", "false", "0", "0", "0", "0"}},
      {"alice",
       "messages-waiting:  YES \nMessage-Account: sip:vm@h\nVoice-Message: 3/4\n",
       {"3", "vm", "h", "true", "3", "4", "0", "0"},
       "Application/Simple-Message-Summary; charset=utf-8"},
      {"stranger",
       "Messages-Waiting: yes\r\nMessage-Account: sip:vm@h\r\n",
       {"255", "vm", "h", "true", "0", "0", "0", "0"}},
      {"alice", "Messages-Waiting: yes\r\n", {}},
      {"alice", "Message-Account: sip:vm@h\r\nVoice-Message: 1/1\r\n", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string call_id = "mwi-" + std::to_string(n++);
    size_t mark = signals->Count();
    peer.SendTo(sip_port,
                Request("NOTIFY", c.to_user, peer.port(), call_id,
                        "Event: message-summary\r\nContent-Type: " + c.content_type + "\r\n", c.body));
    std::string answer = peer.Receive();
    EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << call_id;
    auto signal = signals->WaitFor("vm_waiting", c.signal.empty() ? 300ms : 5s, mark);
    if (c.signal.empty()) {
      EXPECT_FALSE(signal) << call_id;
    } else {
      ASSERT_TRUE(signal) << call_id;
      EXPECT_EQ(signal->signature, "yssbuuuu");
      EXPECT_EQ(signal->args, c.signal) << call_id;
    }
  }
}

// Keep-alives and message-waiting reports are believed only from the server
// an account registers with: anyone else is answered as before and nothing
// is signalled.
TEST_F(SipServerTest, KeepaliveAndMessageWaitingOnlyFromTheAccountsServer) {
  Start();
  AddAccount(8, "bob", peer.port(), 0, /*server_address=*/"127.0.0.2");  // the peer sends from 127.0.0.1
  const std::string summary =
      "Event: message-summary\r\nContent-Type: application/simple-message-summary\r\n";
  const std::string waiting = "Messages-Waiting: yes\r\nMessage-Account: sip:*97@127.0.0.2\r\n";
  struct Case {
    std::string method, to_user, extra, body, line;
  };
  const Case cases[] = {
      {"OPTIONS", "bob", "", "",
       "HandleRequestOptions [f-0] - OPTIONS answered but not from the server of account index: 8, from: "
       "server (127.0.0.1:"},
      {"NOTIFY", "bob", summary, waiting,
       "HandleMWI [f-1] - MWI ignored, not from the server of account index: 8, from: server (127.0.0.1:"},
      // Addressed to no account: passed on only from a server of ours.
      {"NOTIFY", "stranger", summary, waiting,
       "HandleMWI [f-2] - MWI ignored, not from the server of account index: 255, from: server (127.0.0.1:"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string call_id = "f-" + std::to_string(n++);
    peer.SendTo(sip_port, Request(c.method, c.to_user, peer.port(), call_id, c.extra, c.body));
    std::string answer = peer.Receive();
    EXPECT_EQ(answer.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << call_id << ": " << answer;
    EXPECT_TRUE(WaitUntil([&] { return log->Count(c.line) == 1; }, 5s)) << c.line;
  }
  EXPECT_FALSE(signals->WaitFor("keepalive", 300ms));
  EXPECT_FALSE(signals->WaitFor("vm_waiting", 0ms));
  EXPECT_EQ(server->SipAccountByIndex(8)->RemoteKeepaliveReceived, 0);
}

TEST_F(SipServerTest, LearnsLocalAndExternalAddresses) {
  Start("0.0.0.0", "");
  EXPECT_EQ(server->OwnSIPAddress(), "");
  peer.SendTo(sip_port, Request("MESSAGE", "alice", peer.port(), "addr-1"));
  peer.Receive();
  EXPECT_EQ(server->OwnSIPAddress(), "127.0.0.1");
  EXPECT_EQ(server->OwnSIPPort(), sip_port);
  // A request's Via parameters describe its senders (here a phone behind a
  // proxy), never us.
  peer.SendTo(sip_port, Request("OPTIONS", "alice", peer.port(), "addr-2",
                                "Via: SIP/2.0/UDP 192.0.2.50:5999;received=192.0.2.50;rport=5999\r\n"));
  peer.Receive();
  EXPECT_EQ(server->OwnSIPAddress(), "127.0.0.1");
  EXPECT_EQ(server->OwnSIPPort(), sip_port);

  struct Case {
    std::string received;
    uint16_t rport;
    std::string address;
    uint16_t port;
  };
  const Case cases[] = {
      {"0.0.0.0", 0, "127.0.0.1", sip_port},        // never learned
      {"203.0.113.9", 0, "203.0.113.9", sip_port},  // an external address without port keeps the bind port
      {"203.0.113.10", 40000, "203.0.113.10", 40000},
      {"999.1.1.1", 40001, "203.0.113.10", 40001},
      {"", 0, "203.0.113.10", 40001},
  };
  for (const auto& c : cases) {
    server->UpdateExternalAddress(c.received, c.rport);
    EXPECT_EQ(server->OwnSIPAddress(), c.address) << c.received;
    EXPECT_EQ(server->OwnSIPPort(), c.port) << c.received;
  }
  auto settings = server->Addresses();
  settings.external_address_static = true;
  server->SetAddresses(settings);
  server->UpdateExternalAddress("198.51.100.1", 5);
  EXPECT_EQ(server->OwnSIPAddress(), "203.0.113.10");
}

TEST_F(SipServerTest, WildcardBindPutsTheRoutedAddressOnTheWire) {
  // StartServer with 0.0.0.0 and no local address; no datagram yet to learn from.
  Start("0.0.0.0", "0.0.0.0");
  AddAccount(1, "alice", peer.port());
  server->Register(1, nullptr);
  const std::string request = peer.Receive();
  const std::string own = "127.0.0.1:" + std::to_string(sip_port);
  EXPECT_EQ(Header(request, "Via").rfind("SIP/2.0/UDP " + own + ";branch=", 0), 0u) << request;
  EXPECT_EQ(Header(request, "Contact"), "<sip:alice@" + own + ">");
  EXPECT_EQ(request.find("0.0.0.0"), std::string::npos) << request;
  // In SDP the wildcard would even put the call on hold.
  const std::string offer = server->SDPOffer(SIPServer::IPuint32("127.0.0.1")).Marshall();
  EXPECT_NE(offer.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << offer;
  EXPECT_EQ(offer.find("0.0.0.0"), std::string::npos) << offer;
}

// `response` with what its sender says it saw of us added to the top Via.
std::string SeenAs(const std::string& response, const std::string& address, uint16_t port) {
  const std::string via = "\r\nVia: " + Header(response, "Via");
  std::string seen = response;
  seen.insert(seen.find(via) + via.size(), ";received=" + address + ";rport=" + std::to_string(port));
  return seen;
}

// The phone learns its public address only from its registrar answering its
// REGISTER; from then on what goes beyond the NAT names that address, and
// what stays on loopback or the phone's own network keeps the local one.
TEST_F(SipServerTest, PublicAddressComesFromOurRegistrarAndGoesOutside) {
  Start();
  AddAccount(1, "alice", peer.port());
  const auto learned = [&] {
    const auto settings = server->Addresses();
    return settings.external_address + ":" + std::to_string(settings.external_port);
  };
  server->Register(1, nullptr);
  const std::string request = peer.Receive();
  ASSERT_EQ(RequestLine(request).rfind("REGISTER ", 0), 0u) << request;
  peer.SendTo(sip_port, SeenAs(Respond(request, "200 OK"), "203.0.113.7", 40123));
  ASSERT_TRUE(WaitUntil([&] { return learned() == "203.0.113.7:40123"; }, 5s)) << learned();

  // Responses that must teach nothing, each saying it saw us elsewhere.
  UdpPeer stranger;
  struct Case {
    std::string name;
    std::function<std::string()> send;  // returns the Call-ID answered
  };
  const Case cases[] = {
      {"our REGISTER answered from a port it never went to",
       [&] {
         server->Register(1, nullptr);
         const std::string again = peer.Receive();
         stranger.SendTo(sip_port, SeenAs(Respond(again, "200 OK"), "198.51.100.66", 4066));
         return Header(again, "Call-ID");
       }},
      {"a REGISTER we never sent",
       [&] {
         const std::string forged = Request("REGISTER", "alice", peer.port(), "forged-register");
         peer.SendTo(sip_port, SeenAs(Respond(forged, "200 OK"), "198.51.100.66", 4066));
         return std::string("forged-register");
       }},
      {"our INVITE answered by the registrar's address",
       [&] {
         EXPECT_TRUE(server->Invite(1, "bob", nullptr));
         const std::string invite = peer.Receive();
         // Towards loopback the local address stays, learned or not.
         const std::string own = "127.0.0.1:" + std::to_string(sip_port);
         EXPECT_EQ(Header(invite, "Via").rfind("SIP/2.0/UDP " + own + ";", 0), 0u) << invite;
         EXPECT_EQ(Header(invite, "Contact"), "<sip:alice@" + own + ">");
         EXPECT_NE(invite.find("\r\nc=IN IP4 127.0.0.1\r\n"), std::string::npos) << invite;
         peer.SendTo(sip_port, SeenAs(Respond(invite, "486 Busy Here"), "198.51.100.66", 4066));
         EXPECT_EQ(RequestLine(peer.Receive()).rfind("ACK ", 0), 0u);
         return Header(invite, "Call-ID");
       }},
  };
  for (const auto& c : cases) {
    const size_t mark = signals->Count();
    const std::string call_id = c.send();
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto all = signals->All();
          return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), [&](const auto& s) {
            return s.member == "sip_response" && s.args[2] == call_id;
          });
        },
        5s))
        << c.name;
    EXPECT_EQ(learned(), "203.0.113.7:40123") << c.name;
  }

  // An INVITE beyond the NAT (a TEST-NET server: nothing has to answer, the
  // request as built is what went out) names the public address and port
  // in its Via, its Contact and its SDP; the media port stays ours.
  AddAccount(2, "carol", 5060, 0, "198.51.100.9");
  server->Invite(2, "bob", nullptr);  // false on a machine without a route there
  std::shared_ptr<SIPPacket> sent;
  for (const auto& dialog : server->dialogsSnapshot()) {
    std::lock_guard lock(dialog->mutex);
    if (dialog->Call && dialog->AccountIndex() == 2) sent = dialog->CallRequest;
  }
  ASSERT_TRUE(sent);
  SIPPacket copy = *sent;
  const std::string invite = copy.Marshall();
  const std::string public_address = "203.0.113.7:40123";
  EXPECT_EQ(Header(invite, "Via").rfind("SIP/2.0/UDP " + public_address + ";branch=", 0), 0u) << invite;
  EXPECT_EQ(Header(invite, "Contact"), "<sip:carol@" + public_address + ">");
  EXPECT_TRUE(std::regex_search(invite, std::regex("\r\no=k2v [1-9][0-9]* 1 IN IP4 203\\.0\\.113\\.7\r\n")))
      << invite;
  EXPECT_NE(invite.find("\r\nc=IN IP4 203.0.113.7\r\n"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\r\nm=audio " + std::to_string(server->RTPServer->RTPPort()) + " "),
            std::string::npos)
      << invite;
  EXPECT_EQ(invite.find("127.0.0.1"), std::string::npos) << invite;
}

// Beyond the NAT is what is neither loopback nor on a subnet of one of the
// phone's interfaces.
TEST_F(SipServerTest, OutsideIsNeitherLoopbackNorTheOwnNetwork) {
  const auto outside = [&](const char* address) { return server->IsOutside(SIPServer::IPuint32(address)); };
  EXPECT_FALSE(server->IsOutside(0));
  EXPECT_FALSE(outside("127.0.0.1"));
  EXPECT_FALSE(outside("127.8.9.10"));
  EXPECT_TRUE(outside("198.51.100.9"));
  // Every address of an interface that is up, and a neighbour on its subnet.
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET || !(entry->ifa_flags & IFF_UP)) {
      continue;
    }
    const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    EXPECT_FALSE(server->IsOutside(address)) << entry->ifa_name;
    if (~mask != 0) {
      EXPECT_FALSE(server->IsOutside(address ^ 1)) << entry->ifa_name;
    }
  }
  freeifaddrs(list);
}

// A peer cannot write a line that passes for one of ours: the received
// datagram is dumped with every line marked, whatever it holds.
TEST_F(SipServerTest, ReceivedTextCannotForgeLogLines) {
  Start();
  const std::string forged =
      "X-Note: a\r\nERROR [SIPServer-1] Run - forged\r\nX-Bare: b\nWARN [SIPServer-1] too" +
      std::string("\0\r\n", 3);
  peer.SendTo(sip_port, Request("OPTIONS", "alice", peer.port(), "forged", forged));
  EXPECT_EQ(peer.Receive().rfind("SIP/2.0 200 OK\r\n", 0), 0u);
  ASSERT_TRUE(WaitUntil([&] { return log->Has("  | ERROR [SIPServer-1] Run - forged\n"); }, 5s));

  const std::string levels[] = {"FATAL ", "ERROR ", "WARN ", "INFO ", "DEBUG ", "TRACE "};
  std::lock_guard lock(log->mutex);
  for (const auto& written : log->lines) {
    size_t start = 0;
    for (size_t end; (end = written.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = written.substr(start, end - start);
      const bool level_first =
          std::any_of(std::begin(levels), std::end(levels),
                      [&](const std::string& level) { return line.rfind(level, 0) == 0; });
      // Only the first line of a write is ours; the rest are dump lines.
      if (start == 0) {
        EXPECT_TRUE(level_first) << line;
      } else {
        EXPECT_FALSE(level_first) << line;
        EXPECT_EQ(line.rfind(xlog::kDumpMarker, 0), 0u) << line;
      }
    }
    EXPECT_EQ(start, written.size()) << "a write must end with its line: " << written;
  }
  EXPECT_EQ(std::count_if(log->lines.begin(), log->lines.end(),
                          [](const std::string& written) {
                            return written.find("\n  | X-Bare: b\\n\n  | WARN [SIPServer-1] too\\x00\n") !=
                                   std::string::npos;
                          }),
            1);
}

TEST(SipServerHelpers, IPuint32AndPacketInfo) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  for (const auto& c : {Case{"10.0.0.1", 0x0A000001}, Case{"", 0}, Case{"1.2.3.999", 0x01020300},
                        Case{"1.2.3.4.5", 0x01020300}, Case{"1.2", 0x01020000}, Case{"a.b.c.d", 0},
                        Case{"255.255.255.255", 0xFFFFFFFF}}) {
    EXPECT_EQ(SIPServer::IPuint32(c.text), c.value) << c.text;
  }
  // Control data as the kernel lays it out on this platform.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = IPPROTO_IP;
  header->cmsg_type = IP_PKTINFO;
  header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  inet_pton(AF_INET, "192.168.1.5", &info.ipi_spec_dst);
  inet_pton(AF_INET, "192.168.1.255", &info.ipi_addr);
  memcpy(CMSG_DATA(header), &info, sizeof info);
  EXPECT_EQ(SIPServer::GetLocalAddress(control, sizeof control), "192.168.1.5");
  EXPECT_EQ(SIPServer::GetDestinationAddress(control, sizeof control), "192.168.1.255");
  EXPECT_EQ(SIPServer::GetLocalAddress(control, 4), "");
  header->cmsg_type = IP_TTL;
  EXPECT_EQ(SIPServer::GetLocalAddress(control, sizeof control), "");
}

TEST_F(SipServerTest, DialogRegistry) {
  AddAccount(1, "alice", 5060);
  AddAccount(2, "bob", 5060);
  AddAccount(4, "bob", 5060);
  auto fourth = server->SipAccountByIndex(4);
  auto mutable_fourth = std::const_pointer_cast<SIPAccount>(fourth);
  SIPPacket invite;
  invite.Parse(Request("INVITE", "alice", 5062, "call-1"));
  auto first = server->CreateDialog(kNoAccount, invite, false, true, true);
  invite.Parse(Request("INVITE", "alice", 5062, "call-2"));
  auto second = server->CreateDialog(kNoAccount, invite, false, true, true);
  EXPECT_EQ(first->active_call_id, 1u);
  EXPECT_EQ(second->active_call_id, 2u);
  EXPECT_EQ(first->AccountIndex(), 1);

  // Status only rises; each rise is one signal.
  server->UpdateCallStatus(*first, Status::kRinging);
  server->UpdateCallStatus(*first, Status::kAnswered);
  server->UpdateCallStatus(*first, Status::kAnswered);
  server->UpdateCallStatus(*first, Status::kProgress);
  ASSERT_TRUE(WaitUntil([&] { return Statuses("call_status").size() == 2; }, 5s));
  EXPECT_EQ(Statuses("call_status"), (std::vector<std::string>{"16", "17"}));
  EXPECT_EQ(log->Count("UpdateCallStatus [call-1] - can't decrease call status: 17 -> 15"), 1u);

  EXPECT_TRUE(server->CallsInProgress("call-1"));  // call-2 is at 0
  server->UpdateCallStatus(*second, Status::kEnded);
  EXPECT_FALSE(server->CallsInProgress("call-1"));

  // Removal 60 s after it was scheduled.
  EXPECT_TRUE(server->ScheduleDestroyDialog("call-2"));
  EXPECT_FALSE(server->ScheduleDestroyDialog("no-such"));
  now += 59'000;
  server->CleanupCallsDialogs();
  EXPECT_TRUE(server->DialogByCallId("call-2"));
  now += 1'100;
  server->CleanupCallsDialogs();
  EXPECT_FALSE(server->DialogByCallId("call-2"));
  EXPECT_TRUE(server->DialogByCallId("call-1"));
  EXPECT_EQ(log->Count("CleanupCallsDialogs [call-2] - deleted call: 2"), 1u);

  // A shared name needs the host to match.
  EXPECT_EQ(server->SipAccountByPeer("alice", "anywhere")->Index, 1);
  EXPECT_FALSE(server->SipAccountByPeer("bob", "anywhere"));
  mutable_fourth->Domain = "four.test";
  EXPECT_EQ(server->SipAccountByPeer("bob", "four.test")->Index, 4);
}

// The registrar side of one REGISTER exchange, played by the test.
struct RegisterExchange {
  std::string request;
  std::string call_id, cseq, from_tag, branch, authorization;
};

RegisterExchange ReadRegister(k2v::testing::UdpPeer& peer) {
  RegisterExchange r;
  r.request = peer.Receive();
  r.call_id = Header(r.request, "Call-ID");
  r.cseq = Header(r.request, "CSeq");
  std::smatch m;
  std::string from = Header(r.request, "From");
  if (std::regex_search(from, m, std::regex("tag=([^;]+)"))) r.from_tag = m[1];
  std::string via = Header(r.request, "Via");
  if (std::regex_search(via, m, std::regex("branch=([^;]+)"))) r.branch = m[1];
  r.authorization = Header(r.request, "Authorization");
  return r;
}

TEST_F(SipServerTest, RegistrationAnswersAChallenge) {
  Start();
  AddAccount(1, "alice", peer.port());
  server->Register(1, nullptr);
  auto first = ReadRegister(peer);
  ASSERT_EQ(first.request.rfind("REGISTER sip:example.test;transport=UDP SIP/2.0\r\n", 0), 0u)
      << first.request;
  EXPECT_EQ(first.cseq, "1 REGISTER");
  EXPECT_EQ(Header(first.request, "Expires"), "3600");
  EXPECT_EQ(Header(first.request, "Max-Forwards"), "69");
  EXPECT_EQ(first.authorization, "");

  peer.SendTo(sip_port, Respond(first.request, "401 Unauthorized",
                                "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n0nce\"\r\n"));
  auto second = ReadRegister(peer);
  EXPECT_EQ(second.call_id, first.call_id);
  EXPECT_EQ(second.cseq, "2 REGISTER");
  EXPECT_NE(second.from_tag, first.from_tag);
  EXPECT_NE(second.branch, first.branch);
  EXPECT_NE(second.authorization.find("uri=\"sip:example.test;transport=UDP\""), std::string::npos)
      << second.authorization;
  EXPECT_NE(second.authorization.find("username=\"alice\""), std::string::npos);

  peer.SendTo(sip_port, Respond(second.request, "200 OK"));
  ASSERT_TRUE(WaitUntil([&] { return Statuses("register_status").size() == 4; }, 5s));
  EXPECT_EQ(Statuses("register_status"), (std::vector<std::string>{"2", "3", "4", "5"}));
  ASSERT_TRUE(WaitUntil([&] { return server->SipAccountByIndex(1)->TimeRegistered == now; }, 5s));
  // sip_response follows the handler, so the 200's may come after the status.
  auto codes = [&] {
    std::vector<std::string> out;
    for (const auto& s : signals->All()) {
      if (s.member == "sip_response") out.push_back(s.args[4]);
    }
    return out;
  };
  ASSERT_TRUE(WaitUntil([&] { return codes().size() == 2; }, 5s));
  EXPECT_EQ(codes(), (std::vector<std::string>{"401", "200"}));
}

// A registrar may offer several challenges, one per header line: the
// strongest algorithm the phone computes is answered, in that algorithm;
// one it does not compute is never answered with a response in another,
// and alone it ends the attempt like a refusal.
TEST_F(SipServerTest, RegistrationAnswersTheStrongestChallenge) {
  namespace sip = network_packet::sip;
  Start();
  const std::string kRealm = "Digest realm=\"example.test\", ";
  struct Case {
    std::string challenges;
    const char* algorithm;  // answered with; nullptr: refused
    const char* nonce;
  } cases[] = {
      {"WWW-Authenticate: " + kRealm + "nonce=\"m\", algorithm=MD5\r\n" + "WWW-Authenticate: " + kRealm +
           "nonce=\"s\", qop=\"auth\", algorithm=SHA-256\r\n",
       "SHA-256", "s"},
      {"WWW-Authenticate: " + kRealm + "nonce=\"a\", qop=\"auth\", algorithm=SHA-256\r\n" +
           "WWW-Authenticate: " + kRealm + "nonce=\"b\", qop=\"auth\", algorithm=SHA-512-256\r\n" +
           "WWW-Authenticate: " + kRealm + "nonce=\"c\", qop=\"auth\"\r\n",
       "SHA-512-256", "b"},
      {"WWW-Authenticate: " + kRealm + "nonce=\"k\", algorithm=AKAv1-MD5\r\n" +
           "WWW-Authenticate: " + kRealm + "nonce=\"m\", algorithm=MD5-sess, qop=\"auth\"\r\n",
       "MD5-sess", "m"},
      {"WWW-Authenticate: " + kRealm + "nonce=\"k\", algorithm=AKAv1-MD5\r\n", nullptr, "k"},
      {"WWW-Authenticate: " + kRealm + "nonce=\"x\", algorithm=SHA-1, qop=\"auth\"\r\n" +
           "WWW-Authenticate: " + kRealm + "nonce=\"y\", algorithm=SHA-256, qop=\"auth-int\"\r\n",
       nullptr, "x"},
  };
  uint8_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.challenges);
    ++index;
    AddAccount(index, "alice", peer.port());
    server->Register(index, nullptr);
    auto first = ReadRegister(peer);
    ASSERT_FALSE(first.request.empty());
    peer.SendTo(sip_port, Respond(first.request, "401 Unauthorized", c.challenges));
    if (c.algorithm == nullptr) {
      ASSERT_TRUE(WaitUntil([&] { return Statuses("register_status", index).size() == 3; }, 5s));
      EXPECT_EQ(Statuses("register_status", index), (std::vector<std::string>{"2", "3", "20"}));
      EXPECT_TRUE(
          log->Has("WARN [SIPServer-1] Register [" + first.call_id + "] - challenge from 127.0.0.1:" +
                   std::to_string(peer.port()) + " not answered, digest algorithm \"" +
                   std::string(c.challenges.find("SHA-1") != std::string::npos ? "SHA-1" : "AKAv1-MD5") +
                   "\" is not one this phone computes: registration refused, account: alice (index " +
                   std::to_string(index) + ")"));
      EXPECT_EQ(peer.Receive(300), "");  // nothing was sent with a response it cannot compute
      continue;
    }
    auto second = ReadRegister(peer);
    ASSERT_FALSE(second.authorization.empty()) << second.request;
    sip::SIPPacket credentials;
    credentials.parse_authorization(second.authorization);
    EXPECT_EQ(credentials.AuthAlgorithm, c.algorithm);
    EXPECT_EQ(credentials.AuthNonce, c.nonce);
    EXPECT_EQ(credentials.AuthQOP, "auth");
    EXPECT_EQ(credentials.AuthNC, 1u);
    EXPECT_THAT(credentials.AuthCNonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(credentials.AuthResponse,
              sip::DigestResponse(sip::ReadDigestAlgorithm(c.algorithm), "alice", "example.test", "alicepw",
                                  "REGISTER", "sip:example.test;transport=UDP", c.nonce, 1,
                                  credentials.AuthCNonce, "auth"));
    peer.SendTo(sip_port, Respond(second.request, "200 OK"));
    ASSERT_TRUE(WaitUntil([&] { return Statuses("register_status", index).size() == 4; }, 5s));
  }
}

TEST_F(SipServerTest, WrongPasswordEndsAfterTwoChallengesAndRetriesEveryTenSeconds) {
  Start();
  AddAccount(1, "alice", peer.port(), /*interval=*/3600);
  server->SchedulerPass(now);  // due at once: both time stamps are 0
  int registers = 0;
  for (;;) {
    auto r = ReadRegister(peer);
    if (r.request.empty()) break;
    ++registers;
    peer.SendTo(sip_port, Respond(r.request, "401 Unauthorized",
                                  "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n" +
                                      std::to_string(registers) + "\"\r\n"));
  }
  EXPECT_EQ(registers, 3);
  ASSERT_TRUE(WaitUntil([&] { return log->Count("registration refused after 2 challenges") == 1; }, 5s));
  EXPECT_EQ(Statuses("register_status"), (std::vector<std::string>{"2", "3", "4", "20"}));

  // The scheduler waits 10 s from the last attempt, then starts a new one.
  now += 9'000;
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(300), "");
  now += 1'100;
  server->SchedulerPass(now);
  auto retry = ReadRegister(peer);
  EXPECT_EQ(retry.cseq, "4 REGISTER");
}

// A REGISTER that cannot be written ends its attempt at 20 with an ERROR
// line instead of leaving it at 2; the scheduler tries again 10 s later.
TEST_F(SipServerTest, UnsendableRegisterEndsTheAttemptAndIsRetried) {
  Start();
  // 0.0.0.0 is no destination; a broadcast is refused by a socket without
  // SO_BROADCAST.
  const std::string servers[] = {"0.0.0.0", "255.255.255.255"};
  for (uint8_t i = 0; i < std::size(servers); ++i) AddAccount(i + 1, "alice", 5060, 3600, servers[i]);
  server->SchedulerPass(now);  // due at once: both time stamps are 0
  for (uint8_t i = 0; i < std::size(servers); ++i) {
    ASSERT_TRUE(WaitUntil([&] { return Statuses("register_status", i + 1).size() == 2; }, 5s)) << servers[i];
    EXPECT_EQ(Statuses("register_status", i + 1), (std::vector<std::string>{"2", "20"})) << servers[i];
    EXPECT_EQ(server->SipAccountByIndex(i + 1)->TimeRegisterSent, 0) << servers[i];
  }
  EXPECT_EQ(log->Count("REGISTER could not be sent, registration failed - account: alice (index 1), "
                       "server: 0.0.0.0:5060"),
            1u);
  EXPECT_EQ(log->Count("REGISTER could not be sent, registration failed - account: alice (index 2), "
                       "server: 255.255.255.255:5060"),
            1u);

  // The retry comes as for an unanswered REGISTER (its spacing is shown by
  // the wrong-password test above).
  now += 10'100;
  server->SchedulerPass(now);
  for (uint8_t i = 0; i < std::size(servers); ++i) {
    ASSERT_TRUE(WaitUntil([&] { return Statuses("register_status", i + 1).size() == 4; }, 5s)) << servers[i];
    EXPECT_EQ(Statuses("register_status", i + 1), (std::vector<std::string>{"2", "20", "2", "20"}));
  }
}

TEST_F(SipServerTest, UnansweredAttemptsDoNotPileUp) {
  Start();
  AddAccount(1, "alice", peer.port());
  for (int i = 0; i < 5; ++i) {
    server->Register(1, nullptr);
    peer.Receive();
  }
  now += 61'000;
  server->CleanupCallsDialogs();
  EXPECT_EQ(server->DialogCount(), 1u);  // only the latest attempt is still waited for
}

TEST_F(SipServerTest, FailureResponseEndsTheRegistration) {
  Start();
  AddAccount(1, "alice", peer.port());
  server->Register(1, nullptr);
  auto r = ReadRegister(peer);
  peer.SendTo(sip_port, Respond(r.request, "403 Forbidden"));
  auto event = signals->WaitFor("call_event", 5s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->args[1], "declined");
  EXPECT_EQ(event->args[6], "true");
  EXPECT_EQ(event->args[7], "0");
  ASSERT_TRUE(WaitUntil([&] { return Statuses("register_status").size() == 2; }, 5s));
  EXPECT_EQ(Statuses("register_status"), (std::vector<std::string>{"2", "20"}));
}

TEST_F(SipServerTest, ShutdownTakesRegistrationsBack) {
  Start();
  AddAccount(1, "alice", peer.port());
  AddAccount(2, "bob", peer.port());  // never registered: nothing to take back
  server->Register(1, nullptr);
  auto registration = ReadRegister(peer);
  peer.SendTo(sip_port, Respond(registration.request, "200 OK"));
  ASSERT_TRUE(WaitUntil([&] { return server->SipAccountByIndex(1)->TimeRegistered != 0; }, 5s));

  // The shutdown marks itself, then closes the bus: the register_status of
  // the answer above may still be on its way and must not count as an error.
  server->shutting_down = true;
  server->DbusClose();
  std::thread shutdown([&] { server->UnregisterAccounts(); });
  auto removal = ReadRegister(peer);
  EXPECT_NE(removal.call_id, registration.call_id);
  EXPECT_EQ(Header(removal.request, "Expires"), "0") << removal.request;
  EXPECT_EQ(Header(removal.request, "Contact"),
            "<sip:alice@127.0.0.1:" + std::to_string(sip_port) + ">;expires=0");
  EXPECT_EQ(removal.authorization, "");
  const std::string challenge = "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n1\"\r\n";
  peer.SendTo(sip_port, Respond(removal.request, "401 Unauthorized", challenge));
  auto answered = ReadRegister(peer);
  EXPECT_EQ(answered.call_id, removal.call_id);
  EXPECT_EQ(Header(answered.request, "Expires"), "0");
  EXPECT_NE(answered.authorization.find("username=\"alice\""), std::string::npos) << answered.request;
  // Refused again: answered once only, and the shutdown goes on.
  peer.SendTo(sip_port, Respond(answered.request, "401 Unauthorized", challenge));
  shutdown.join();
  EXPECT_EQ(peer.Receive(300), "");
  EXPECT_TRUE(log->Has("challenged again, registration not removed, account index: 1"));
  EXPECT_TRUE(log->Has("WARN [SIPServer-1] UnregisterAccounts [" + removal.call_id +
                       "] - registration not confirmed, account index: 1, status: 20"));
  EXPECT_EQ(log->Count("DbusEmit - signal error"), 0u);

  // The scheduler registers nothing any more, even an account that is due.
  AddAccount(3, "carol", peer.port(), /*interval=*/60);
  server->SchedulerPass(now);
  EXPECT_EQ(peer.Receive(300), "");
}

// Accounts given by domain, resolved through a real DNS server (dnsmasq).
TEST_F(SipServerTest, AccountsResolveTheirServerThroughDns) {
  k2v::testing::TempDir dir("k2v-dns");
  uint16_t dns_port = 0;
  std::unique_ptr<k2v::testing::Process> dnsmasq;
  std::string error;
  for (int attempt = 0; attempt < 5 && !dnsmasq; ++attempt) {
    dns_port = k2v::testing::FreeUdpPort();
    dnsmasq = k2v::testing::StartService(
        {.argv = {"dnsmasq", "--conf-file=" K2V_SIP_DNS_ZONE, "--keep-in-foreground", "--log-facility=-",
                  "--user=root", "--listen-address=127.0.0.1", "--port=" + std::to_string(dns_port),
                  "--pid-file=" + dir / "dnsmasq.pid"},
         .env = {},
         .cwd = dir.path(),
         .name = "dnsmasq"},
        [](k2v::testing::Process& p) { return p.WaitForLine("started, version", 0ms).has_value(); }, 20s,
        &error);
  }
  ASSERT_TRUE(dnsmasq) << error;
  sip_dns::SetDefaultResolverOptions(
      {.servers = "127.0.0.1:" + std::to_string(dns_port), .hosts_file = false});

  auto proxy = sdbus::createProxy(*client, "com.velmora.k2v", "/");
  auto update = [&](uint8_t index, const std::string& domain, const std::string& address, uint16_t port) {
    bool stored = false;
    proxy->callMethod("UpdateSipAccount")
        .onInterface(kSipInterface)
        .withArguments(index, std::string("alice"), std::string(""), std::string("pw"), domain, address, port,
                       int64_t{0})
        .storeResultsTo(stored);
    return stored;
  };
  struct Case {
    std::string domain, address;
    uint16_t port;
    std::vector<std::string> addresses;  // any of these
    uint16_t want_port;
  };
  const Case cases[] = {
      {"weighted.test", "", 0, {"127.0.1.1", "127.0.1.2"}, 0},  // port: that of the chosen record
      {"plain.test", "", 0, {"127.0.3.1"}, 5060},
      {"fallthrough.test", "", 5099, {"127.0.1.3"}, 5099},
      {"plain.test", "127.0.0.9", 0, {"127.0.0.9"}, 5060},  // a literal is never resolved
      {"", "plain.test", 0, {"127.0.3.1"}, 5060},
  };
  uint8_t index = 10;
  for (const auto& c : cases) {
    ASSERT_TRUE(update(index, c.domain, c.address, c.port)) << c.domain << "/" << c.address;
    auto account = server->SipAccountByIndex(index++);
    EXPECT_NE(std::find(c.addresses.begin(), c.addresses.end(), account->ServerAddress), c.addresses.end())
        << c.domain << ": " << account->ServerAddress;
    if (c.want_port != 0) {
      EXPECT_EQ(account->ServerPort, c.want_port) << c.domain;
    } else {
      EXPECT_EQ(account->ServerPort, account->ServerAddress == "127.0.1.1" ? 5061 : 5062);
    }
  }
  try {
    update(20, "deadtargets.test", "", 0);
    ADD_FAILURE() << "an unresolvable domain was accepted";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "com.velmora.k2v.Error.AddressError");
  }
  sip_dns::SetDefaultResolverOptions({});
}

// An account is stored only once it is complete: while its server is being
// looked up the earlier account under the index stays in place, and a lookup
// that finds nothing still replaces it with the record as far as it got.
TEST_F(SipServerTest, AccountIsStoredOnlyOnceComplete) {
  // A DNS server that answers every query "no such name", but only once the
  // test has looked at the account table during the first one.
  int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(getsockname(dns, reinterpret_cast<sockaddr*>(&address), &length), 0);
  sip_dns::SetDefaultResolverOptions(
      {.servers = "127.0.0.1:" + std::to_string(ntohs(address.sin_port)), .hosts_file = false});
  AddAccount(5, "old", 5070);

  auto proxy = sdbus::createProxy(*client, "com.velmora.k2v", "/");
  std::atomic<bool> done{false};
  std::string error;
  std::thread update([&] {
    try {
      proxy->callMethod("UpdateSipAccount")
          .onInterface(kSipInterface)
          .withArguments(uint8_t{5}, std::string("alice"), std::string(""), std::string("pw"),
                         std::string("slow.test"), std::string(""), uint16_t{5080}, int64_t{60});
    } catch (const sdbus::Error& e) {
      error = e.getName();
    }
    done = true;
  });
  bool looked = false;
  while (!done) {
    pollfd waiting{dns, POLLIN, 0};
    if (poll(&waiting, 1, 100) != 1) continue;
    char query[512];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t size = recvfrom(dns, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (size < 12) continue;
    if (!looked) {
      looked = true;
      auto during = server->SipAccountByIndex(5);
      EXPECT_EQ(during->Name, "old");
      EXPECT_EQ(during->ServerAddress, "127.0.0.1");
      EXPECT_EQ(during->ServerPort, 5070);
    }
    query[2] |= 0x80;                    // a response
    query[3] = static_cast<char>(0x83);  // recursion available, no such name
    sendto(dns, query, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&from), from_length);
  }
  update.join();
  close(dns);
  sip_dns::SetDefaultResolverOptions({});
  EXPECT_TRUE(looked);
  EXPECT_EQ(error, "com.velmora.k2v.Error.AddressError");
  auto after = server->SipAccountByIndex(5);
  EXPECT_EQ(after->Name, "alice");
  EXPECT_EQ(after->AuthName, "alice");
  EXPECT_EQ(after->Domain, "slow.test");
  EXPECT_EQ(after->ServerAddress, "");
  EXPECT_EQ(after->ServerPort, 5080);
  EXPECT_EQ(after->RegisterInterval, 60);
}

}  // namespace
}  // namespace k2v::sip_server
