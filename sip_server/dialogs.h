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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "network_packet/sdp/sdp_packet.h"
#include "network_packet/sip/sip_packet.h"
#include "rtp_server/sdes.h"
#include "sip_server/status.h"
#include "transport/transport.h"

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
  // How requests reach the server (SetAccountTransport): UDP unless chosen,
  // and for TLS the name its certificate must carry (the domain or the SRV
  // target) and the CA file to check it with (empty: the system's store),
  // with its certificates as last read, shared by the records that replace
  // this one.
  transport::Kind Transport = transport::Kind::kUdp;
  std::string TlsName;
  std::string CaFile;
  std::shared_ptr<transport::CaFileCertificates> CaCertificates;
  // As the dialer gave them to UpdateSipAccount: a change of transport
  // looks the server up again from these.
  std::string ConfiguredServer;
  uint16_t ConfiguredPort = 0;
  // The account's connection dropped: its registration is refreshed on a
  // new one at the next chance.
  std::atomic<bool> ConnectionLost{false};
  int64_t RegisterInterval = 0;
  std::atomic<int64_t> TimeRegistered{0};
  std::atomic<int64_t> TimeRegisterSent{0};
  // Last REGISTER attempt, written or not: the scheduler's 10-second gap
  // runs from here so that a socket that cannot send is not hammered.
  std::atomic<int64_t> TimeRegisterAttempt{0};
  // The far side's last keep-alive OPTIONS and the gap before it, as the
  // `keepalive` signal shows them: wall-clock milliseconds since the epoch.
  std::atomic<int64_t> RemoteKeepaliveReceived{0};
  std::atomic<int64_t> RemoteKeepaliveInterval{0};
  // --- Registration between attempts (registration.cpp) ---
  // The Expires our REGISTERs ask for; a 423 raises it to the registrar's
  // Min-Expires.
  std::atomic<uint32_t> RegisterExpires{3600};
  // What the registrar granted at the last success, in seconds (0: unknown).
  std::atomic<uint32_t> GrantedExpires{0};
  // CSeq of the latest REGISTER sent: the answer to an older one is stale.
  std::atomic<uint64_t> RegisterCseq{0};
  // Failed attempts in a row since the last success or the dialer's
  // Register, when the last one failed, and until when a Retry-After of the
  // registrar holds the next attempt back (0: none).
  std::atomic<uint32_t> RegisterFailures{0};
  std::atomic<int64_t> TimeRegisterFailed{0};
  std::atomic<int64_t> RetryAfterUntil{0};
  // The last packet to or from the account's server: a keep-alive fills
  // only a silence, so that a NAT does not forget the way in.
  std::atomic<int64_t> LastServerExchange{0};
  // Successes in a row after which our Contact had moved again: a
  // registrar whose view of us keeps changing must not get a REGISTER per
  // round trip.
  std::atomic<uint32_t> MovedInARow{0};
  // Call-ID of the account's registrations (kept for every refresh, RFC
  // 3261 section 10.2.4); guarded by `mutex`.
  std::string last_register_call_id;
  // The Contact URI of the REGISTER under way, and the one the last
  // success bound; guarded by `mutex`. When our address changes, the old
  // binding is removed in the REGISTER that makes the new one.
  std::string pending_contact;
  std::string bound_contact;
  // The realm the account's registrar challenged a REGISTER with (from the
  // server's address); guarded by `mutex`. Other requests' challenges are
  // answered for it or for the domain only.
  std::string registrar_realm;
  // Whether the account's calls are encrypted (SetAccountMediaEncryption);
  // a call takes it when it begins. An rtp_server::MediaEncryption.
  std::atomic<uint8_t> MediaEncryption{0};
  // The account's leave to put SDES keys in SIP that does not go over TLS
  // (the "-insecure" modes).
  std::atomic<bool> KeysInTheClear{false};
  // A REGISTER was asked for while the binding of the record this one
  // replaced was still being removed; it goes once that is over.
  std::atomic<bool> RegisterHeld{false};
  std::mutex mutex;
};

// One dialog: a registration attempt or a call.
struct SIPDialog {
  bool Call = false;
  bool Outbound = false;
  std::atomic<Status> CallStatus{Status::kCreated};
  std::string RemoteAddress;
  uint16_t RemotePort = 0;
  // The address a dialog the far side began came from, 0 for one we began;
  // fixed before the dialog is visible, so read without a lock.
  uint32_t FirstSource = 0;
  // The stream connection the dialog's first request came in on, and its
  // transport ("tcp", "tls"); 0 and "UDP" for datagrams.
  uint64_t Connection = 0;
  std::string Transport = "UDP";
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
  // When a call that rings without an answer ends (milliseconds since the
  // epoch, from its first ringing): an incoming one gets 480, an outgoing
  // one is cancelled. 0: not ringing, or the time has been dealt with.
  std::atomic<int64_t> ring_deadline{0};
  // The user hung up an outgoing call before anything answered it.
  std::atomic<bool> hung_up{false};
  // A provisional answer came to the call's latest INVITE: from then on it
  // can be cancelled (RFC 3261 9.1).
  std::atomic<bool> provisional_seen{false};
  // The CANCEL of a call hung up before any answer went (once: the hang-up
  // and the first provisional answer may both send it).
  std::atomic<bool> cancel_sent{false};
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

  // --- The established call's session (midcall.cpp), under `mutex` ---
  // The far side's tag: the To tag of the 200 that established an outgoing
  // call, the From tag of an incoming call's INVITE. In-dialog requests
  // must carry it, and a 200 with another one comes from a forked leg.
  std::string RemoteTag;
  // Our session description (RFC 3264 section 8): its o= version, and the
  // last body sent with the version left out, to tell whether it changed.
  uint64_t SdpVersion = 0;
  std::string LastLocalSdp;
  // Its o= session id, fresh for each call and kept for all its versions.
  std::string SdpSessionId;
  // That description itself: a later offer of ours (a refresh, the offer
  // asked for by a re-INVITE without a body, a hold) starts from it.
  std::optional<network_packet::sdp::SDPPacket> LastLocal;
  // Payload type of telephone-event agreed with the far side (-1: none).
  int16_t TelephoneEvent = 101;
  bool LocalHold = false;   // we hold the far side (our offer was sendonly)
  bool RemoteHold = false;  // the far side holds us (sendonly, inactive, 0.0.0.0)
  bool HoldWanted = false;  // what the dialer asked for last
  bool PeerSends = true;    // the far side's direction lets it send to us
  // Our re-INVITE waiting for its final answer (CSeq 0: none), the hold it
  // asks for, and the CSeq of the last one answered (its 200 may come again).
  uint64_t ReinviteCseq = 0;
  std::shared_ptr<SIPPacket> Reinvite;
  bool ReinviteHold = false;
  bool ReinviteRefresh = false;
  uint64_t LastReinviteCseq = 0;
  // CSeq of the INVITE whose 200 established an outgoing call.
  uint64_t EstablishedCseq = 0;
  // We put an offer in a 200 (an INVITE without SDP): the ACK has the answer.
  bool OfferInAnswer = false;
  // Session timer (RFC 4028): the interval in seconds (0: none) and
  // whether we are the refresher.
  uint32_t SessionInterval = 0;
  bool SessionRefresher = false;
  // When we refresh the session, or when it expires unrefreshed; 0: never.
  std::atomic<int64_t> session_due{0};
  // A re-INVITE of ours answered 491 goes again at this time; 0: none.
  std::atomic<int64_t> reinvite_retry_at{0};
  // Our re-INVITE without any final answer by then ends the call; 0: none.
  std::atomic<int64_t> reinvite_deadline{0};
  // Silence from the far side is measured from here at the earliest
  // (steady-clock milliseconds): the call's start, its last change of
  // media, the end of a hold.
  std::atomic<int64_t> media_watch_from{0};
  // --- SRTP with SDES keys (sdp_handler.cpp), under `mutex` ---
  // The account's mode when the call began; an encrypted call counts as
  // required from then on, so no later offer can turn it plain.
  rtp_server::MediaEncryption Encryption = rtp_server::MediaEncryption::kOff;
  // The a=crypto lines of our latest offer, to match the answer's tag.
  std::vector<rtp_server::SdesCrypto> OfferedCrypto;
  // The agreed suite, our key (with the agreed tag) and the far side's;
  // kNone while the media is plain.
  rtp_server::SrtpSuite Suite = rtp_server::SrtpSuite::kNone;
  rtp_server::SdesCrypto LocalCrypto;
  rtp_server::SdesCrypto RemoteCrypto;
  // The far side's answer could not be encrypted as the call requires.
  bool SrtpFailed = false;
  // The call's SIP does not go over TLS, so SDES keys in its descriptions
  // would cross the network in the clear (RFC 4568 section 8.3). With the
  // account's leave (an "-insecure" mode) they do, and the call is told to
  // the dialer as not encrypted; without it an offered encryption becomes
  // plain and a required one is withheld: no keys go, and the call fails.
  bool KeysInTheClear = false;
  bool KeysWithheld = false;
  // What call_encryption last told the dialer (-1: nothing yet).
  int SignalledSuite = -1;
  std::mutex mutex;  // serialises changes to the fields above

  SIPDialog() = default;
  SIPDialog(const SIPDialog&) = delete;
  SIPDialog& operator=(const SIPDialog&) = delete;
  // Wipes the SDES keys of the call's messages and descriptions it holds.
  ~SIPDialog();

  // The dialog's account index, or 255.
  uint8_t AccountIndex() const { return SipAccount ? SipAccount->Index : kNoAccount; }
};

// The URI of a Contact value: the text inside <...> with its URI
// parameters, without the display name and the header parameters.
std::string TrimContact(const std::string& contact);

}  // namespace k2v::sip_server
