// Retransmission over UDP: what the agent repeats until the far side shows
// that it arrived, and the answers it repeats when the far side asks again.
//
// Client side: an INVITE goes again after T1, 2 T1, 4 T1 ... until any
// answer (its time-out after 64 x T1 is InviteTimeouts'); a REGISTER, BYE or
// CANCEL after T1, 2 T1 ... at most T2 apart until a final answer (every T2
// once a provisional one came), and is given up as a 408 after 64 x T1.
// Server side: a final answer to an INVITE goes again on the same schedule
// until the ACK, and a call whose 200 is never acknowledged in 64 x T1 ends
// with a BYE; every response is kept 64 x T1 so that a repeated request
// gets it again.
//
// The repetitions are entries the scheduler looks at (no thread of their
// own); each repeats the bytes of the first send exactly, to the same
// destination, and is logged at DEBUG without any signal.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

// Responses kept for repeated requests, at most: an INVITE or OPTIONS flood
// must not grow memory without end. The oldest go first.
constexpr size_t kMaxKeptResponses = 1024;

bool Repeated(std::string_view method) {
  return method == "INVITE" || method == "REGISTER" || method == "BYE" || method == "CANCEL";
}

// The branch parameter of the first Via, "" when there is none.
std::string TopBranch(const std::vector<std::string>& vias) {
  if (vias.empty()) return {};
  const std::string& via = vias.front();
  for (size_t at = via.find(';'); at != std::string::npos; at = via.find(';', at + 1)) {
    if (strncasecmp(via.c_str() + at + 1, "branch=", 7) != 0) continue;
    const size_t start = at + 8;
    const size_t end = via.find_first_of(";, \t", start);
    return via.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return {};
}

// CSeq number and method: parsed on a received message, set on a request
// we build; a response we build only carries its request's raw "CSeq" text.
std::pair<uint64_t, std::string> CseqOf(const SIPPacket& message) {
  if (message.CseqSequence != 0 && !message.CseqMethod.empty())
    return {message.CseqSequence, message.CseqMethod};
  uint64_t number = 0;
  const std::string& text = message.Cseq;
  size_t at = text.find_first_not_of(" \t");
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    number = number * 10 + (text[at] - '0');
  const size_t start = text.find_first_not_of(" \t", at);
  if (start == std::string::npos) return {number, {}};
  const size_t end = text.find_first_of(" \t", start);
  return {number, text.substr(start, end == std::string::npos ? std::string::npos : end - start)};
}

std::string RequestKey(const std::string& call_id, uint64_t cseq, std::string_view method) {
  std::string key = call_id;
  key += ' ';
  key += std::to_string(cseq);
  key += ' ';
  key += method;
  return key;
}

std::string RequestKey(const SIPPacket& message) {
  const auto [number, method] = CseqOf(message);
  return RequestKey(message.CallId, number, method);
}

// A request and the responses to it share Call-ID, CSeq and the branch of
// the request's top Via (RFC 3261 17.2.3).
std::string ResponseKey(const SIPPacket& message) {
  return RequestKey(message) + ' ' + TopBranch(message.Vias);
}

}  // namespace

bool SIPServer::SendDatagram(const std::string& bytes, const transport::Route& route) {
  if (sip_socket < 0 || !sip_transport->Send(route, bytes)) return false;
  NoteServerExchange(ntohl(route.destination.sin_addr.s_addr), ntohs(route.destination.sin_port));
  return true;
}

void SIPServer::TrackSent(const SIPPacket& message, const std::string& bytes,
                          const transport::Route& destination, int64_t now) {
  const auto [cseq, method] = CseqOf(message);
  // A stream delivers or fails as a whole: a request is not repeated on it
  // (Timers A and E stay off, RFC 3261 17.1.1.2, 17.1.2.2), but it is still
  // given up after 64 x T1 without its answer (Timers B and F).
  const bool reliable = destination.kind != transport::Kind::kUdp;
  if (!message.Response) {
    if (!Repeated(method)) return;
    Repetition repetition{
        .kind = method == "INVITE" ? Repetition::Kind::kInvite : Repetition::Kind::kNonInvite,
        .call_id = message.CallId,
        .method = method,
        .bytes = bytes,
        .destination = destination,
        .started = now,
        .due = reliable ? now + kTransactionTimeoutMs : now + kT1Ms,
        .interval = reliable ? kTransactionTimeoutMs : kT1Ms};
    {
      std::lock_guard lock(transactions_mutex);
      repetitions[RequestKey(message.CallId, cseq, method)] = std::move(repetition);
    }
    SchedulerWake();
    return;
  }
  // Every final answer to an INVITE is repeated until its ACK (RFC 3261
  // 17.2.1): a caller whose INVITE had a provisional answer no longer
  // repeats it, so a lost 486 or 200 would never be asked for again.
  // Over a stream only a 2xx is (the UAS core's own repetition, RFC 3261
  // 13.3.1.4); a failure needs none (Timer G is for UDP).
  const bool invite_final =
      method == "INVITE" && message.PacketType >= 200 && (!reliable || message.PacketType < 300);
  {
    std::lock_guard lock(transactions_mutex);
    if (invite_final) {
      repetitions[RequestKey(message.CallId, cseq, "ACK")] =
          Repetition{.kind = Repetition::Kind::kInviteAnswer,
                     .call_id = message.CallId,
                     .method = std::to_string(message.PacketType) + " to INVITE",
                     .bytes = bytes,
                     .destination = destination,
                     .started = now,
                     .due = now + kT1Ms,
                     .interval = kT1Ms,
                     .code = message.PacketType};
    }
    const std::string key = ResponseKey(message);
    if (kept_responses.size() >= kMaxKeptResponses && !kept_responses.contains(key)) {
      auto oldest =
          std::min_element(kept_responses.begin(), kept_responses.end(),
                           [](const auto& a, const auto& b) { return a.second.sent < b.second.sent; });
      kept_responses.erase(oldest);
    }
    kept_responses[key] =
        KeptResponse{.call_id = message.CallId, .bytes = bytes, .destination = destination, .sent = now};
  }
  if (invite_final) SchedulerWake();
}

void SIPServer::ForgetSent(const SIPPacket& message) {
  const auto [cseq, method] = CseqOf(message);
  const bool invite_final = message.Response && method == "INVITE" && message.PacketType >= 200;
  if (message.Response && !invite_final) return;
  std::lock_guard lock(transactions_mutex);
  repetitions.erase(RequestKey(message.CallId, cseq, invite_final ? "ACK" : method));
}

bool SIPServer::TrackAnswer(const SIPPacket& response, bool* ours) {
  const std::string key = RequestKey(response);
  const auto [cseq, method] = CseqOf(response);
  const int64_t now = Now();
  std::lock_guard lock(transactions_mutex);
  if (response.PacketType >= 200 && Repeated(method)) {
    const bool invite_accepted = method == "INVITE" && response.PacketType < 300;
    if (answered_requests.contains(key)) return invite_accepted;
    if (answered_requests.size() >= kMaxKeptResponses) {
      answered_requests.erase(
          std::min_element(answered_requests.begin(), answered_requests.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    answered_requests[key] = now;
  }
  auto found = repetitions.find(key);
  if (found == repetitions.end()) return true;
  Repetition& repetition = found->second;
  if (ours != nullptr) {
    *ours = repetition.kind != Repetition::Kind::kInviteAnswer &&
            repetition.destination.destination.sin_addr.s_addr == htonl(response.SourceAddress) &&
            repetition.destination.destination.sin_port == htons(response.SourcePort);
  }
  if (repetition.kind == Repetition::Kind::kInvite || response.PacketType >= 200) {
    repetitions.erase(found);
  } else {
    repetition.proceeding = true;
  }
  return true;
}

bool SIPServer::AnswerRepeatedRequest(const SIPPacket& request) {
  const auto [cseq, method] = CseqOf(request);
  if (method == "ACK") {
    bool acknowledged;
    {
      std::lock_guard lock(transactions_mutex);
      acknowledged = repetitions.erase(RequestKey(request.CallId, cseq, "ACK")) != 0;
    }
    if (acknowledged)
      log.Debug("AnswerRepeatedRequest [", request.CallId, "] - ACK came, answer no longer repeated");
    return false;
  }
  KeptResponse kept;
  {
    std::lock_guard lock(transactions_mutex);
    auto found = kept_responses.find(ResponseKey(request));
    if (found == kept_responses.end()) return false;
    kept = found->second;
  }
  log.Debug("AnswerRepeatedRequest [", request.CallId, "] - repeated ", method,
            " answered again - from: ", request.SourceIP(), ":", request.SourcePort);
  SendDatagram(kept.bytes, kept.destination);
  return true;
}

void SIPServer::Retransmit(int64_t now) {
  struct Due {
    std::string call_id, method, bytes;
    transport::Route destination;
  };
  std::vector<Due> sends;
  std::vector<Repetition> given_up;
  {
    std::lock_guard lock(transactions_mutex);
    for (auto it = repetitions.begin(); it != repetitions.end();) {
      Repetition& repetition = it->second;
      if (now >= repetition.started + kTransactionTimeoutMs) {
        given_up.push_back(std::move(repetition));
        it = repetitions.erase(it);
        continue;
      }
      if (now >= repetition.due) {
        sends.push_back({repetition.call_id, repetition.method, repetition.bytes, repetition.destination});
        // Timer A doubles without a cap; Timers E and G stop at T2, and a
        // transaction that has a provisional answer waits T2 at once.
        if (repetition.kind == Repetition::Kind::kInvite) {
          repetition.interval *= 2;
        } else {
          repetition.interval = repetition.proceeding ? kT2Ms : std::min(repetition.interval * 2, kT2Ms);
        }
        // Counted from when it was due, so that a late pass does not shift
        // the whole schedule; a pass later than a whole interval sends once,
        // not a burst.
        repetition.due = std::max(repetition.due + repetition.interval, now + 1);
      }
      ++it;
    }
    std::erase_if(kept_responses,
                  [now](const auto& entry) { return now >= entry.second.sent + kTransactionTimeoutMs; });
    std::erase_if(answered_requests,
                  [now](const auto& entry) { return now >= entry.second + kTransactionTimeoutMs; });
  }
  for (const auto& send : sends) {
    log.Debug("Retransmit [", send.call_id, "] - ", send.method, " sent again");
    SendDatagram(send.bytes, send.destination);
  }
  for (const auto& repetition : given_up) TransactionTimedOut(repetition);
}

int64_t SIPServer::NextRetransmission() {
  std::lock_guard lock(transactions_mutex);
  int64_t next = 0;
  for (const auto& [key, repetition] : repetitions) {
    const int64_t due = std::min(repetition.due, repetition.started + kTransactionTimeoutMs);
    if (next == 0 || due < next) next = due;
  }
  return next;
}

void SIPServer::StopRetransmissions(const std::string& call_id, bool answers_only) {
  std::lock_guard lock(transactions_mutex);
  std::erase_if(repetitions, [&](const auto& entry) {
    return entry.second.call_id == call_id &&
           (!answers_only || entry.second.kind == Repetition::Kind::kInviteAnswer);
  });
  if (!answers_only) {
    std::erase_if(kept_responses, [&](const auto& entry) { return entry.second.call_id == call_id; });
  }
}

size_t SIPServer::RetransmissionCount() {
  std::lock_guard lock(transactions_mutex);
  return repetitions.size();
}

void SIPServer::TransactionTimedOut(const Repetition& repetition) {
  // The INVITE's own time-out ends the call in InviteTimeouts, which
  // also covers an INVITE that could not even be repeated.
  if (repetition.kind == Repetition::Kind::kInvite) return;
  auto dialog = DialogByCallId(repetition.call_id);
  if (!dialog) return;
  if (repetition.kind == Repetition::Kind::kInviteAnswer) {
    // A refusal needs nothing more: the call has ended here already.
    if (repetition.code >= 300) return;
    // The caller never confirmed the answer: it may think the call failed,
    // so the call is ended here too rather than left half open.
    if (dialog->CallStatus != Status::kAnswered) return;
    log.Warn("AnswerInviteOK [", repetition.call_id, "] - no ACK for the ", repetition.method, " within ",
             kTransactionTimeoutMs / 1000, " s, ending the call");
    std::shared_ptr<SIPPacket> response;
    {
      std::lock_guard lock(dialog->mutex);
      response = dialog->CallResponse;
    }
    if (RTPServer && RTPServer->GetCallIdentity().SipCallId == repetition.call_id) CallEnd();
    if (response) EndAnsweredCall(*dialog, *response);
    return;
  }
  // A REGISTER, BYE or CANCEL without a final answer: RFC 3261 treats that
  // as a 408, and the dialog ends like after a failure.
  log.Warn(repetition.method, " [", repetition.call_id, "] - no answer within ", kTransactionTimeoutMs / 1000,
           " s, given up");
  UpdateCallStatus(*dialog, Status::kEnded);
  ScheduleDestroyDialog(repetition.call_id);
  if (repetition.method == "REGISTER" && !dialog->Call && dialog->SipAccount &&
      !IsUnregistration(repetition.call_id)) {
    RegistrationFailed(*dialog->SipAccount, repetition.call_id, nullptr);
  }
  SendSignalSipResponse(dialog->AccountIndex(), dialog->active_call_id, repetition.call_id, 0, 408,
                        "Request Timeout");
}

}  // namespace k2v::sip_server
