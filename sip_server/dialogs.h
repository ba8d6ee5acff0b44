// Accounts and dialogs of the SIP user agent.
//
// Records are shared between the SIP receive loop, the scheduler and the bus
// method threads. Values read across threads without the owner's lock are
// atomics; the rest of a dialog is changed only under its own `mutex`
// (one dialog's changes are serialised), and a status only rises, in one
// atomic step.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "network_packet/sip/sip_packet.h"

namespace k2v::sip_server {

using network_packet::sip::SIPPacket;

// Account index meaning "no account" in every operation and signal.
inline constexpr uint8_t kNoAccount = 255;

// One configured account. Built completely by UpdateSipAccount before it is
// stored, then replaced as a whole, never changed in place except for its
// atomics and `last_register_call_id`: its plain fields are read without a
// lock by the scheduler, Register and the message handlers.
struct SIPAccount {
  uint8_t Index = kNoAccount;
  std::string Name;
  std::string AuthName;
  std::string Password;
  std::string Domain;
  std::string ServerAddress;
  uint16_t ServerPort = 0;
  int64_t RegisterInterval = 0;
  std::atomic<int64_t> TimeRegistered{0};
  std::atomic<int64_t> TimeRegisterSent{0};
  // Last REGISTER attempt, written or not: the scheduler's 10-second gap
  // runs from here so that a socket that cannot send is not hammered.
  std::atomic<int64_t> TimeRegisterAttempt{0};
  std::atomic<int64_t> RemoteKeepaliveReceived{0};
  std::atomic<int64_t> RemoteKeepaliveInterval{0};
  // Call-ID of the account's latest registration dialog; guarded by `mutex`.
  std::string last_register_call_id;
  std::mutex mutex;
};

// One dialog: a registration attempt or a call.
struct SIPDialog {
  bool Call = false;
  bool Outbound = false;
  std::atomic<uint8_t> CallStatus{0};
  std::string RemoteAddress;
  uint16_t RemotePort = 0;
  std::string FromFull, FromPeer, FromPeerDisplayName, FromPeerAddress;
  std::string ToFull, ToPeer, ToPeerAddress, ToPeerDisplayName;
  std::string CallId;
  std::string Tag;
  uint64_t CseqSequence = 0;
  std::string ContactPeer, ContactPeerAddress;
  std::string ContactFull;
  std::string ContactRemote;
  std::string RequestURI;
  std::vector<std::string> Routes;
  std::vector<std::string> Vias;
  bool AuthProxy = false;
  std::string AuthAlgorithm, AuthNonce, AuthQOP, AuthOpaque, AuthRealm, AuthURI, AuthUsername;
  std::map<std::string, SIPPacket> RequestByCseq;
  std::map<std::string, SIPPacket> ResponseByCseq;
  std::shared_ptr<SIPPacket> CallRequest;
  std::shared_ptr<SIPPacket> CallResponse;
  std::shared_ptr<SIPAccount> SipAccount;  // not owned by the dialog; may be empty
  uint64_t active_call_id = 0;
  std::atomic<int64_t> delete_after{0};
  // When the outgoing call ends for want of any answer to its latest
  // INVITE (milliseconds since the epoch); 0 once something answered.
  std::atomic<int64_t> invite_deadline{0};
  // The user hung up an outgoing call before anything answered it.
  std::atomic<bool> hung_up{false};
  // A BYE was sent for this call (the hang-up, or a 200 after its end).
  std::atomic<bool> bye_sent{false};
  // An incoming call was answered (the user and auto-answer may race).
  std::atomic<bool> answered{false};
  // The To tag of every answer this agent sends to an incoming INVITE.
  std::string LocalTag;
  // Final failures handled on this dialog ("<CSeq> <code>"), so that a
  // repetition is only acknowledged again.
  std::set<std::string> FinalAnswers;
  // Challenges answered on this dialog: a registrar that keeps challenging
  // (a wrong password) must not get an endless stream of REGISTERs, nor a
  // proxy an endless stream of BYEs.
  int challenges_answered = 0;
  std::mutex mutex;  // serialises changes to the fields above

  // The dialog's account index, or 255.
  uint8_t AccountIndex() const { return SipAccount ? SipAccount->Index : kNoAccount; }
};

// Trims every leading and trailing '<', '>' and space of a Contact value.
std::string TrimContact(const std::string& contact);

}  // namespace k2v::sip_server
