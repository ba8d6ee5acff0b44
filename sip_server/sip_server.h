// The SIP user agent: the one `SIPServer` of the process.
//
// Owns the media engine, the bus service and (once started) the SIP transport.
// Threads: created and destroyed by the main thread; its operations are
// called from the bus method workers, the SIP receive loop and the scheduler.
// Flags read across threads are atomics; the bus service pointer is guarded by
// `bus_mutex` only while it is copied, never while a signal is emitted.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "network_packet/sdp/sdp_packet.h"
#include "network_packet/sip/sip_packet.h"
#include "rtp_server/rtp_server.h"
#include "sip_server/dialogs.h"
#include "sip_server/network_monitor.h"
#include "sip_server/sip_uri.h"
#include "transport/transport.h"
#include "xlog/xlog.h"

namespace sdbus {
class Signal;
}

namespace k2v::sip_server {

class BusService;
class WakeTimer;

// A call that is being set up, rings or is up, and not being ended: the
// one GetActiveCall shows, and what makes a new caller busy and Dial
// refused.
bool IsCallInProgress(const SIPDialog& dialog);

// Payload types as a log shows them: "8 0 101".
std::string CodecList(const std::vector<uint8_t>& types);

// Strict dotted-quad IPv4 text: four octets 0 to 255 without leading zeros.
bool IsStrictIPv4(std::string_view text);

// Well-known names of the bus service.
inline constexpr const char* kBusName = "com.velmora.k2v";
inline constexpr const char* kObjectPath = "/";
inline constexpr const char* kSipInterface = "com.velmora.k2v.sip_server";
inline constexpr const char* kRtpInterface = "com.velmora.k2v.rtp_server";
inline constexpr const char* kErrorPrefix = "com.velmora.k2v.Error.";
inline constexpr const char* kUiBusName = "com.velmora.rozezov_k2v";

class SIPServer {
 public:
  // The server with identifier `id`, its logger and its media engine
  // (identifier 2). Nothing touches the network yet.
  static std::unique_ptr<SIPServer> New(uint16_t id);
  ~SIPServer();
  SIPServer(const SIPServer&) = delete;
  SIPServer& operator=(const SIPServer&) = delete;

  // Clears the run flags of this server and its media engine; the workers
  // notice at their next check.
  void Exit();

  // --- Transport (sip_server.cpp) ---

  // Binds the SIP transports (the UDP socket and the TCP listener) to
  // bind_address:bind_port; false with the address and the reason in
  // `error` (when given) if it cannot.
  bool Open(std::string* error = nullptr);
  // The receive loop: binds unless StartWorkers already has, announces
  // network_ready, then runs the transports' loop, which hands up one whole
  // message at a time (Receive) until RunServer is cleared.
  void Run();
  // One whole message from the transports (their loop thread): the local
  // address learned from a datagram, then parsed and dispatched.
  void Receive(const transport::Received& in);
  // Serializes and sends `message` to its destination, by the transport of
  // its connection, dialog or account; false when not sent. Any thread.
  bool WritePacket(SIPPacket& message);
  // How `message` travels: the connection it answers or its dialog came in
  // on, else its account's transport and connection, else UDP. A request
  // going over a stream gets that transport in its top Via and Contact.
  transport::Route RouteFor(SIPPacket& message);
  // Dispatches a parsed message to its handler (receive loop only).
  void HandleDialog(SIPPacket& message);
  // Whether a request is of SIP/2.0, the one version spoken here; one of
  // another version is answered 505 (an ACK is not) and goes no further.
  bool AcceptVersion(const SIPPacket& request);
  static uint32_t IPuint32(std::string_view text);
  // Local and header-destination address of a received datagram from its
  // control data (IP_PKTINFO); empty when it carries none.
  static std::string GetLocalAddress(const void* control, size_t length);
  static std::string GetDestinationAddress(const void* control, size_t length);
  // Takes what a registrar saw of us (the received and rport of our Via)
  // as the public address and port, unless StartServer fixed them. The
  // registration notices a change itself: the handler of its 200 compares
  // the Contact it bound with the one it would write now.
  void UpdateExternalAddress(const std::string& received, uint16_t rport);
  // Whether a message to `destination` (packed IPv4) leaves through the
  // NAT: not loopback and on none of the subnets the phone's interfaces
  // are directly connected to. 0 (not known) is not outside.
  bool IsOutside(uint32_t destination) const;
  // The own address for a message to `destination` (dotted quad): the
  // public address when it is known and `destination` is outside (see
  // IsOutside; no destination counts as outside), else the local one. A
  // peer on the phone's own network must not be sent to the router. While
  // neither is known (a wildcard bind before the first datagram) it is the
  // address of the interface that routes to `destination`, never 0.0.0.0
  // on the wire.
  std::string OwnSIPAddress(std::string_view destination = {}) const;
  // The own port for a message to `destination`, by the same rule: the
  // public port when the public address is used and its port is known,
  // else the bind port.
  uint16_t OwnSIPPort(std::string_view destination = {}) const;
  uint32_t ToUint32(std::string_view text) const;

  // Address settings, stored by StartServer and learned by the receive loop.
  struct AddressSettings {
    std::string bind_address;
    uint16_t bind_port = 0;
    std::string local_address;
    std::string external_address;
    bool external_address_static = false;
    uint16_t external_port = 0;
    bool use_rport = false;
  };
  AddressSettings Addresses() const;
  void SetAddresses(const AddressSettings& settings);

  enum class StartResult { Started, AlreadyStarted, Stopped, BindFailed };
  // Binds the SIP socket and then the RTP socket on the calling thread; once
  // both are bound, starts the workers (SIP receive loop, RTP receive loop,
  // voice sender, scheduler). When a bind fails nothing is started, what was
  // bound is closed again and `error` says which address failed and why; a
  // later call tries afresh. After a successful start later calls change
  // nothing; after Exit or on shutdown nothing starts. `settings`, when
  // given, replace the address settings just before the binds (not when the
  // start is refused as already done or stopped).
  StartResult StartWorkers(std::string* error = nullptr, const AddressSettings* settings = nullptr);

  // --- Accounts and dialogs (dialogs.cpp) ---

  // The dialog's account is `account` when given (a record no longer in
  // the table), else the one stored under `index`, or for 255 the one the
  // message is addressed to.
  std::shared_ptr<SIPDialog> CreateDialog(uint8_t index, const SIPPacket& message, bool outbound,
                                          bool received, bool call,
                                          std::shared_ptr<SIPAccount> account = nullptr);
  std::shared_ptr<SIPDialog> FindUpdateDialog(const SIPPacket& message);
  std::shared_ptr<SIPDialog> DialogByCallId(const std::string& call_id);
  void AddCall(const std::shared_ptr<SIPDialog>& dialog);
  void UpdateCallStatus(SIPDialog& dialog, Status status);
  bool ScheduleDestroyDialog(const std::string& call_id);
  // Removes a call refused on its first INVITE at once, leaving its kept
  // answer to the transaction layer.
  void DestroyRefusedCall(const std::string& call_id);
  void CleanupCallsDialogs();
  std::vector<std::shared_ptr<SIPDialog>> dialogsSnapshot();
  bool CallsInProgress(const std::string& call_id);
  std::shared_ptr<SIPAccount> SipAccountByIndex(uint8_t index);
  std::shared_ptr<SIPAccount> SipAccountByPeer(const std::string& peer, const std::string& host);
  uint64_t NewCseqSequence();
  SIPPacket CreateResponse(const SIPPacket& request);
  // Stores `account` under its index, replacing any earlier one. An
  // earlier record bound elsewhere (another server, port, transport, name
  // or domain), or with a REGISTER under way, has that binding removed
  // first: a REGISTER with Expires 0 by its own transport, Call-ID and
  // Contact. The new record registers once that is answered or a second
  // has passed (RebindPass); nothing here waits. An earlier record bound
  // in the same place hands its Call-ID on, so the new one refreshes the
  // same binding.
  void StoreAccount(std::shared_ptr<SIPAccount> account);
  std::vector<std::shared_ptr<SIPAccount>> AccountsSnapshot();
  size_t DialogCount();

  // --- Registration (registration.cpp) ---

  // Mode A: index of an account and no challenge. Mode B: 255 and a received
  // 401/407 to a REGISTER.
  void Register(uint8_t index, const SIPPacket* challenge);
  // Reads the CA file of `account` again, so that the next connection
  // trusts a CA renewed on disk; a file that cannot be used now leaves the
  // certificates read before, with a WARN line. Never on the SIP loop: the
  // scheduler and the bus call it before they register.
  void ReloadCaFile(const SIPAccount& account);
  void HandleResponseUnauthorized(SIPPacket& packet);
  void HandleResponseAuthenticationRequired(SIPPacket& packet);
  void HandleResponseOK(SIPPacket& packet);
  // Whether the account `index` holds its REGISTERs back while the
  // binding of the record it replaced is being removed.
  bool RebindHeld(uint8_t index);
  // The scheduler's step for replaced accounts: removals that were answered
  // or ran out of time end (the old connection closed when the new record
  // does not use it), and a record held back registers. When the next
  // removal runs out, kNeverMs for none.
  int64_t RebindPass(int64_t now);
  // How long a new record waits for the removal of the old binding.
  static constexpr int64_t kUnregisterWaitMs = 1000;
  // On shutdown (bus closed, workers still running): every account with a
  // binding at its registrar sends a REGISTER with Expires 0, and the call
  // waits at most one second in all for the answers. From here on the
  // scheduler registers nothing and StartServer starts nothing.
  void UnregisterAccounts();
  // 423 Interval Too Brief to a REGISTER: sent again at once with the
  // registrar's Min-Expires; to anything else, a failure like any other.
  void HandleResponseIntervalTooBrief(SIPPacket& packet);

  // When the scheduler registers an account next (on `clock`): a first
  // registration at once; a refresh after the account's interval, or
  // before what the registrar granted runs out (RegisterRefreshMs); after
  // a failure, a back-off that doubles from 10 s to 30 min
  // (RegisterBackoffMs) or a registrar's Retry-After; never within 10 s of
  // the last attempt. kNeverMs without interval, name or server.
  static int64_t RegistrationDue(const SIPAccount& account);
  static int64_t RegisterBackoffMs(uint32_t failures);
  static int64_t RegisterRefreshMs(int64_t interval_s, uint32_t granted_s);
  // The dialer asked (or the network changed): the next failure starts the
  // back-off from its first step, and a Retry-After no longer holds.
  void ResetRegisterBackoff(SIPAccount& account);
  static constexpr int64_t kNeverMs = std::numeric_limits<int64_t>::max();
  static constexpr int64_t kRegisterGapMs = 10000;
  static constexpr int64_t kRegisterBackoffMaxMs = 30 * 60 * 1000;
  static constexpr uint64_t kMaxRetryAfterS = 24 * 3600;
  // Held at a week: an interval beyond it from the bus, a Min-Expires
  // beyond it from a registrar, is not taken as it is.
  static constexpr int64_t kMaxRegisterIntervalS = 7 * 24 * 3600;

  // --- NAT and network changes (scheduler.cpp) ---
  // Between keep-alives to a registrar while nothing else went to or came
  // from it; 0 sends none. Sent only when a NAT sits between us and it.
  std::atomic<int64_t> keepalive_interval_ms{25000};
  // Our address as the registrar sees it differs from our own.
  bool BehindNat() const;
  // A packet went to or came from this address and port: an account's
  // server there needs no keep-alive for a while.
  void NoteServerExchange(uint32_t address, uint16_t port);
  // The kernel reported an address or route change (SIP receive thread):
  // the scheduler looks at it shortly, once the burst of events is over.
  void NoteNetworkChange();
  // On the scheduler: if the address we leave by has changed, every
  // account registers again from the new one (the old binding removed in
  // the same REGISTER) and an established call is re-INVITEd with it.
  void HandleNetworkChange();
  // Keep-alives due now are sent; returns when the next one is due.
  int64_t SendKeepalives(int64_t now);
  // The re-INVITE of calls after a network change: sent once our new public
  // address is known (a registration went through) or a second has passed.
  void MovedCallsReinvite();
  std::atomic<int64_t> network_change_at{0};  // on `clock`; 0: none pending
  std::atomic<int64_t> move_reinvite_at{0};   // on `clock`; 0: none pending

  // --- Outgoing calls (calls.cpp) ---

  // Mode A: an account index and the destination the user dialled, no
  // challenge: a new call. Mode B: 255, the challenge's To user and the 401
  // or 407 to the call's INVITE: the one re-send with credentials. True when
  // the INVITE was written. A call whose INVITE could not be written is
  // ended at once (20, removed a minute later).
  bool Invite(uint8_t index, const std::string& destination, const SIPPacket* challenge);
  // The ACK of a final answer to an INVITE, to the answer's source.
  void AnswerAck(const SIPPacket& response);
  // The scheduler's check: a call whose INVITE has had no answer at all for
  // 32 s ends as if a 408 had come. The earliest such deadline, 0 for none.
  void InviteTimeouts(int64_t now);
  int64_t NextInviteTimeout();
  // Starts the ring time-out of `dialog` at its first ringing.
  void ArmRingTimeout(SIPDialog& dialog);
  // Ends every call that has rung unanswered for ring_timeout_s by `now`.
  void RingTimeouts(int64_t now);

  // --- Incoming calls (incoming.cpp) ---
  void AnswerTrying(const SIPPacket& invite);
  void AnswerProgress(const SIPPacket& invite);
  void AnswerRinging(const SIPPacket& invite);
  // 486 Busy Here: the call ends (20, removed a minute later).
  void AnswerBusy(const SIPPacket& invite);
  // 503 for a new INVITE when the call table is full, or holds as many
  // calls from the INVITE's source as one host may have (an account's
  // server excepted); true when it was refused.
  bool RefuseOverCallCap(const SIPPacket& invite);
  // 200 with the SDP answer; the audio starts.
  void AnswerInviteOK(const SIPPacket& invite);
  // Answers the incoming call that is ringing; false when none is.
  bool AnswerCall();

  // --- Changes to an established call (midcall.cpp) ---
  // Puts the established call on hold (`on`: a re-INVITE offering
  // a=sendonly) or takes it off hold (a=sendrecv). True when the re-INVITE
  // was sent; the peer's answer is reported as call_event "call_held" or
  // "call_resumed".
  bool HoldCall(bool on);
  // UPDATE (RFC 3311) and INFO inside a call.
  void HandleRequestUpdate(SIPPacket& request);
  void HandleRequestInfo(SIPPacket& request);
  // Responses that belong to an established call rather than to its
  // setting up: answers to our re-INVITE, a 200 from a second leg of a
  // forked INVITE (ACKed, then ended with a BYE), a repeated 200 (ACKed
  // again, nothing more). True when handled here.
  bool HandleInDialogResponse(SIPPacket& response);
  // The scheduler's step for established calls: re-INVITEs retried after
  // a 491 or unanswered, session refreshes and expiries, and the end of a
  // call whose far side has sent no RTP for 30 s. The earliest next
  // deadline, 0 for none.
  int64_t CallTimers(int64_t now);
  // How long the far side's RTP may be missing on a stream that should
  // carry it before the call is taken for dead (tests shorten it).
  std::atomic<int64_t> media_timeout_ms{30000};

  // --- Ending calls (hangup.cpp) ---
  // Stops the audio, then refuses (486), cancels or ends (BYE) every call
  // by its state. True when something was done for at least one call.
  bool HangupCall();
  // A BYE for the dialog of `anchor`: our 200's CallResponse, the 200 we
  // received, or a 401 to an earlier BYE.
  void Bye(const SIPPacket& anchor);
  // A CANCEL for our stored INVITE.
  void Cancel(const SIPPacket& invite);
  // The CANCEL of an outgoing call hung up before any answer, once.
  void CancelHungUp(SIPDialog& dialog);
  // Stops capture and playback of whatever call runs.
  void CallEnd();
  // CallEnd when the audio is `dialog`'s call's (or nobody's).
  void EndCallMedia(const SIPDialog& dialog);

  // --- Other responses (responses.cpp, calls.cpp) ---
  void HandleResponseTrying(SIPPacket& packet);
  void HandleResponseRinging(SIPPacket& packet);
  void HandleResponseProgress(SIPPacket& packet);
  void HandleResponseNotallowed(SIPPacket& packet);
  void HandleResponseTemporarilyUnavailable(SIPPacket& packet);
  void HandleResponseBusy(SIPPacket& packet);
  void HandleResponseTerminated(SIPPacket& packet);
  void HandleResponseUnavailable(SIPPacket& packet);
  void HandleResponseDeclined(SIPPacket& packet);
  void HandleResponseTerminatedOther(SIPPacket& packet);
  void HandleResponseUnhandled(SIPPacket& packet);

  // --- Requests (requests.cpp) ---
  void HandleRequestRegister(SIPPacket& request);
  void HandleRequestInvite(SIPPacket& request);
  void HandleRequestAck(SIPPacket& request);
  void HandleRequestCancel(SIPPacket& request);
  void HandleRequestSubscribe(SIPPacket& request);
  void HandleRequestNotify(SIPPacket& request);
  void HandleRequestPublish(SIPPacket& request);
  void HandleRequestOptions(SIPPacket& request);
  void HandleRequestBye(SIPPacket& request);
  void HandleRequestUnhandled(SIPPacket& request);
  void HandleMWI(SIPPacket& request);
  // Whether `request` comes from the server one of our accounts registers
  // with (its address; a server need not send from the port it listens on).
  bool FromAccountServer(const SIPPacket& request);
  // Why `request` may not be from the server of an account, as far as its
  // sender cannot be forged ("": it surely is): on an account's own
  // connection to its server it is; over UDP it is only from an account's
  // server address and only when `udp_trusted` (the user trusts the
  // network, where nobody forges a source address).
  std::string ServerSourceDoubt(const SIPPacket& request, bool udp_trusted);
  // Schedules the removal of the dialog of a request answered at once,
  // unless that dialog is a call's.
  void ForgetRequestDialog(const std::string& call_id);

  // --- Retransmission over UDP (transactions.cpp) ---
  // UDP loses datagrams, so the agent repeats what must arrive (RFC 3261
  // section 17): its INVITE until any answer, its REGISTER, BYE and CANCEL
  // until a final answer, and its final answer to an INVITE until the ACK. Every
  // response it sends is kept a while, so that a repeated request gets the
  // same answer again instead of being handled twice. Repetitions are
  // driven by the scheduler and the server's clock, repeat the first send
  // byte for byte and emit no signal.

  // RFC 3261's timer values, in milliseconds.
  static constexpr int64_t kT1Ms = 500;
  static constexpr int64_t kT2Ms = 4000;
  static constexpr int64_t kTransactionTimeoutMs = 64 * kT1Ms;

  // After `message` left as `bytes` for `destination` at `now`
  // (WritePacket): arms its repetition, or keeps the response for repeated
  // requests.
  // Over a stream nothing is repeated but a 2xx to an INVITE (RFC 3261
  // 13.3.1.4); the transaction still gives up after 64 x T1.
  void TrackSent(const SIPPacket& message, const std::string& bytes, const transport::Route& destination,
                 int64_t now);
  // A received response ends or slows the repetition of its request. False
  // for a copy of a final answer already handled (RFC 3261 17.1.1.2,
  // 17.1.2.2): the far side sends one for each copy of our request that
  // reached it, and a stateless challenger makes each copy a fresh
  // challenge, which must not count as another one. A 2xx to an INVITE is
  // never such a copy: each one needs its ACK.
  // `ours`, when given, is set when the response answers a request of ours
  // still waiting for its answer and comes from where that request went.
  bool TrackAnswer(const SIPPacket& response, bool* ours = nullptr);
  // A received request that repeats one already answered gets that answer
  // again and is not handled twice: true when it was one. An ACK ends the
  // repetition of the final answer it acknowledges (and is still handled).
  bool AnswerRepeatedRequest(const SIPPacket& request);
  // The scheduler's step: every repetition due at `now` is sent, and every
  // transaction without its answer after 64 x T1 is given up (a 408 for a
  // REGISTER, BYE or CANCEL; a BYE for a 2xx never acknowledged). An
  // INVITE's own time-out is InviteTimeouts'.
  void Retransmit(int64_t now);
  // When the next repetition or give-up is due; 0 for none.
  int64_t NextRetransmission();
  // Ends every repetition of the dialog `call_id` (its end, or an attempt
  // abandoned); with `answers_only`, only that of its final answer to the INVITE.
  void StopRetransmissions(const std::string& call_id, bool answers_only = false);
  // Repetitions armed (tests).
  size_t RetransmissionCount();

  // --- Codec negotiation (sdp_handler.cpp) ---
  // Called on the SIP receive loop or the bus worker that answers a call.

  // The first remote type (remote order) that `local` also lists; 8 (PCMA)
  // when none does.
  static uint8_t AgreeCodec(const std::vector<uint8_t>& local, const std::vector<uint8_t>& remote);
  // The payload list of an answer: `selected`, then every entry of `types`
  // that the engine's codec list does not hold.
  std::vector<uint8_t> FilterCodecs(const std::vector<uint8_t>& types, uint8_t selected) const;
  // Applies a received SDP body to the engine (peer address and port, agreed
  // codec, call identity); returns the parsed remote description and a local
  // description.
  std::pair<network_packet::sdp::SDPPacket, network_packet::sdp::SDPPacket> HandleSDP(
      const SIPPacket& packet);
  // The local description: defaults, our own address for `destination`
  // (packed IPv4, the SIP peer the description goes to; see OwnSIPAddress)
  // and our RTP port. Until the local address is known (a wildcard bind
  // before the first datagram) the address is that of the interface routing
  // to `destination`: 0.0.0.0 would mean "on hold". The port stays the
  // local one: a NAT that keeps ports maps it, and the far side's
  // symmetric RTP and our latching onto its source do the rest.
  network_packet::sdp::SDPPacket LocalSDP(uint32_t destination = 0) const;
  // The body of an INVITE to `destination`: the configured codecs then 101;
  // the engine then sends with the first configured codec.
  network_packet::sdp::SDPPacket SDPOffer(uint32_t destination = 0);
  // The body of the 200 to a received INVITE: HandleSDP, then the local
  // payload types filtered against the agreed codec.
  network_packet::sdp::SDPPacket SDPAnswer(const SIPPacket& invite);

  // --- SRTP with SDES keys (sdp_handler.cpp) ---
  // What an offer or an answer allows: whether the call can go on, and
  // with which suite and far-side key (kNone: plain RTP).
  struct SrtpAgreement {
    bool acceptable = false;
    rtp_server::SdesCrypto remote;  // suite kNone: plain
  };
  // An offer received under `mode`. RTP/AVP without a usable a=crypto is
  // plain, refused only when encryption is required; RTP/AVP or RTP/SAVP
  // with one (the first we can use, in the offer's order) is encrypted,
  // unless the mode is off: then the keys of an RTP/AVP offer are ignored
  // (RFC 4568 section 7.1.1 lets an answerer drop them), and an RTP/SAVP
  // offer is refused, as RFC 3264 has a profile we do not use refused.
  static SrtpAgreement AgreeSrtpOffer(rtp_server::MediaEncryption mode,
                                      const network_packet::sdp::Audio& offer);
  // An answer to our offer, which listed `offered`. Keys in the answer
  // must name one of our tags with its suite (RFC 4568 section 7.1.3);
  // keys we cannot match fail the call in every mode, because the far side
  // would send SRTP we cannot read. No keys at all are plain, which only
  // required fails. With mode off the answer's keys are ignored.
  static SrtpAgreement AgreeSrtpAnswer(rtp_server::MediaEncryption mode,
                                       const network_packet::sdp::Audio& answer,
                                       const std::vector<rtp_server::SdesCrypto>& offered);
  // Puts our keys into an offer of the call as its mode asks (RTP/SAVP
  // when required, one a=crypto per suite, the same keys for every offer
  // of the call) and remembers them for the answer. Under the dialog's mutex.
  void SecureOffer(SIPDialog& dialog, network_packet::sdp::SDPPacket& offer);
  // Settles the call's keys from the far side's offer (true) or answer:
  // on success the dialog holds the agreed suite and keys; false (the
  // offer gets 488, the answered call ends) when the call cannot go on.
  bool AgreeCallSrtp(SIPDialog& dialog, const network_packet::sdp::SDPPacket& remote, bool remote_offers);
  // Our a=crypto in the answer to the far side's offer, and its profile.
  void SecureAnswer(SIPDialog& dialog, const network_packet::sdp::SDPPacket& offer,
                    network_packet::sdp::SDPPacket& answer);
  // The engine follows the call's keys (before its peer is set); the suite
  // when the dialer has not heard of it yet, for ReportCallEncryption.
  std::optional<rtp_server::SrtpSuite> ApplyCallSrtp(SIPDialog& dialog);
  // call_encryption, once the call's media is set up.
  void ReportCallEncryption(SIPDialog& dialog, rtp_server::SrtpSuite suite);
  // An account's mode, for a call that is about to begin.
  rtp_server::MediaEncryption AccountEncryption(const std::shared_ptr<SIPAccount>& account) const;
  // The encryption of a call of `account` whose SIP goes by `transport`
  // ("tls", "tcp", "UDP"): SDES keys travel in the SIP itself, so outside
  // TLS they go only with the account's leave (`in_the_clear`); without it
  // "offered" becomes plain and "required" is `withheld` (the call fails).
  struct CallKeys {
    rtp_server::MediaEncryption mode = rtp_server::MediaEncryption::kOff;
    bool in_the_clear = false;
    bool withheld = false;
  };
  CallKeys CallEncryption(const std::shared_ptr<SIPAccount>& account, const std::string& transport) const;

  // --- Scheduler (scheduler.cpp) ---
  // The periodic worker: sleeps until the next pass is due or it is woken,
  // runs the pass, and ends once RunServer is cleared.
  void SchedulerRun();
  // One pass of the scheduler at time `now` (milliseconds since the epoch):
  // due registrations, INVITE time-outs, dialog removal, file streams. Returns when the next
  // pass is due, in the same time: the earliest registration, INVITE
  // time-out or dialog removal, but at least 100 ms (and, when set, at most
  // `scheduler_idle_limit_ms`) ahead, and 100 ms ahead while a file stream
  // plays; INT64_MAX when nothing is due at all. Any thread may run one;
  // passes never overlap.
  int64_t SchedulerPass(int64_t now);
  // Ends the scheduler's sleep because new work may be due (an account
  // stored or registered, an INVITE sent, a dialog's removal scheduled, a
  // file stream started, Exit). Every such change must call it: the
  // scheduler sleeps until its earliest deadline, for ever when there is
  // none. Passes stay at least 100 ms apart.
  void SchedulerWake();
  // The longest sleep, for tests; 0 (the default): none, an idle phone's
  // scheduler sleeps until woken. Set before the start.
  int64_t scheduler_idle_limit_ms = 0;

  // Milliseconds since the Unix epoch; replaced by tests to move time.
  std::function<int64_t()> clock;
  // The time of day, for what is shown to the dialer (milliseconds since
  // the epoch; WallMs unless a test sets it).
  std::function<int64_t()> wall_clock;
  // The scheduler's sleep; SchedulerWake ends it.
  std::unique_ptr<WakeTimer> wake_timer;
  int64_t Now() const { return clock(); }

  // --- Bus service (dbus_handler.cpp) ---

  // Connects privately to the session bus, exports both objects at "/" and
  // then requests the well-known name (do not queue). False when any step fails.
  bool DbusOpen();
  // Stops serving method calls and closes the service; later emissions fail.
  void DbusClose();
  // Broadcasts signal `name` ("<interface>.<member>") with `arguments` in
  // order; their C++ types decide the wire types. False when not sent.
  template <typename... Args>
  bool DbusEmit(std::string_view name, const Args&... arguments);
  // True between a successful DbusOpen and DbusClose.
  bool BusOpen() const;
  // Sends SIGTERM to `MainPid`.
  void SendTerm();
  // Set when the bus connection went away by itself (the bus daemon ended):
  // the process then shuts down as on SIGTERM (it sends itself one) and
  // exits with a status that tells its service manager to start it again.
  std::atomic<bool> bus_lost{false};
  // Asks the controlling application to raise its window. Returns at once:
  // the reply, or its absence after `ui_activation_timeout`, is handled on
  // the bus loop. At most one raise is in flight; another one meanwhile is
  // not sent (raising the window twice changes nothing, and an INVITE flood
  // must not become a flood of bus calls).
  void ActivateUI();
  // How long the dialer has to answer a window raise.
  std::chrono::milliseconds ui_activation_timeout{5000};

  void SendSignalReady();
  void SendSignalNetworkReady();
  void SendSignalExit();
  void SendSignalRegisterStatus(uint8_t account_index, Status status);
  void SendSignalCallStatus(uint8_t account_index, Status status, bool outbound, uint64_t call_index);
  void SendSignalCallEncryption(uint8_t account_index, uint64_t call_index, bool encrypted,
                                const std::string& suite);
  void SendSignalSipResponse(uint8_t account_index, uint64_t call_index, const std::string& call_id,
                             uint8_t q850_code, uint16_t sip_code, const std::string& sip_message);
  void SendSignalCallEvent(uint8_t account_index, const std::string& event_type, const std::string& from_peer,
                           const std::string& from_display_name, const std::string& to_peer,
                           const std::string& to_display_name, bool outbound, uint64_t call_index);
  // call_event for a call: its own direction and parties as the call began
  // (From the caller, To the callee), whichever message caused it, so that
  // every event of one call reads alike. A registration's events (a 100 or
  // a failure answer to REGISTER) name the answer's From and To.
  void SendCallEvent(const SIPDialog& dialog, const std::string& event_type);
  void SendCallEvent(const SIPDialog& dialog, const std::string& event_type, const SIPPacket& packet);
  void SendSignalVMWaiting(uint8_t account_index, const std::string& account, const std::string& address,
                           bool waiting, uint32_t vm_new, uint32_t vm_old, uint32_t vm_urgent_new,
                           uint32_t vm_urgent_old);
  void SendSignalRemoteKeepalive(uint8_t account_index, const std::string& to_peer,
                                 const std::string& to_peer_address, int64_t last_received,
                                 int64_t interval_calculated);
  void SendSignalAudioFrame(uint16_t value, bool flag);
  // A telephone event (RFC 4733) the peer sent in call `call_index`: one
  // of "0"-"9", "*", "#", "A"-"D".
  void SendSignalDtmfReceived(uint64_t call_index, const std::string& digit);
  void SendSignalRecordingSaved(const std::string& call_id, const std::string& file_name, uint64_t bytes);

  xlog::Xlog log;
  uint16_t ServerId = 0;
  std::atomic<bool> RunServer{true};
  std::atomic<int> RunServerActive{0};
  std::unique_ptr<rtp_server::RTPServer> RTPServer;
  // The transports (UDP, TCP, TLS) below the SIP core; their loop is the
  // SIP receive loop.
  std::unique_ptr<transport::Transport> sip_transport;
  // The UDP socket of sip_transport once bound, -1 before: "started".
  std::atomic<int> sip_socket{-1};
  // The account `index`'s connection dropped or could not be opened.
  void AccountConnectionLost(int index);
  void AccountConnectionFailed(int index, const std::string& reason);
  std::map<uint16_t, void (SIPServer::*)(SIPPacket&)> request_handlers;
  std::map<uint16_t, void (SIPServer::*)(SIPPacket&)> response_handlers;
  std::map<std::string, std::shared_ptr<SIPDialog>> sip_dialogs;  // guarded by dialogs_mutex
  std::shared_mutex dialogs_mutex;
  std::map<uint8_t, std::shared_ptr<SIPAccount>> sip_accounts;  // guarded by accounts_mutex
  std::mutex accounts_mutex;
  std::atomic<uint64_t> cseq_sequence{0};
  uint64_t active_call_id = 0;                                  // guarded by dialogs_mutex
  std::map<uint64_t, std::shared_ptr<SIPDialog>> active_calls;  // guarded by dialogs_mutex
  std::atomic<pid_t> MainPid{0};
  bool feature_call_waiting = false;
  std::atomic<uint8_t> auto_answer_mode{0};
  // How long a call may ring unanswered, either way (SetRingTimeout): a
  // lost CANCEL or a crashed caller must not keep the phone busy, nor a
  // far side that rings for ever keep an outgoing call open.
  std::atomic<uint32_t> ring_timeout_s{120};
  static constexpr uint32_t kMaxRingTimeoutS = 3600;
  // The auto-answer mode's bit for a trusted network: the headers count
  // over UDP too, from an account's server address.
  static constexpr uint8_t kAutoAnswerTrustUdp = 16;
  // Set once StartWorkers has bound both sockets and started the workers;
  // later starts change nothing.
  std::atomic<bool> started{false};
  // Set when the process begins to shut down (the bus method Exit, a
  // signal, or UnregisterAccounts): no new registrations and no start any
  // more.
  std::atomic<bool> shutting_down{false};

 private:
  SIPServer() = default;
  void FailureResponse(SIPPacket& packet, const char* handler, const char* event_type);
  // Learns the public address and port from a response that answers one of
  // our REGISTERs (`ours`: TrackAnswer matched it, from the registrar it
  // went to); any other response teaches nothing.
  void LearnExternalAddress(const SIPPacket& response, bool ours);
  // The Contact of our answer to `request` in `dialog` (every answer to an
  // INVITE, a 200 to a re-INVITE or UPDATE): the account's name, else the
  // user the request was addressed to, at our own address and port for the
  // request's sender.
  void SetContact(SIPPacket& response, const SIPPacket& request, const SIPDialog& dialog) const;
  // Forgets the repetition TrackSent armed for a message that then could
  // not be sent.
  void ForgetSent(const SIPPacket& message);
  // Ends an outgoing call that cannot go on: 20, removal in 60 s, its audio
  // stopped, and call_event `event_type` with the peers of `packet`.
  void EndOutgoingCall(SIPDialog& dialog, const SIPPacket& packet, const char* event_type);
  // Stops the streams when the engine carries the call `call_id`.
  void StopCallMedia(const std::string& call_id);
  void AnswerInviteChallenge(SIPPacket& packet, SIPDialog& dialog, const char* handler);
  // Keeps the credentials sent in `request` on the dialog.
  void RecordCredentials(SIPDialog& dialog, const SIPPacket& request);
  void HandleInviteOK(SIPPacket& packet, SIPDialog& dialog);
  // Mid-call helpers (midcall.cpp).
  bool TagsMatch(SIPDialog& dialog, const SIPPacket& request);
  // 481 Call/Transaction Does Not Exist.
  void AnswerNoDialog(const SIPPacket& request, const char* handler);
  // The call of an in-dialog request, or nullptr after answering 481.
  std::shared_ptr<SIPDialog> EstablishedDialog(const SIPPacket& request, const char* handler);
  // 420 for a Require we cannot meet, 422 for a session interval under
  // 90 s; true when the request was refused.
  bool RefuseUnsupported(const SIPPacket& request, const char* handler);
  bool RefuseShortSession(const SIPPacket& request, const char* handler);
  // Sets the o= version of `local`: raised only when the description
  // changed since the last one sent. Under the dialog's mutex.
  void StampSessionVersion(SIPDialog& dialog, network_packet::sdp::SDPPacket& local);
  // Our offer for the call (codec in use first, our hold state). Under the
  // dialog's mutex.
  network_packet::sdp::SDPPacket SessionOffer(SIPDialog& dialog, uint32_t destination);
  // Our offer inside a call: the description last sent, in our own
  // direction (SessionOffer before there is one). Under the dialog's mutex.
  network_packet::sdp::SDPPacket CurrentOffer(SIPDialog& dialog, uint32_t destination);
  // Whether an offer has an audio stream with a codec we have; the first
  // such codec in the offer's order in `codec`.
  bool OfferAcceptable(const network_packet::sdp::SDPPacket& offer, uint8_t* codec) const;
  // Puts the far side's description into the engine: address, port,
  // codec, telephone-event type, direction.
  void ApplyRemoteSession(SIPDialog& dialog, const SIPPacket& packet,
                          const network_packet::sdp::SDPPacket& remote);
  // The answer to the offer in `packet`, applied to the engine; nullopt
  // when the offer cannot be accepted (488).
  std::optional<network_packet::sdp::SDPPacket> SessionAnswer(SIPDialog& dialog, const SIPPacket& packet);
  void ReportHold(SIPDialog& dialog, bool was_held, const SIPPacket& packet);
  bool IsHeld(SIPDialog& dialog);
  void ArmSessionTimer(SIPDialog& dialog);
  void SessionTimerAsServer(SIPDialog& dialog, const SIPPacket& request, SIPPacket& response);
  void SessionTimerAsClient(SIPDialog& dialog, const SIPPacket& response);
  void HandleReinvite(SIPPacket& invite, const std::shared_ptr<SIPDialog>& dialog);
  void AnswerSessionChange(const SIPPacket& request, SIPDialog& dialog, const char* handler);
  void HandleOfferInAck(const SIPPacket& ack, SIPDialog& dialog);
  // A request inside the call, from us to the far side: tags, route set,
  // remote target, a fresh branch; the caller sets the CSeq.
  SIPPacket InDialogRequest(SIPDialog& dialog, uint16_t type);
  bool SendReinvite(const std::shared_ptr<SIPDialog>& dialog, bool refresh);
  void AckReinvite(SIPDialog& dialog, const SIPPacket& response, const SIPPacket* reinvite);
  void HandleReinviteResponse(SIPPacket& response, const std::shared_ptr<SIPDialog>& dialog);
  void ByeOtherLeg(SIPDialog& dialog, const SIPPacket& ok);
  // Ends a call whose far side is gone: audio stopped, 20, BYE, and
  // call_event `event_type` (none when nullptr).
  void EndVanishedCall(const std::shared_ptr<SIPDialog>& dialog, const char* event_type);
  bool CallEnded(const SIPPacket& packet, SIPDialog& dialog, const char* handler);
  bool AnswerInvite(const SIPPacket& invite, uint16_t code, const char* name, const char* event_type);
  void AnswerTerminated(SIPDialog& dialog, const SIPPacket& invite);
  // The BYE of an answered call, sent at most once.
  void EndAnsweredCall(SIPDialog& dialog, const SIPPacket& response);
  void AnswerByeChallenge(SIPPacket& packet, SIPDialog& dialog, const char* handler);
  void HandleByeOK(SIPPacket& packet, SIPDialog& dialog);
  void HandleCancelOK(SIPPacket& packet, SIPDialog& dialog);
  void AnswerChallenge(SIPPacket& packet, const char* handler, const char* text);
  void SendDeclined(SIPPacket& request, const char* handler, const char* method);
  // A REGISTER of `account` to its server from our address, without Expires
  // or credentials; a new Call-ID, From tag and branch.
  SIPPacket RegisterRequest(const SIPAccount& account);
  // "sip:name@address:port" as our REGISTERs bind it now.
  std::string OwnContactURI(const SIPAccount& account);
  // What the 200 to our REGISTER granted: our Contact's expires, else the
  // Expires header, else what we asked for.
  uint32_t GrantedExpires(SIPAccount& account, const SIPPacket& ok);
  // A 200 to the account's current REGISTER.
  void Registered(SIPAccount& account, const SIPPacket& ok);
  // The account's attempt failed (final failure, no answer, not sent):
  // counted for the back-off, with the response's Retry-After if any.
  void RegistrationFailed(SIPAccount& account, const std::string& call_id, const SIPPacket* response);
  // The Call-ID belongs to the removal of a binding (shutdown, replaced record).
  bool IsUnregistration(const std::string& call_id);
  // Digest credentials for `challenge` (a 401 or 407) on `request`, when
  // they may go there (CredentialsRefusal); false, with nothing added, when
  // not.
  bool AddCredentials(SIPPacket& request, SIPAccount& account, const SIPPacket& challenge);
  // Why the account's credentials must not answer `challenge` in `request`
  // ("": they may). A digest response is the password's hash to be guessed
  // at offline by whoever reads it, so it goes only where the account's own
  // server is: the request must go to the server (its address, which is
  // also where the account's connection leads), and a challenge to anything
  // but a REGISTER must be for the account's realm, the one its registrar
  // challenged with or its domain.
  std::string CredentialsRefusal(const SIPPacket& request, SIPAccount& account, const SIPPacket& challenge);
  // The challenge of `challenge` that `request` answers with the account's
  // credentials: the strongest one this phone computes among those the
  // rules above let it answer. nullopt, with the reason in *why, when there
  // is none (a foreign server or realm, an algorithm or qop this phone does
  // not compute).
  std::optional<network_packet::sip::DigestChallenge> ChosenChallenge(const SIPPacket& request,
                                                                      SIPAccount& account,
                                                                      const SIPPacket& challenge,
                                                                      std::string* why);
  // Registration removal (the end of registration.cpp): a REGISTER with
  // Expires 0 for the Contact `account` bound, by the account's transport
  // to its server; on `call_id` when given (the account's registrations'),
  // else on a new one.
  std::shared_ptr<SIPDialog> Unregister(const std::shared_ptr<SIPAccount>& account,
                                        const SIPPacket* challenge, const std::string& call_id = {});
  // Whether the record `earlier` may have a binding at its registrar: a
  // success that still holds, or a REGISTER that went and has no final
  // answer yet.
  bool MayBeBound(SIPAccount& earlier);
  // True, with the account marked to register when released, while its
  // index waits for the removal of a replaced record's binding.
  bool HoldRegister(SIPAccount& account);
  // True when a challenge to a REGISTER is dealt with here: it belongs to an
  // un-registration (answered once) or the process is shutting down.
  bool HandleUnregisterChallenge(SIPPacket& packet, SIPDialog& dialog);

  // Set while a window raise waits for the dialer's reply: at most one is
  // in flight.
  std::atomic<bool> ui_activation_busy{false};
  // When the refusal of INVITEs over a call cap (overall or one host's) was
  // last logged.
  std::atomic<int64_t> invite_cap_warned{0};
  mutable std::mutex address_mutex;
  AddressSettings addresses;  // guarded by address_mutex
  // The phone's directly connected subnets for IsOutside, read again once
  // they are a few seconds old or the network changed: reading them for
  // every message would be waste.
  mutable std::mutex subnets_mutex;
  mutable std::vector<NetworkMonitor::Interface> subnets;  // guarded by subnets_mutex
  mutable int64_t subnets_read = 0;                        // steady ms; guarded by subnets_mutex
  // Held for a whole StartWorkers: two starts never bind or spawn twice.
  std::mutex start_mutex;
  // Call-IDs of the un-registrations (on shutdown, or of a replaced record), and whether their
  // challenge has been answered.
  std::mutex unregister_mutex;
  std::map<std::string, bool> unregistrations;  // guarded by unregister_mutex
  // The removal of a replaced record's binding, which holds the new
  // record's REGISTERs back until it has its final answer or `deadline`
  // (on `clock`) has passed. `dialog` is empty until the removal is sent.
  struct Rebind {
    uint64_t id = 0;
    std::shared_ptr<SIPAccount> earlier;
    std::shared_ptr<SIPDialog> dialog;
    int64_t deadline = 0;
  };
  std::mutex rebind_mutex;
  std::map<uint8_t, std::vector<Rebind>> rebinds;  // guarded by rebind_mutex
  uint64_t rebind_ids = 0;                         // guarded by rebind_mutex
  // One message being repeated until its answer comes.
  struct Repetition {
    enum class Kind : uint8_t { kInvite, kNonInvite, kInviteAnswer };
    Kind kind = Kind::kNonInvite;
    std::string call_id;
    std::string method;  // for the logs: "INVITE", "REGISTER", "200 to INVITE"
    std::string bytes;   // the first send, repeated as it was
    transport::Route destination;
    int64_t started = 0;      // the first send
    int64_t due = 0;          // the next repetition
    int64_t interval = 0;     // the wait that ended at `due`, doubled for the next
    bool proceeding = false;  // a REGISTER, BYE or CANCEL with a provisional answer: every T2
    uint16_t code = 0;        // of a final answer to an INVITE
  };
  // A response as sent, for the repetitions of its request.
  struct KeptResponse {
    std::string call_id;
    std::string bytes;
    transport::Route destination;
    int64_t sent = 0;
  };
  // Sends `bytes` as they are; false when not sent.
  bool SendDatagram(const std::string& bytes, const transport::Route& route);
  // The give-up of a REGISTER, BYE or CANCEL, or of an unacknowledged 2xx.
  void TransactionTimedOut(const Repetition& repetition);
  std::mutex transactions_mutex;
  // Keyed "<Call-ID> <CSeq number> <method>" (a final answer to an INVITE: method "ACK").
  std::map<std::string, Repetition> repetitions;  // guarded by transactions_mutex
  // Keyed by Call-ID, CSeq, method and the top Via's branch of the request.
  std::map<std::string, KeptResponse> kept_responses;  // guarded by transactions_mutex
  // Our requests that have had their final answer, keyed like `repetitions`,
  // with when it came; kept 64 x T1.
  std::map<std::string, int64_t> answered_requests;  // guarded by transactions_mutex
  std::thread receive_thread;
  std::thread scheduler_thread;
  std::atomic<bool> bind_address_lost{false};
  std::mutex scheduler_mutex;  // held for a whole SchedulerPass
  bool EmitSignal(std::string_view name, const std::function<void(sdbus::Signal&)>& fill);

  mutable std::mutex bus_mutex;
  std::shared_ptr<BusService> session_bus;  // guarded by bus_mutex; empty until DbusOpen connected
};

}  // namespace k2v::sip_server

#include "sip_server/sip_server_emit.inl"
