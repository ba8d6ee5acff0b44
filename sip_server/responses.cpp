// Responses other than challenges and 200: provisional answers and failures.
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

void SIPServer::FailureResponse(SIPPacket& packet, const char* handler, const char* event_type) {
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Warn(handler, " - no such dialog: ", packet.CallId);
    return;
  }
  bool repeated;
  {
    std::lock_guard lock(dialog->mutex);
    repeated = !dialog->FinalAnswers.insert(packet.Cseq + " " + std::to_string(packet.PacketType)).second;
  }
  if (packet.CseqMethod == "REGISTER" && !dialog->Call && IsUnregistration(packet.CallId)) {
    // The removal of a binding refused (or an older REGISTER on its Call-ID
    // answered late): no registration of the dialer's failed, and the
    // binding is left to run out.
    if (dialog->SipAccount && packet.CseqSequence < dialog->SipAccount->RegisterCseq) {
      log.Debug(handler, " [", packet.CallId, "] - stale answer to REGISTER, CSeq ", packet.Cseq);
      return;
    }
    log.Warn(handler, " [", packet.CallId, "] - removal of the binding refused: ", packet.PacketType, " ",
             packet.ResponseText, ", account index: ", dialog->AccountIndex());
    UpdateCallStatus(*dialog, Status::kEnded);
    ScheduleDestroyDialog(packet.CallId);
    return;
  }
  UpdateCallStatus(*dialog, Status::kEnded);
  // A final answer to an INVITE is acknowledged; to a REGISTER it is not.
  if (packet.CseqMethod == "INVITE") AnswerAck(packet);
  if (!repeated && packet.CseqMethod == "REGISTER" && !dialog->Call && dialog->SipAccount &&
      !IsUnregistration(packet.CallId)) {
    RegistrationFailed(*dialog->SipAccount, packet.CallId, &packet);
  }
  if (repeated) {
    // The same failure again (our ACK was lost): acknowledged again, but
    // the call's end is told only once.
    log.Debug(handler, " [", packet.CallId, "] - repeated ", packet.PacketType, " acknowledged");
    return;
  }
  EndOutgoingCall(*dialog, packet, event_type);
}

void SIPServer::HandleResponseNotallowed(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseNotallowed", "not_allowed");
}

void SIPServer::HandleResponseTemporarilyUnavailable(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseTemporarilyUnavailable", "unavailable");
}

void SIPServer::HandleResponseBusy(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseBusy", "busy");
}

void SIPServer::HandleResponseTerminated(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseTerminated", "call_cancel");
  log.Debug("HandleResponseTerminated [", packet.CallId, "] - call terminated");
}

void SIPServer::HandleResponseUnavailable(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseUnavailable", "unavailable");
}

void SIPServer::HandleResponseDeclined(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseDeclined", "declined");
}

void SIPServer::HandleResponseTerminatedOther(SIPPacket& packet) {
  FailureResponse(packet, "HandleResponseTerminatedOther", "declined");
  log.Debug("HandleResponseTerminatedOther [", packet.CallId,
            "] - call terminated with code: ", packet.PacketType, " ", packet.ResponseText);
}

void SIPServer::HandleResponseUnhandled(SIPPacket& packet) {
  log.Debug("HandleResponseUnhandled [", packet.CallId, "] - unhandled response: ", packet.PacketType, " ",
            packet.ResponseText, " - from: ", packet.FromPeer, " (", packet.SourceIP(), ":",
            packet.SourcePort, "), ua: ", packet.UserAgent, ", to: ", packet.ToPeer);
  // A redirection is final: the INVITE's transaction is over, no other
  // answer will come, and the call would otherwise count as going on. This
  // phone follows no redirection, so the call ends as refused.
  // A redirected REGISTER failed the same way: the registration is not
  // made, and the next attempt backs off.
  if (packet.PacketType >= 300 && (packet.CseqMethod == "INVITE" || packet.CseqMethod == "REGISTER")) {
    FailureResponse(packet, "HandleResponseUnhandled", "declined");
  }
}

}  // namespace k2v::sip_server
