// Responses other than challenges and 200: provisional answers and failures.
#include "sip_server/sip_server.h"

namespace k2v::sip_server {

void SIPServer::FailureResponse(SIPPacket& packet, const char* handler, const char* event_type) {
  auto dialog = FindUpdateDialog(packet);
  if (!dialog) {
    log.Warn(handler, " - no such dialog: ", packet.CallId);
    return;
  }
  UpdateCallStatus(*dialog, 20);
  // An INVITE's failure is acknowledged by the call flow; a REGISTER's is not.
  ScheduleDestroyDialog(packet.CallId);
  SendSignalCallEvent(dialog->AccountIndex(), event_type, packet.FromPeer, packet.FromPeerDisplayName,
                      packet.ToPeer, packet.ToPeerDisplayName, true, dialog->active_call_id);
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
}

// Provisional responses only move calls; until this side places calls they
// are matched to their dialog and logged.
void SIPServer::HandleResponseTrying(SIPPacket& packet) {
  if (!FindUpdateDialog(packet)) log.Warn("HandleResponseTrying - no such dialog: ", packet.CallId);
}

void SIPServer::HandleResponseRinging(SIPPacket& packet) {
  if (!FindUpdateDialog(packet)) log.Warn("HandleResponseRinging - no such dialog: ", packet.CallId);
}

void SIPServer::HandleResponseProgress(SIPPacket& packet) {
  if (!FindUpdateDialog(packet)) log.Warn("HandleResponseProgress - no such dialog: ", packet.CallId);
}

}  // namespace k2v::sip_server
