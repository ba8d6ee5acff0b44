// Established calls that change under way, with SIPp as the far phone and
// sockets of the test's own as its media: re-INVITE and UPDATE holding,
// resuming and moving the media, offers without SDP, session timers in both
// roles, forked and repeated answers, requests of dialogs the phone does not
// have, extensions it does not support, offers it cannot or can only partly
// accept, telephone events on a payload type of the peer's choosing, a peer
// that vanishes, and the RTP headers as tshark sees them on the wire.
//
// The scenarios (tests/data/sipp/midcall) check each message the phone
// sends; the tests check what only the bus and the media show. The long
// waits (session timers, the silent peer) are tests of their own, so that
// CTest runs them beside the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/harness/bus.h"
#include "tests/harness/capture.h"
#include "tests/harness/pulse.h"
#include "tests/harness/rtp.h"
#include "tests/harness/sip_peers.h"
#include "tests/harness/sipp_calls.h"

namespace k2v::testing {
namespace {

constexpr const char* kSip = "com.velmora.k2v.sip_server";
constexpr const char* kRtp = "com.velmora.k2v.rtp_server";

using Texts = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string Header(const std::string& message, const std::string& name) {
  const size_t start = message.find("\r\n" + name + ": ");
  if (start == std::string::npos) return "";
  const size_t value = start + name.size() + 4;
  return message.substr(value, message.find("\r\n", value) - value);
}

std::string FirstLine(const std::string& message) { return message.substr(0, message.find("\r\n")); }

std::string Body(const std::string& message) {
  const size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

// The lines of an SDP body that start with `prefix`.
Texts SdpLines(const std::string& body, const std::string& prefix) {
  Texts lines;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The port of the first m=audio line; 0 when there is none.
uint16_t AudioPort(const std::string& body) {
  const Texts m = SdpLines(body, "m=audio ");
  return m.empty() ? 0 : static_cast<uint16_t>(std::stoul(m[0].substr(8)));
}

// The o= line's session version.
std::string SdpVersion(const std::string& body) {
  const Texts o = SdpLines(body, "o=");
  if (o.empty()) return "";
  std::istringstream fields(o[0]);
  std::string user, id, version;
  fields >> user >> id >> version;
  return version;
}

// The 2xx answers in `messages` to requests of method `method`, one per
// CSeq number (a re-sent answer counted once), by CSeq number.
std::map<int, std::string> Answers(const Texts& messages, const std::string& method) {
  std::map<int, std::string> out;
  for (const auto& m : messages) {
    if (FirstLine(m).rfind("SIP/2.0 2", 0) != 0) continue;
    const std::string cseq = Header(m, "CSeq");
    if (cseq.find(" " + method) == std::string::npos) continue;
    out.emplace(std::stoi(cseq), m);
  }
  return out;
}

// What a media socket got, for failure messages: packets per payload type
// and per sender port, and the telephone events.
std::string Summary(const std::vector<RtpPacket>& packets) {
  std::map<std::string, int> counts;
  std::string events;
  for (const auto& p : packets) {
    ++counts["PT " + std::to_string(p.payload_type) + " from " + std::to_string(p.from_port)];
    if (p.payload_type != 8 && p.payload_type != 0) {
      const auto e = ParseRtpEvent(p.payload);
      if (e) {
        events += " [" + std::to_string(e->event) + (e->end ? " end" : "") + " ts " +
                  std::to_string(p.timestamp) + (p.marker ? " M" : "") + "]";
      }
    }
  }
  std::string out = "received:";
  for (const auto& [what, n] : counts) out += " " + what + " x" + std::to_string(n) + ";";
  return out + events;
}

class MidCallSippTest : public K2vFixture {
 protected:
  void TearDown() override {
    K2vFixture::TearDown();
    if (pulse) ::unsetenv("PULSE_SERVER");
  }

  // The daemon as a phone on 127.0.0.1 with account 1 alice and auto-answer
  // on; its media socket at `rtp_port` unless `media_setup` is false (then
  // it picks one itself).
  // A sound server of its own: the phone sends RTP only with its streams open.
  void StartPhone(bool media_setup = true) {
    std::string error;
    pulse = PulseServer::Start({}, &error);
    ASSERT_TRUE(pulse) << error;
    pulse->Export();
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    sip_port = FreeUdpPort();
    bool ok = false;
    if (media_setup) {
      rtp_port = FreeUdpPort();
      Call(kRtp, "Setup",
           [&](sdbus::MethodCall& c) {
             c << std::string("127.0.0.1") << rtp_port << std::string("127.0.0.1") << uint32_t{0}
               << uint32_t{0};
           }) >>
          ok;
      ASSERT_TRUE(ok);
    }
    Call(kSip, "StartServer",
         [&](sdbus::MethodCall& c) {
           c << std::string("127.0.0.1") << sip_port << std::string("") << std::string("") << uint16_t{0}
             << false;
         }) >>
        ok;
    ASSERT_TRUE(ok);
    ASSERT_TRUE(signals->WaitFor("network_ready", 10s));
    SetAccount(9);
    Call(kSip, "SetAutoAnswerMode", [](sdbus::MethodCall& c) { c << uint8_t{1}; }) >> ok;
    ASSERT_TRUE(ok);
  }

  // Account 1, alice at example.test, whose server is 127.0.0.1:`port`.
  void SetAccount(uint16_t port) {
    bool ok = false;
    Call(kSip, "UpdateSipAccount",
         [&](sdbus::MethodCall& c) {
           c << uint8_t{1} << std::string("alice") << std::string("") << std::string("alicepw")
             << std::string("example.test") << std::string("127.0.0.1") << port << int64_t{0};
         }) >>
        ok;
    ASSERT_TRUE(ok);
  }

  // The variables of uac_offer.xml for an offer of PCMA and telephone
  // events (101) with its media at 127.0.0.1:`port`.
  static std::map<std::string, std::string> PcmaWithEventsAt(const std::string& port) {
    return {{"mport", port},
            {"session_c", "c=IN IP4 127.0.0.1"},
            {"fmts", "8 101"},
            {"rtpmap1", "a=rtpmap:8 PCMA/8000"},
            {"rtpmap2", "a=rtpmap:101 telephone-event/8000"}};
  }

  // SIPp playing tests/data/sipp/midcall/`scenario`: calling the phone, or
  // (`uas`) waiting for its call. Its last words are shown on failure.
  std::unique_ptr<SippCalls> Sipp(const std::string& scenario,
                                  const std::map<std::string, std::string>& variables, bool uas = false,
                                  const std::string& timeout = "60s") {
    std::vector<std::string> args = {"-m", "1", "-timeout", timeout, "-timeout_error"};
    for (const auto& [name, value] : variables) args.insert(args.end(), {"-set", name, value});
    std::string error;
    auto run = SippCalls::Start(
        {.scenario = scenario.find('/') == std::string::npos ? "midcall/" + scenario : scenario,
         .remote_port = uas ? uint16_t{0} : sip_port,
         .service = "alice",
         .args = args},
        &error);
    EXPECT_TRUE(run) << error;
    return run;
  }

  // Dials bob at the SIPp callee.
  bool DialAt(const SippCalls& callee) {
    SetAccount(callee.port());
    bool sent = false;
    Call(kSip, "Dial", [](sdbus::MethodCall& c) { c << uint8_t{1} << std::string("bob"); }) >> sent;
    return sent;
  }

  bool CallBool(const std::string& interface, const std::string& method,
                const std::function<void(sdbus::MethodCall&)>& fill = {}) {
    bool result = false;
    Call(interface, method, fill) >> result;
    return result;
  }
  bool Hold(bool on) {
    return CallBool(kSip, "Hold", [on](sdbus::MethodCall& c) { c << on; });
  }
  bool SendDigit(uint8_t digit) {
    bool ok = true;
    for (bool end : {false, true}) {
      ok &= CallBool(kRtp, "SendDtmf", [&](sdbus::MethodCall& c) { c << digit << end << uint16_t{0}; });
    }
    return ok;
  }

  // The call index of the first call_status from signal `mark` on.
  std::string CallAt(size_t mark) {
    auto first = signals->WaitFor("call_status", 10s, mark);
    return first ? first->args[3] : "";
  }

  // Argument `value` of every signal `member` of call `call` (whose index
  // is argument `index`), with the time it came.
  std::vector<std::pair<std::string, Clock::time_point>> Timed(const std::string& member, size_t index,
                                                               size_t value, const std::string& call) const {
    std::vector<std::pair<std::string, Clock::time_point>> out;
    for (const auto& s : signals->All()) {
      if (s.member == member && s.args.size() > std::max(index, value) && s.args[index] == call) {
        out.emplace_back(s.args[value], s.at);
      }
    }
    return out;
  }
  Texts Of(const std::string& member, size_t index, size_t value, const std::string& call) const {
    Texts out;
    for (const auto& [text, at] : Timed(member, index, value, call)) out.push_back(text);
    return out;
  }
  Texts Statuses(const std::string& call) const { return Of("call_status", 3, 1, call); }
  Texts Events(const std::string& call) const { return Of("call_event", 7, 1, call); }
  Texts Codes(const std::string& call) const { return Of("sip_response", 1, 4, call); }
  Texts Digits(const std::string& call) const { return Of("dtmf_received", 0, 1, call); }

  bool WaitFor(const std::function<Texts()>& list, const std::string& value,
               std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          const Texts all = list();
          return std::find(all.begin(), all.end(), value) != all.end();
        },
        timeout);
  }
  bool WaitForStatus(const std::string& call, const std::string& status,
                     std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return Statuses(call); }, status, timeout);
  }
  bool WaitForEvent(const std::string& call, const std::string& event,
                    std::chrono::milliseconds timeout = 10s) {
    return WaitFor([&] { return Events(call); }, event, timeout);
  }

  // The first message SIPp received that matches `pattern`, once it has
  // (SIPp logs each as it goes); "" when none came within `timeout`.
  std::string WaitForReceived(const SippCalls& sipp, const std::string& pattern,
                              std::chrono::milliseconds timeout = 30s) {
    const std::regex wanted(pattern);
    std::string found;
    WaitUntil(
        [&] {
          SippResult so_far;
          so_far.messages = sipp.Traced();
          for (const auto& m : so_far.Received()) {
            if (std::regex_search(m, wanted)) {
              found = m;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  std::unique_ptr<PulseServer> pulse;
  std::unique_ptr<PacketCapture> capture;  // a reported peer: outlives TearDown
  uint16_t sip_port = 0;
  uint16_t rtp_port = 0;
};

// SIPp holds the call with a=sendonly, then a=inactive, resumes it at
// another port, holds and resumes again with UPDATE, asks for an offer with
// an empty re-INVITE, offers a codec the phone lacks and sends an OPTIONS:
// the call stays at 17 throughout, each hold stops the phone's RTP and each
// resume starts it where the last offer pointed, and the phone's
// description is versioned only when it changed.
TEST_F(MidCallSippTest, ReinviteAndUpdateHoldResumeAndMoveTheMedia) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer first(FreeUdpPort()), second(FreeUdpPort());
  ASSERT_TRUE(first.ok() && second.ok());
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_midcall.xml",
                   {{"mport1", std::to_string(first.port())}, {"mport2", std::to_string(second.port())}});
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_FALSE(call.empty());
  ASSERT_TRUE(WaitForStatus(call, "17"));
  // The caller's audio all along (a held peer may still send).
  first.Stream(rtp_port);

  // Every step has been taken once SIPp has the answer to its OPTIONS; the
  // media must still flow to the second port after the refused offer.
  const std::string options = WaitForReceived(*sipp, "CSeq: 9 OPTIONS", 60s);
  if (options.empty()) {
    const SippResult failed = sipp->Finish(1s);
    FAIL() << "SIPp did not get through its steps\n" << failed.Describe();
  }
  EXPECT_EQ(FirstLine(options), "SIP/2.0 200 OK");
  const auto after_options = Clock::now();
  EXPECT_TRUE(second.WaitForPacketsAfter(after_options, 5, 10s)) << "no RTP at the second port after the 488";

  // Nothing but events while the call changed: one 17, no other status.
  const Texts statuses = Statuses(call);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), 1) << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.back(), "17") << ::testing::PrintToString(statuses);
  Texts changes;
  std::vector<Clock::time_point> at;
  for (const auto& [event, when] : Timed("call_event", 7, 1, call)) {
    if (event != "call_held" && event != "call_resumed") continue;
    if (!changes.empty() && changes.back() == event) continue;  // a=inactive after a=sendonly: still held
    changes.push_back(event);
    at.push_back(when);
  }
  ASSERT_EQ(changes, (Texts{"call_held", "call_resumed", "call_held", "call_resumed"}));

  EXPECT_TRUE(CallBool(kSip, "Hangup"));
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();

  // The media: to the first port until the hold, nothing while held, then
  // only to the second port; each time from the port the phone's SDP names.
  const auto to_first = first.Packets(), to_second = second.Packets();
  EXPECT_GT(std::count_if(to_first.begin(), to_first.end(), [&](const RtpPacket& p) { return p.at < at[0]; }),
            0)
      << "no RTP before the hold";
  auto both = to_first;
  both.insert(both.end(), to_second.begin(), to_second.end());
  std::sort(both.begin(), both.end(), [](const RtpPacket& a, const RtpPacket& b) { return a.at < b.at; });
  EXPECT_GE(LongestGap(both, at[0], at[1]), 1000ms) << "RTP went on while held by re-INVITE";
  EXPECT_GE(LongestGap(to_second, at[2], at[3]), 1000ms) << "RTP went on while held by UPDATE";
  EXPECT_EQ(std::count_if(to_first.begin(), to_first.end(), [&](const RtpPacket& p) { return p.at > at[1]; }),
            0)
      << "RTP still went to the old address after the move";
  EXPECT_GT(std::count_if(to_second.begin(), to_second.end(),
                          [&](const RtpPacket& p) { return p.at > at[1] && p.at < at[2]; }),
            0)
      << "no RTP at the new address after the resume";
  EXPECT_EQ(std::count_if(both.begin(), both.end(),
                          [&](const RtpPacket& p) { return p.from_port != rtp_port || p.payload_type != 8; }),
            0)
      << Summary(both);

  // The answers: one dialog, and the o= version one up with each change of
  // the phone's own description (the direction), unchanged for the offer
  // of the empty re-INVITE.
  const Texts received = result.Received();
  auto invites = Answers(received, "INVITE");
  const auto updates = Answers(received, "UPDATE");
  ASSERT_EQ(invites.size(), 5u);  // CSeq 1, 2, 3, 4 and 7 (8 was refused)
  ASSERT_EQ(updates.size(), 2u);
  std::map<int, std::string> all = invites;
  all.insert(updates.begin(), updates.end());
  const std::string tag = Header(all.begin()->second, "To");
  std::vector<long> versions;
  std::set<std::string> sessions;
  for (const auto& [cseq, answer] : all) {
    SCOPED_TRACE("CSeq " + std::to_string(cseq));
    EXPECT_EQ(Header(answer, "To"), tag);
    EXPECT_EQ(Header(answer, "Call-ID"), Header(all.begin()->second, "Call-ID"));
    const std::string body = Body(answer);
    EXPECT_EQ(AudioPort(body), rtp_port);
    const Texts o = SdpLines(body, "o=");
    ASSERT_EQ(o.size(), 1u) << answer;
    sessions.insert(o[0].substr(0, o[0].find(' ', o[0].find(' ') + 1)));
    versions.push_back(std::stol(SdpVersion(body)));
  }
  EXPECT_EQ(sessions.size(), 1u) << ::testing::PrintToString(sessions);
  // CSeq 1, 2 (recvonly), 3 (inactive), 4 (sendrecv), 5 (inactive), 6
  // (sendrecv), 7 (the same description offered).
  ASSERT_EQ(versions.size(), 7u);
  for (size_t i = 1; i < 6; ++i) EXPECT_EQ(versions[i], versions[i - 1] + 1) << "answer " << i;
  EXPECT_EQ(versions[6], versions[5]);
  // The 200 to the first hold was re-sent until SIPp's late ACK came.
  EXPECT_GE(std::count_if(received.begin(), received.end(),
                          [](const std::string& m) {
                            return FirstLine(m) == "SIP/2.0 200 OK" && Header(m, "CSeq") == "2 INVITE";
                          }),
            2);
  for (const auto& m : received) {
    if (Header(m, "CSeq") == "5 UPDATE" || Header(m, "CSeq") == "6 UPDATE") {
      EXPECT_EQ(FirstLine(m), "SIP/2.0 200 OK") << "an UPDATE gets no provisional answer";
    }
  }
  EXPECT_TRUE(WaitForStatus(call, "20"));
}

// Requests of a dialog the phone does not have: with a Call-ID it never
// saw (sent by hand), or with the call's Call-ID and a To tag that is not
// the phone's (SIPp). Each is answered 481 and the call goes on; an OPTIONS
// in the real dialog is answered 200 and changes nothing, and a BYE after
// it still ends the call.
TEST_F(MidCallSippTest, RequestsOfUnknownDialogsAreRefusedAndTheCallGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_wrong_tag.xml", {{"mport", std::to_string(media.port())}});
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));

  UdpPeer stranger(FreeUdpPort());
  int n = 0;
  for (const std::string method : {"BYE", "INVITE", "UPDATE", "INFO"}) {
    SCOPED_TRACE(method);
    const std::string call_id = "not-a-call-" + std::to_string(++n) + "@127.0.0.1";
    const std::string head = " sip:alice@127.0.0.1:" + std::to_string(sip_port) +
                             " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(stranger.port()) +
                             ";branch=z9hG4bK-stranger-" + std::to_string(n) +
                             "\r\nMax-Forwards: 70\r\nFrom: <sip:bob@example.test>;tag=b" +
                             std::to_string(n) + "\r\nTo: <sip:alice@example.test>;tag=a" +
                             std::to_string(n) + "\r\nCall-ID: " + call_id + "\r\nCSeq: 2 ";
    stranger.SendTo(sip_port, method + head + method + "\r\nContact: <sip:bob@127.0.0.1:" +
                                  std::to_string(stranger.port()) + ">\r\nContent-Length: 0\r\n\r\n");
    std::string answer;
    do answer = stranger.Receive(5000);
    while (FirstLine(answer).rfind("SIP/2.0 1", 0) == 0);
    EXPECT_EQ(FirstLine(answer).substr(0, 11), "SIP/2.0 481") << answer;
    EXPECT_EQ(Header(answer, "Call-ID"), call_id);
    if (method == "INVITE") stranger.SendTo(sip_port, "ACK" + head + "ACK\r\nContent-Length: 0\r\n\r\n");
  }

  const SippResult result = sipp->Finish(60s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  ASSERT_TRUE(WaitForStatus(call, "20"));
  const Texts statuses = Statuses(call);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "20"), 1);
  // The refused offer to hold held nothing; SIPp's own BYE ended the call
  // (its event follows status 20).
  EXPECT_TRUE(WaitForEvent(call, "call_bye"));
  const Texts events = Events(call);
  EXPECT_EQ(std::count(events.begin(), events.end(), "call_held"), 0) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "call_bye"), 1) << ::testing::PrintToString(events);
}

// Initial offers the phone answers in part, or refuses: the answer keeps a
// declined video stream as port 0, prefers the media-level address, and an
// offer with no common codec or an extension the phone lacks is refused
// before the call rings (488, and 420 naming the extension: no call
// starts). Every INVITE's Contact has parameters, so the
// BYE of each answered call checks its Request-URI too.
TEST_F(MidCallSippTest, InitialOffersAreAnsweredInPartOrRefused) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  const std::string pcma = "a=rtpmap:8 PCMA/8000";
  const std::string events = "a=rtpmap:101 telephone-event/8000";
  const struct {
    const char* name;
    std::map<std::string, std::string> offer;
    int code;
  } cases[] = {
      {"audio and video",
       {{"session_c", "c=IN IP4 127.0.0.1"},
        {"fmts", "8 101"},
        {"rtpmap1", pcma},
        {"rtpmap2", events},
        {"video", "m=video " + std::to_string(FreeUdpPort()) + " RTP/AVP 31"}},
       200},
      {"the media-level address wins",
       {{"session_c", "c=IN IP4 192.0.2.1"},
        {"media_c", "c=IN IP4 127.0.0.1"},
        {"fmts", "8"},
        {"rtpmap1", pcma}},
       200},
      {"no common codec",
       {{"session_c", "c=IN IP4 127.0.0.1"}, {"fmts", "18"}, {"rtpmap1", "a=rtpmap:18 G729/8000"}},
       488},
      {"an extension the phone lacks",
       {{"session_c", "c=IN IP4 127.0.0.1"},
        {"fmts", "8"},
        {"rtpmap1", pcma},
        {"require", "Require: 100rel"}},
       420},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = c.offer;
    offer["mport"] = std::to_string(media.port());
    const size_t mark = signals->Count();
    const size_t from_line = k2v->LineCount();
    auto sipp = Sipp("uac_offer.xml", offer);
    ASSERT_TRUE(sipp);
    if (c.code == 200) {
      const std::string call = CallAt(mark);
      ASSERT_TRUE(WaitForStatus(call, "17"));
      const auto answered = Clock::now();
      EXPECT_TRUE(media.WaitForPacketsAfter(answered, 5, 10s)) << "no RTP where the offer pointed";
      const std::string answer = WaitForReceived(*sipp, "^SIP/2.0 200 OK");
      const std::string body = Body(answer);
      const Texts m = SdpLines(body, "m=");
      if (offer.count("video")) {
        ASSERT_EQ(m.size(), 2u) << body;
        EXPECT_EQ(m[0].rfind("m=audio ", 0), 0u) << body;
        EXPECT_EQ(m[1].rfind("m=video 0 ", 0), 0u) << body;
      } else {
        EXPECT_EQ(m.size(), 1u) << body;
      }
      EXPECT_EQ(AudioPort(body), rtp_port);
      EXPECT_TRUE(CallBool(kSip, "Hangup"));
      ASSERT_TRUE(WaitForStatus(call, "20"));
    }
    const SippResult result = sipp->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    const Texts received = result.Received();
    ASSERT_FALSE(received.empty());
    // The final answer to the INVITE (an answered call's BYE comes after it).
    std::string final_answer;
    for (const auto& m : received) {
      if (FirstLine(m).rfind("SIP/2.0 ", 0) == 0 && FirstLine(m).rfind("SIP/2.0 1", 0) != 0 &&
          Header(m, "CSeq").find("INVITE") != std::string::npos) {
        final_answer = m;
      }
    }
    EXPECT_EQ(FirstLine(final_answer).substr(0, 11), "SIP/2.0 " + std::to_string(c.code)) << final_answer;
    if (c.code == 420) {
      EXPECT_EQ(Header(final_answer, "Unsupported"), "100rel");
    }
    if (c.code != 200) {
      // Refused before anything rang: no call signal at all (the log line
      // shows the INVITE was read before the check).
      EXPECT_TRUE(k2v->WaitForLine("INVITE", 5s, from_line));
      const auto all = signals->All();
      for (size_t i = mark; i < all.size(); ++i) EXPECT_NE(all[i].member, "call_status") << all[i].args[1];
    }
  }
}

// An INVITE without an offer, to a phone whose media socket was never set
// up: its 200 offers PCMA, PCMU and telephone events, the ACK's answer
// starts the media, and the RTP leaves from the port the offer named.
TEST_F(MidCallSippTest, LateOfferFromAPhoneWithoutMediaSetup) {
  ASSERT_NO_FATAL_FAILURE(StartPhone(/*media_setup=*/false));
  RtpPeer media(FreeUdpPort());
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_late_offer.xml", {{"mport", std::to_string(media.port())}});
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  ASSERT_TRUE(media.WaitFor([](const std::vector<RtpPacket>& p) { return p.size() >= 5; }, 10s))
      << "no RTP after the answer in the ACK";
  const uint16_t offered = AudioPort(Body(WaitForReceived(*sipp, "^SIP/2.0 200 OK")));
  EXPECT_NE(offered, 0);
  const auto packets = media.Packets();
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                          [&](const RtpPacket& p) { return p.from_port != offered; }),
            0)
      << "offered port " << offered << "; " << Summary(packets);
  EXPECT_TRUE(CallBool(kSip, "Hangup"));
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
}

// Telephone events on the payload type the offer chose (96): the answer
// keeps 96, a digit the phone sends goes out as 96 (one timestamp, the end
// three times), and a digit the peer sends as 96 is reported on the bus.
TEST_F(MidCallSippTest, TelephoneEventsOnThePeersPayloadTypeBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_offer.xml", {{"mport", std::to_string(media.port())},
                                     {"session_c", "c=IN IP4 127.0.0.1"},
                                     {"fmts", "8 96"},
                                     {"rtpmap1", "a=rtpmap:8 PCMA/8000"},
                                     {"rtpmap2", "a=rtpmap:96 telephone-event/8000"}});
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  const std::string body = Body(WaitForReceived(*sipp, "^SIP/2.0 200 OK"));
  EXPECT_EQ(SdpLines(body, "m=audio "), (Texts{"m=audio " + std::to_string(rtp_port) + " RTP/AVP 8 96"}))
      << body;
  EXPECT_EQ(SdpLines(body, "a=rtpmap:96 "), (Texts{"a=rtpmap:96 telephone-event/8000"})) << body;
  media.Stream(rtp_port);

  ASSERT_TRUE(SendDigit(5));
  auto events = [](const std::vector<RtpPacket>& packets) {
    std::vector<RtpPacket> out;
    for (const auto& p : packets) {
      if (p.payload_type == 96) out.push_back(p);
    }
    return out;
  };
  EXPECT_TRUE(media.WaitFor(
      [&](const std::vector<RtpPacket>& packets) {
        const auto sent = events(packets);
        return std::count_if(sent.begin(), sent.end(),
                             [](const RtpPacket& p) { return ParseRtpEvent(p.payload)->end; }) >= 3;
      },
      10s))
      << "the digit did not end as three end packets of payload type 96; " << Summary(media.Packets());
  const auto sent = events(media.Packets());
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.front().marker);
  for (const auto& p : sent) {
    EXPECT_EQ(p.timestamp, sent.front().timestamp);
    EXPECT_EQ(ParseRtpEvent(p.payload)->event, 5);
  }
  const auto all = media.Packets();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const RtpPacket& p) { return p.payload_type == 101; }),
            0)
      << Summary(all);

  media.SendDigit(rtp_port, 96, 7);
  EXPECT_TRUE(WaitFor([&] { return Digits(call); }, "7")) << "the peer's digit was not reported";
  EXPECT_TRUE(CallBool(kSip, "Hangup"));
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  EXPECT_EQ(Digits(call), (Texts{"7"}));
}

// A peer whose media stops (it sends no RTP at all) while the call is not
// held is hung up: BYE, status 20, call_timeout. (RTP that keeps coming
// keeps a call up: the session timer tests run longer than the limit.)
TEST_F(MidCallSippTest, SilentPeerIsHungUp) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_offer.xml",
                   {{"mport", std::to_string(media.port())},
                    {"session_c", "c=IN IP4 127.0.0.1"},
                    {"fmts", "8"},
                    {"rtpmap1", "a=rtpmap:8 PCMA/8000"}},
                   false, "120s");
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  ASSERT_TRUE(WaitForStatus(call, "20", 90s)) << "the silent call was not ended";
  EXPECT_TRUE(WaitForEvent(call, "call_timeout"));
  EXPECT_GT(media.Count(), 0u) << "the phone itself sent no RTP";
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
}

// The caller refreshes the session half-way, then lets it run out: the
// phone answers both INVITEs with the timer it agreed to, keeps the call
// (whose media keeps coming) past the refresh, and ends it with a BYE and
// call_timeout before the session expires.
TEST_F(MidCallSippTest, SessionRefreshedByTheCallerThenLeftToExpire) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  media.Stream(rtp_port);
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_session_timer.xml", {{"mport", std::to_string(media.port())}}, false, "200s");
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  const SippResult result = sipp->Finish(200s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  ASSERT_TRUE(WaitForStatus(call, "20"));
  const Texts statuses = Statuses(call);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), 1) << ::testing::PrintToString(statuses);
  // The session ran out without its refresh: the far side is taken for
  // gone, like one whose media stopped. The event follows status 20.
  EXPECT_TRUE(WaitForEvent(call, "call_timeout"));
  const Texts events = Events(call);
  EXPECT_EQ(std::count(events.begin(), events.end(), "call_timeout"), 1) << ::testing::PrintToString(events);
}

// The phone is the refresher of its own call: it re-INVITEs in the same
// dialog with its unchanged offer about every half interval; the second
// refresh is answered 481, which ends the call with a BYE.
TEST_F(MidCallSippTest, PhoneRefreshesItsSessionUntilTheRefreshFails) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  media.Stream(rtp_port);
  auto sipp = Sipp("uas_session_timer.xml", {{"mport", std::to_string(media.port())}}, true, "200s");
  ASSERT_TRUE(sipp);
  const size_t mark = signals->Count();
  ASSERT_TRUE(DialAt(*sipp));
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  const SippResult result = sipp->Finish(200s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  ASSERT_TRUE(WaitForStatus(call, "20"));
  Texts invites;
  for (const auto& m : result.Received()) {
    if (FirstLine(m).rfind("INVITE ", 0) == 0) invites.push_back(m);
  }
  std::set<std::string> cseqs, call_ids, origins;
  for (const auto& m : invites) {
    cseqs.insert(Header(m, "CSeq"));
    call_ids.insert(Header(m, "Call-ID"));
    EXPECT_NE(Header(m, "Supported").find("timer"), std::string::npos) << FirstLine(m);
    const Texts o = SdpLines(Body(m), "o=");
    ASSERT_EQ(o.size(), 1u) << m;
    origins.insert(o[0]);
  }
  EXPECT_EQ(cseqs, (std::set<std::string>{"1 INVITE", "2 INVITE", "3 INVITE"}));
  EXPECT_EQ(call_ids.size(), 1u);
  EXPECT_EQ(origins.size(), 1u) << "the refreshes changed the offer: " << ::testing::PrintToString(origins);
}

// Two 200s with different To tags (a forking proxy): both are ACKed, the
// second dialog gets a BYE at once and the first is the call, answered
// once; its media goes where the first answer pointed.
TEST_F(MidCallSippTest, ForkedAnswersKeepTheFirst) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer a(FreeUdpPort()), b(FreeUdpPort());
  auto sipp =
      Sipp("uas_fork.xml", {{"mport", std::to_string(a.port())}, {"mport2", std::to_string(b.port())}}, true);
  ASSERT_TRUE(sipp);
  const size_t mark = signals->Count();
  ASSERT_TRUE(DialAt(*sipp));
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  a.Stream(rtp_port);
  EXPECT_NE(WaitForReceived(*sipp, "^BYE sip:bob-b@"), "") << "the second answer's dialog was not ended";
  const auto after_bye = Clock::now();
  EXPECT_TRUE(a.WaitForPacketsAfter(after_bye, 5, 10s)) << "no RTP to the first answer's address";
  bool found = false;
  uint8_t account = 0, status = 0;
  Call(kSip, "GetActiveCall") >> found >> account >> status;
  EXPECT_TRUE(found);
  EXPECT_EQ(status, 17);
  EXPECT_TRUE(CallBool(kSip, "Hangup"));
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  ASSERT_TRUE(WaitForStatus(call, "20"));
  const Texts events = Events(call);
  EXPECT_EQ(std::count(events.begin(), events.end(), "call_answered"), 1) << ::testing::PrintToString(events);
  const Texts statuses = Statuses(call);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), 1) << ::testing::PrintToString(statuses);
}

// A copy of the 200 (its ACK lost) is ACKed again, but the call was
// answered once: one call_answered, one sip_response for it.
TEST_F(MidCallSippTest, RepeatedAnswerIsAcknowledgedAndReportedOnce) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  auto sipp = Sipp("./uas_answer_routes.xml", {{"resend", "yes"}}, true);
  ASSERT_TRUE(sipp);
  const size_t mark = signals->Count();
  ASSERT_TRUE(DialAt(*sipp));
  const std::string call = CallAt(mark);
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();  // both ACKs checked
  ASSERT_TRUE(WaitForStatus(call, "17"));
  // A second report would follow the second ACK closely: give it a moment
  // (this can only miss a fault, never invent one).
  EXPECT_FALSE(WaitUntil([&] { return Codes(call).size() > 1; }, 1s))
      << ::testing::PrintToString(Codes(call));
  EXPECT_EQ(Codes(call), (Texts{"200"}));
  const Texts events = Events(call);
  EXPECT_EQ(std::count(events.begin(), events.end(), "call_answered"), 1) << ::testing::PrintToString(events);
}

// Hold and resume from the phone (Hold on the bus), to a callee whose
// Contact carries parameters: every in-dialog request names its URI
// exactly; the first hold meets 491 and is retried, the retry meets the
// callee's own re-INVITE, which gets 491; both changes are reported and the
// media flows again after the resume.
TEST_F(MidCallSippTest, HoldFromThePhoneThroughGlareToAContactWithParameters) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  RtpPeer media(FreeUdpPort());
  auto sipp = Sipp("uas_contact_hold.xml", {{"mport", std::to_string(media.port())}}, true);
  ASSERT_TRUE(sipp);
  const size_t mark = signals->Count();
  ASSERT_TRUE(DialAt(*sipp));
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  media.Stream(rtp_port);
  EXPECT_TRUE(media.WaitFor([](const std::vector<RtpPacket>& p) { return !p.empty(); }, 10s));

  EXPECT_TRUE(Hold(true));
  EXPECT_TRUE(WaitForEvent(call, "call_held", 30s)) << "the hold was not reported";
  EXPECT_TRUE(Hold(false));
  EXPECT_TRUE(WaitForEvent(call, "call_resumed", 30s)) << "the resume was not reported";
  const auto resumed = Clock::now();
  EXPECT_TRUE(media.WaitForPacketsAfter(resumed, 5, 10s)) << "no RTP after the resume";
  EXPECT_TRUE(CallBool(kSip, "Hangup"));
  const SippResult result = sipp->Finish(60s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  ASSERT_TRUE(WaitForStatus(call, "20"));
  const Texts statuses = Statuses(call);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "17"), 1) << ::testing::PrintToString(statuses);
  // The re-INVITEs (SIPp lets late copies of the first INVITE through):
  // the Contact's URI exactly, sendonly for the hold and its retry.
  size_t holds = 0;
  for (const auto& m : result.Received()) {
    if (FirstLine(m).rfind("INVITE ", 0) != 0 || Header(m, "CSeq") == "1 INVITE") continue;
    EXPECT_TRUE(std::regex_match(FirstLine(m),
                                 std::regex(R"(INVITE sip:bob@127\.0\.0\.1:\d+;transport=udp SIP/2\.0)")))
        << FirstLine(m);
    if (Header(m, "CSeq") == "2 INVITE" || Header(m, "CSeq") == "3 INVITE") {
      EXPECT_NE(m.find("a=sendonly"), std::string::npos) << m;
      ++holds;
    }
  }
  EXPECT_GE(holds, 2u);
}

// The RTP header fields a phone chooses, seen by tshark: two calls begin
// with different SSRCs, sequence numbers and timestamps; the first packet
// of each carries the marker; a digit's packets share one timestamp and its
// end goes three times; RTCP goes to the port above the media. The header
// is 12 bytes, no CSRC.
TEST_F(MidCallSippTest, RtpHeadersOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  const uint16_t port = FreePorts(2);
  RtpPeer media(port), control(static_cast<uint16_t>(port + 1));
  ASSERT_TRUE(media.ok() && control.ok());
  std::string error;
  const std::string p = std::to_string(port), q = std::to_string(port + 1);
  capture = PacketCapture::Start("udp dst port " + p + " or udp dst port " + q, &error);
  ASSERT_TRUE(capture) << error;
  reported.push_back(&capture->process());

  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("call " + std::to_string(n + 1));
    const size_t mark = signals->Count();
    auto sipp = Sipp("uac_offer.xml", PcmaWithEventsAt(p));
    ASSERT_TRUE(sipp);
    const std::string call = CallAt(mark);
    ASSERT_TRUE(WaitForStatus(call, "17"));
    media.Stream(rtp_port);
    const auto answered = Clock::now();
    ASSERT_TRUE(media.WaitForPacketsAfter(answered, 10, 10s));
    ASSERT_TRUE(SendDigit(5));
    EXPECT_TRUE(media.WaitFor(
        [&](const std::vector<RtpPacket>& packets) {
          return std::count_if(packets.begin(), packets.end(), [&](const RtpPacket& p) {
                   return p.at > answered && p.payload_type == 101 && ParseRtpEvent(p.payload)->end;
                 }) >= 3;
        },
        10s))
        << "the digit did not end as three end packets; " << Summary(media.Packets());
    if (n == 0) {
      EXPECT_TRUE(WaitUntil([&] { return !control.Other().empty(); }, 20s)) << "no RTCP at the port above";
    }
    media.Stream(0);
    EXPECT_TRUE(CallBool(kSip, "Hangup"));
    const SippResult result = sipp->Finish(30s);
    EXPECT_EQ(result.exit_code, 0) << result.Describe();
    ASSERT_TRUE(WaitForStatus(call, "20"));
  }
  const auto packets = media.Packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                          [](const RtpPacket& p) { return p.header_size != 12 || p.csrc_count != 0; }),
            0)
      << "headers other than 12 bytes without CSRC, e.g. " << packets.front().header_size << " bytes";

  const auto rows = capture->Read(
      {"udp.port==" + p + ",rtp"}, "rtp && udp.dstport==" + p,
      {"rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.marker", "rtp.p_type", "rtpevent.end_of_event"});
  std::vector<std::string> ssrcs;
  std::map<std::string, std::vector<std::vector<std::string>>> streams;
  for (const auto& row : rows) {
    if (!streams.count(row[0])) ssrcs.push_back(row[0]);
    streams[row[0]].push_back(row);
  }
  ASSERT_EQ(ssrcs.size(), 2u) << "one SSRC per call expected";
  const auto& one = streams[ssrcs[0]].front();
  const auto& two = streams[ssrcs[1]].front();
  EXPECT_NE(one[1], two[1]) << "both calls began at sequence number " << one[1];
  EXPECT_NE(one[2], two[2]) << "both calls began at timestamp " << one[2];
  for (const auto& ssrc : ssrcs) {
    SCOPED_TRACE("SSRC " + ssrc);
    const auto& stream = streams[ssrc];
    EXPECT_EQ(stream.front()[3], "1") << "no marker on the first packet";
    std::set<std::string> digit_timestamps;
    size_t ends = 0;
    for (const auto& row : stream) {
      if (row[4] != "101") continue;
      digit_timestamps.insert(row[2]);
      ends += row[5] == "1";
    }
    EXPECT_EQ(digit_timestamps.size(), 1u)
        << "one digit, one timestamp; " << ::testing::PrintToString(stream);
    EXPECT_EQ(ends, 3u) << "the end of the digit three times";
  }
  const auto control_rows = capture->Read({}, "udp.dstport==" + q, {"frame.number"});
  EXPECT_FALSE(control_rows.empty()) << "tshark saw no RTCP";
}

// One digit on the wire as tshark reads it: the first packet with the
// marker and a duration of one frame, an update with the duration so far,
// the end three times with the final duration, every packet with the
// event's timestamp and the next sequence number; the phone's voice stops
// for the event's length only and comes back with the marker and a
// timestamp just past the event. The digit's rows are printed: what the far
// side gets of one key.
TEST_F(MidCallSippTest, ADigitOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(StartPhone());
  const uint16_t port = FreeUdpPort();
  RtpPeer media(port);
  ASSERT_TRUE(media.ok());
  const std::string p = std::to_string(port);
  std::string error;
  capture = PacketCapture::Start("udp dst port " + p, &error);
  ASSERT_TRUE(capture) << error;
  reported.push_back(&capture->process());
  const size_t mark = signals->Count();
  auto sipp = Sipp("uac_offer.xml", PcmaWithEventsAt(p));
  ASSERT_TRUE(sipp);
  const std::string call = CallAt(mark);
  ASSERT_TRUE(WaitForStatus(call, "17"));
  media.Stream(rtp_port);
  ASSERT_TRUE(media.WaitForPacketsAfter(Clock::now(), 10, 10s)) << "no voice from the phone";
  // A whole key press of 100 ms.
  ASSERT_TRUE(
      CallBool(kRtp, "SendDtmf", [](sdbus::MethodCall& c) { c << uint8_t{5} << true << uint16_t{800}; }));
  auto ends = [](const std::vector<RtpPacket>& packets) {
    return std::count_if(packets.begin(), packets.end(), [](const RtpPacket& p) {
      return p.payload_type == 101 && ParseRtpEvent(p.payload)->end;
    });
  };
  EXPECT_TRUE(media.WaitFor([&](const std::vector<RtpPacket>& packets) { return ends(packets) >= 3; }, 10s))
      << Summary(media.Packets());
  ASSERT_TRUE(media.WaitForPacketsAfter(Clock::now(), 5, 10s)) << "no voice after the digit";
  media.Stream(0);
  EXPECT_TRUE(CallBool(kSip, "Hangup"));
  const SippResult result = sipp->Finish(30s);
  EXPECT_EQ(result.exit_code, 0) << result.Describe();
  ASSERT_TRUE(WaitForStatus(call, "20"));

  const auto rows =
      capture->Read({"udp.port==" + p + ",rtp"}, "rtp && udp.dstport==" + p,
                    {"frame.time_relative", "rtp.seq", "rtp.timestamp", "rtp.marker", "rtp.p_type",
                     "rtpevent.event_id", "rtpevent.end_of_event", "rtpevent.duration"});
  ASSERT_FALSE(rows.empty()) << "tshark saw no RTP";
  struct Row {
    double at;
    uint16_t sequence;
    uint32_t timestamp;
    bool marker;
    bool event;
    std::string id, end, duration;
  };
  std::vector<Row> all;
  for (const auto& r : rows) {
    all.push_back({std::stod(r[0]), static_cast<uint16_t>(std::stoul(r[1])),
                   static_cast<uint32_t>(std::stoul(r[2])), r[3] == "1", r[4] == "101", r[5], r[6], r[7]});
  }
  // In the order the phone numbered them (two threads send; the wire may
  // swap neighbours), which must be one unbroken run.
  const uint16_t base = all.front().sequence;
  std::stable_sort(all.begin(), all.end(), [&](const Row& a, const Row& b) {
    return static_cast<uint16_t>(a.sequence - base) < static_cast<uint16_t>(b.sequence - base);
  });
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(all[i].sequence, static_cast<uint16_t>(all[i - 1].sequence + 1)) << "after row " << i - 1;
  }
  std::vector<size_t> event_rows;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].event) event_rows.push_back(i);
  }
  ASSERT_FALSE(event_rows.empty());
  const Row& first = all[event_rows.front()];
  std::ostringstream shown;
  for (size_t i : event_rows) {
    const Row& r = all[i];
    shown << "  +" << static_cast<int>(std::lround((r.at - first.at) * 1000)) << " ms  seq " << r.sequence
          << "  ts " << r.timestamp << (r.marker ? "  M" : "   ") << "  event " << r.id << "  end " << r.end
          << "  duration " << r.duration << "\n";
  }
  std::cout << "the digit on the wire:\n" << shown.str();
  std::vector<std::pair<std::string, std::string>> seen;  // (end, duration)
  for (size_t i : event_rows) {
    const Row& r = all[i];
    seen.emplace_back(r.end, r.duration);
    EXPECT_EQ(r.id, "5");
    EXPECT_EQ(r.timestamp, first.timestamp) << "one timestamp for the event\n" << shown.str();
    EXPECT_EQ(r.marker, i == event_rows.front()) << shown.str();
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"0", "160"}, {"0", "400"}, {"1", "800"}, {"1", "800"}, {"1", "800"}};
  EXPECT_EQ(seen, expected) << shown.str();
  // Voice: none between the event's start and its end; the frame after it
  // starts a talk spurt on the media clock, past the event.
  size_t end_row = event_rows.front();
  while (end_row < all.size() && !(all[end_row].event && all[end_row].end == "1")) ++end_row;
  ASSERT_LT(end_row, all.size());
  for (size_t i = event_rows.front(); i < end_row; ++i) {
    EXPECT_TRUE(all[i].event) << "voice while the digit lasted, seq " << all[i].sequence;
  }
  ASSERT_GT(event_rows.front(), 0u) << "no voice before the digit";
  EXPECT_LT(static_cast<int32_t>(all[event_rows.front() - 1].timestamp - first.timestamp), 0);
  auto resumed = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(end_row), all.end(),
                              [](const Row& r) { return !r.event; });
  ASSERT_NE(resumed, all.end()) << "no voice after the digit";
  EXPECT_TRUE(resumed->marker);
  const int32_t after = static_cast<int32_t>(resumed->timestamp - first.timestamp);
  EXPECT_GE(after, 800);
  EXPECT_EQ(after % 160, 0) << "the media clock moves by frames";
}

}  // namespace
}  // namespace k2v::testing
