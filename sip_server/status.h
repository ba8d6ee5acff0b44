// How far a dialog has got: a registration attempt or a call.
//
// A status only ever rises. The bus carries it as its number (call_status,
// register_status, GetActiveCall), so the numbers are a contract with the
// dialer and with k2vctl's output: never renumber them. Header only, with no
// dependency on the rest of the user agent, so that k2vctl can name the
// numbers it receives without linking the daemon.
#pragma once

#include <cstdint>

namespace k2v::sip_server {

enum class Status : uint8_t {
  kCreated = 0,  // the dialog exists, nothing sent yet

  // A registration attempt.
  kRegistering = 2,         // REGISTER sent
  kRegisterChallenged = 3,  // the registrar asked for credentials
  kRegisteringAuth = 4,     // REGISTER sent again with credentials
  kRegistered = 5,

  // A call; 13 is never used.
  kInviting = 10,       // own INVITE sent
  kChallenged = 11,     // the INVITE was asked for credentials
  kInvitingAuth = 12,   // INVITE sent again with credentials
  kTrying = 14,         // an incoming INVITE taken, 100 Trying on its way
  kProgress = 15,       // 183 Session Progress sent or received
  kRinging = 16,        // 180 Ringing sent or received
  kAnswered = 17,       // 200 OK to the INVITE sent or received
  kHangingUp = 18,      // own BYE or CANCEL sent
  kHangingUpAuth = 19,  // own BYE sent again with credentials

  // The end of either: a call over, a registration attempt failed.
  kEnded = 20,
};

// A registration attempt without its final answer (success or failure).
constexpr bool IsRegisterPending(Status status) { return status < Status::kRegistered; }

// Own INVITE out, nothing provisional heard back yet.
constexpr bool IsInviting(Status status) {
  return status >= Status::kInviting && status <= Status::kInvitingAuth;
}

// Rings and is not answered yet: the early part of a call, either way.
constexpr bool IsRinging(Status status) { return status >= Status::kTrying && status <= Status::kRinging; }

// The call's end has begun (our BYE or CANCEL sent) or is over.
constexpr bool IsEnding(Status status) { return status >= Status::kHangingUp; }

// The names k2vctl prints and GetActiveCall gives, "" for a number that is
// no status of that kind.
constexpr const char* CallStatusName(Status status) {
  switch (status) {
    case Status::kInviting:
      return "call_inviting";
    case Status::kChallenged:
      return "call_challenged";
    case Status::kInvitingAuth:
      return "call_inviting_auth";
    case Status::kTrying:
      return "call_trying";
    case Status::kProgress:
      return "call_progress";
    case Status::kRinging:
      return "call_ringing";
    case Status::kAnswered:
      return "call_answered";
    case Status::kHangingUp:
      return "call_hanging_up";
    case Status::kHangingUpAuth:
      return "call_hanging_up_auth";
    case Status::kEnded:
      return "call_ended";
    default:
      return "";
  }
}

constexpr const char* RegisterStatusName(Status status) {
  switch (status) {
    case Status::kRegistering:
      return "registering";
    case Status::kRegisterChallenged:
      return "register_challenged";
    case Status::kRegisteringAuth:
      return "registering_auth";
    case Status::kRegistered:
      return "registered";
    case Status::kEnded:
      return "register_failed";  // refused, or could not be sent
    default:
      return "";
  }
}

}  // namespace k2v::sip_server
