// Requests from the network: keep-alives, message-waiting notifications and
// the methods this agent declines.
#include <algorithm>
#include <cctype>

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

// Answers requests without involving the user: a handler builds its reply with CreateResponse,
// sets the status code and sends it with WritePacket. OPTIONS and NOTIFY can also raise a signal,
// but only if the source address matches an account's server; the reply goes out either way. The
// keep-alive fields on the account carry the arrival time from one OPTIONS to the next.
// ForgetRequestDialog then schedules removal of the dialog a request left behind, unless it
// belongs to a call.
std::string Trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  // Blank or empty text has to leave here, as substr throws when its start is npos.
  if (first == std::string_view::npos) return "";
  size_t last = text.find_last_not_of(" \t\r\n");
  // For " yes\r", first is 1 and last is 3, so three characters are copied and "yes" comes back.
  return std::string(text.substr(first, last - first + 1));
}

std::string Lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F can be as plain char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Whether `request` comes from the server `account` registers with. Keep-alive
// and message-waiting reports, and the headers that answer a call without
// the user, are believed only from there: anyone can send an OPTIONS, a
// NOTIFY or an INVITE, and the port a server sends from need not be the one
// it listens on, so only the address is compared.
bool FromServerOf(const SIPAccount& account, const SIPPacket& request) {
  // An account whose ServerAddress fails IsStrictIPv4 matches no sender, and IPuint32 is not
  // called for it.
  return IsStrictIPv4(account.ServerAddress) &&
         SIPServer::IPuint32(account.ServerAddress) == request.SourceAddress;
}

}  // namespace

std::string SIPServer::ServerSourceDoubt(const SIPPacket& request, bool udp_trusted) {
  if (request.Connection != 0) {
    // Our own connection to the server, opened and (for TLS) verified by
    // us: nobody else writes on it. One accepted from anyone is no proof.
    if (request.ConnectionOwner >= 0 && SipAccountByIndex(static_cast<uint8_t>(request.ConnectionOwner))) {
      return "";
    }
    return "not on the connection to the server of an account";
  }
  if (!FromAccountServer(request)) return "not from the server of any account";
  // One datagram forges a source address, and the forger needs no answer
  // to be sent the microphone: only a network the user trusts is believed.
  if (!udp_trusted) return "from the server's address over UDP, which anyone can forge (network not trusted)";
  return "";
}

bool SIPServer::FromAccountServer(const SIPPacket& request) {
  const auto accounts = AccountsSnapshot();
  // With no accounts configured this is false, so nobody counts as a server.
  return std::any_of(accounts.begin(), accounts.end(),
                     [&request](const auto& account) { return FromServerOf(*account, request); });
}

void SIPServer::ForgetRequestDialog(const std::string& call_id) {
  // A request inside a call (an OPTIONS probing it, a NOTIFY) leaves the
  // call alone.
  auto dialog = DialogByCallId(call_id);
  if (dialog && dialog->Call) return;
  ScheduleDestroyDialog(call_id);
}

void SIPServer::HandleRequestOptions(SIPPacket& request) {
  SIPPacket response = CreateResponse(request);
  response.UserAgent = "k2v";
  response.PacketType = 200;
  WritePacket(response);

  // The 200 has already gone out; from here on the checks only decide whether the keep-alive is
  // recorded and signalled.
  auto account = SipAccountByPeer(request.ToPeer, request.ToPeerAddress);
  if (!account) {
    log.Debug("HandleRequestOptions [", request.CallId,
              "] - OPTIONS answered but no matching SIP account - from: ", request.FromPeer, " (",
              request.SourceIP(), ":", request.SourcePort, ")");
    return;
  }
  if (!FromServerOf(*account, request)) {
    log.Debug("HandleRequestOptions [", request.CallId,
              "] - OPTIONS answered but not from the server of account index: ", account->Index,
              ", from: ", request.FromPeer, " (", request.SourceIP(), ":", request.SourcePort, ")");
    return;
  }
  // Shown to the dialer as a time of day: the wall clock, not the
  // deadline clock.
  const int64_t now = wall_clock();
  int64_t last_received = account->RemoteKeepaliveReceived;
  // Zero means no keep-alive has been recorded yet, so the stored interval stays as it was. After
  // that, arrivals at 1000000 and 1030000 give 30000, logged below as 30.
  if (last_received > 0) account->RemoteKeepaliveInterval = now - last_received;
  int64_t interval = account->RemoteKeepaliveInterval;
  // The signal carries the previous arrival time, while the interval already counts up to this
  // one.
  SendSignalRemoteKeepalive(account->Index, request.ToPeer, request.ToPeerAddress, last_received, interval);
  account->RemoteKeepaliveReceived = now;
  log.Debug("HandleRequestOptions [", request.CallId,
            "] - OPTIONS answered - account index: ", account->Index, ", from: ", request.FromPeer, " (",
            request.SourceIP(), ":", request.SourcePort, "), interval: ", interval / 1000);
  ForgetRequestDialog(request.CallId);
}

void SIPServer::HandleRequestNotify(SIPPacket& request) {
  // The media type alone: peers add parameters ("; charset=utf-8") and
  // write it in any case.
  const std::string type =
      Lower(Trim(std::string_view(request.ContentType).substr(0, request.ContentType.find(';'))));
  // Without a ';' the whole header value is compared. Other content types are answered 200 as
  // well, just not parsed.
  if (type == "application/simple-message-summary") HandleMWI(request);
  SIPPacket response = CreateResponse(request);
  response.PacketType = 200;
  log.Debug("HandleRequestNotify [", request.CallId, "] - NOTIFY OK - from: ", request.FromPeer, " (",
            request.SourceIP(), ":", request.SourcePort, "), ua: ", request.UserAgent,
            ", to: ", request.ToPeer);
  WritePacket(response);
  ForgetRequestDialog(request.CallId);
}

// Reads the summary line by line into local variables and signals once at the end, so the order of
// the lines does not matter and a repeated field overrides the earlier one.
void SIPServer::HandleMWI(SIPPacket& request) {
  auto account = SipAccountByPeer(request.ToPeer, request.ToPeerAddress);
  uint8_t index = account ? account->Index : kNoAccount;
  log.Debug("HandleMWI [", request.CallId, "] - MWI - SIP account idex: ", index,
            ", from: ", request.FromPeer, ", to: ", request.ToPeer);
  // A summary for no account of ours is still passed on (index 255), but
  // only when one of the servers we register with sent it.
  const bool trusted = account ? FromServerOf(*account, request) : FromAccountServer(request);
  if (!trusted) {
    log.Debug("HandleMWI [", request.CallId, "] - MWI ignored, not from the server of account index: ", index,
              ", from: ", request.FromPeer, " (", request.SourceIP(), ":", request.SourcePort, ")");
    return;
  }
  std::string account_peer, account_address;
  bool seen = false, waiting = false;
  uint32_t messages_new = 0, messages_old = 0, urgent_new = 0, urgent_old = 0;
  // A view into the request's payload: the request must not be changed while the loop runs.
  std::string_view body = request.Payload;
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = body.substr(0, end);
    // A last line without a newline empties the view, which ends the loop. The '\r' of a CRLF
    // stays on the line until Trim removes it.
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Only the first colon splits the line, so in "Message-Account: sip:100@host" the value keeps
    // its own colon.
    std::string key = Lower(Trim(line.substr(0, colon)));
    std::string_view value = line.substr(colon + 1);
    if (key == "message-account") {
      auto parts = network_packet::sip::ExtractPeer(Trim(value));
      account_peer = parts.Peer;
      account_address = parts.Address;
    } else if (key == "messages-waiting") {
      std::string state = Lower(Trim(value));
      // Any other state changes nothing; if no line says yes or no, seen stays false and no signal
      // is sent.
      if (state == "yes") {
        seen = waiting = true;
      } else if (state == "no") {
        seen = true;
        waiting = false;
      }
    } else if (key == "voice-message") {
      // For "2/8 (0/2)" the space is at 3: "2/8" gives 2 new and 8 old, and "(0/2)" without its
      // parentheses gives 0 urgent new and 2 urgent old.
      std::string counts = Trim(value);
      size_t space = counts.find(' ');
      std::string first = Trim(counts.substr(0, space));
      if (size_t slash = first.find('/'); slash != std::string::npos) {
        messages_new = ToUint32(first.substr(0, slash));
        messages_old = ToUint32(first.substr(slash + 1));
      }
      // The urgent part is optional; without it both urgent counts stay 0.
      if (space != std::string::npos) {
        std::string urgent = counts.substr(space + 1);
        size_t from = urgent.find_first_not_of("()");
        size_t to = urgent.find_last_not_of("()");
        // If nothing but parentheses is left, from is npos and substr would throw, so an empty
        // string is used and the slash test fails.
        urgent = from == std::string::npos ? "" : Trim(urgent.substr(from, to - from + 1));
        if (size_t slash = urgent.find('/'); slash != std::string::npos) {
          urgent_new = ToUint32(urgent.substr(0, slash));
          urgent_old = ToUint32(urgent.substr(slash + 1));
        }
      }
    }
  }
  // Both an account and a yes or no are required, but the counts are not: a summary without
  // Voice-Message is signalled with zeros.
  if (account_peer.empty() || !seen) return;
  SendSignalVMWaiting(index, account_peer, account_address, waiting, messages_new, messages_old, urgent_new,
                      urgent_old);
}

// handler and method only shape the log line; the reply is 405 whatever they say.
void SIPServer::SendDeclined(SIPPacket& request, const char* handler, const char* method) {
  SIPPacket response = CreateResponse(request);
  response.PacketType = 405;
  log.Debug(handler, " [", request.CallId, "] - ", method, " declined - from: ", request.FromPeer, " (",
            request.SourceIP(), ":", request.SourcePort, "), ua: ", request.UserAgent,
            ", to: ", request.ToPeer);
  WritePacket(response);
  ForgetRequestDialog(request.CallId);
}

// This and the next two handlers differ only in the names they pass for the log.
void SIPServer::HandleRequestSubscribe(SIPPacket& request) {
  SendDeclined(request, "HandleRequestSubscribe", "SUBSCRIBE");
}

void SIPServer::HandleRequestPublish(SIPPacket& request) {
  SendDeclined(request, "HandleRequestPublish", "PUBLISH");
}

void SIPServer::HandleRequestRegister(SIPPacket& request) {
  SendDeclined(request, "HandleRequestRegister", "REGISTER");
}

void SIPServer::HandleRequestUnhandled(SIPPacket& request) {
  SIPPacket response = CreateResponse(request);
  response.PacketType = 405;
  // The method is logged as the request gives it, where SendDeclined is handed a fixed name.
  log.Debug("HandleRequestUnhandled [", request.CallId,
            "] - unhandled method declined: ", request.RequestMethod, ", from: ", request.FromPeer, " (",
            request.SourceIP(), ":", request.SourcePort, "), ua: ", request.UserAgent,
            ", to: ", request.ToPeer);
  WritePacket(response);
}

}  // namespace k2v::sip_server
