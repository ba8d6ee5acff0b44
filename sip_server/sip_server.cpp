#include "sip_server/sip_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <system_error>

#include "rtp_server/steady_clock.h"
#include "rtp_server/udp_address.h"
#include "sip_server/dbus_handler.h"
#include "sip_server/network_monitor.h"
#include "sip_server/wake_timer.h"

namespace k2v::sip_server {

namespace {

using network_packet::sip::AddressToString;

std::error_code LastError() { return {errno, std::generic_category()}; }

// How long the list of directly connected subnets is trusted.
constexpr int64_t kSubnetsLifetimeMs = 5000;

}  // namespace

bool IsStrictIPv4(std::string_view text) {
  static const RE2 pattern(
      "^(([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-5])\\.){3}([0-9]|[1-9][0-9]|1[0-9]{2}|2[0-4][0-9]|25[0-"
      "5])$");
  return RE2::FullMatch(text, pattern);
}

namespace {}  // namespace

std::unique_ptr<SIPServer> SIPServer::New(uint16_t id) {
  std::unique_ptr<SIPServer> server(new SIPServer());
  server->ServerId = id;
  server->log.SetPrefix("[SIPServer-%d] ", id);
  // Deadlines run on the clock that counts suspended time and that nobody
  // sets: a refresh is due after so much time, whatever the wall clock says.
  server->clock = BootMs;
  server->wall_clock = WallMs;
  server->wake_timer = std::make_unique<WakeTimer>();
  server->sip_transport = std::make_unique<transport::Transport>(id);
  namespace sip = network_packet::sip;
  server->request_handlers = {
      {sip::kRequestRegister, &SIPServer::HandleRequestRegister},
      {sip::kRequestInvite, &SIPServer::HandleRequestInvite},
      {sip::kRequestAck, &SIPServer::HandleRequestAck},
      {sip::kRequestCancel, &SIPServer::HandleRequestCancel},
      {sip::kRequestSubscribe, &SIPServer::HandleRequestSubscribe},
      {sip::kRequestNotify, &SIPServer::HandleRequestNotify},
      {sip::kRequestPublish, &SIPServer::HandleRequestPublish},
      {sip::kRequestOptions, &SIPServer::HandleRequestOptions},
      {sip::kRequestBye, &SIPServer::HandleRequestBye},
      {sip::kRequestUpdate, &SIPServer::HandleRequestUpdate},
      {sip::kRequestInfo, &SIPServer::HandleRequestInfo},
  };
  server->response_handlers = {
      {100, &SIPServer::HandleResponseTrying},
      {180, &SIPServer::HandleResponseRinging},
      {183, &SIPServer::HandleResponseProgress},
      {200, &SIPServer::HandleResponseOK},
      {401, &SIPServer::HandleResponseUnauthorized},
      {405, &SIPServer::HandleResponseNotallowed},
      {407, &SIPServer::HandleResponseAuthenticationRequired},
      {423, &SIPServer::HandleResponseIntervalTooBrief},
      {480, &SIPServer::HandleResponseTemporarilyUnavailable},
      {486, &SIPServer::HandleResponseBusy},
      {487, &SIPServer::HandleResponseTerminated},
      {503, &SIPServer::HandleResponseUnavailable},
      {603, &SIPServer::HandleResponseDeclined},
  };
  server->RTPServer = rtp_server::RTPServer::New(2);
  // A file stream needs the scheduler's 100 ms pace from its first tick.
  server->RTPServer->on_file_stream_start = [raw = server.get()] { raw->SchedulerWake(); };
  server->RTPServer->on_recording_saved = [raw = server.get()](const std::string& call_id,
                                                               const std::string& file_name, uint64_t bytes) {
    raw->SendSignalRecordingSaved(call_id, file_name, bytes);
  };
  // Telephone events from the far side, on the RTP receive thread.
  server->RTPServer->on_dtmf_received = [raw = server.get()](char digit) {
    auto dialog = raw->DialogByCallId(raw->RTPServer->GetCallIdentity().SipCallId);
    raw->SendSignalDtmfReceived(dialog ? dialog->active_call_id : 0, std::string(1, digit));
  };
  return server;
}

SIPServer::~SIPServer() {
  DbusClose();
  // The workers are ours: stop them and wait (at most one receive wait, 2 s)
  // so that none outlives the object it works on.
  Exit();
  // Wakes the receive loop from its wait.
  sip_transport->Stop();
  if (receive_thread.joinable()) receive_thread.join();
  // The media engine's receive loop is woken and joined the same way.
  if (RTPServer) {
    RTPServer->Stop();
    // A call recorded until the end: its files get their final sizes. The
    // bus is gone, so nobody is told.
    RTPServer->on_recording_saved = nullptr;
    RTPServer->on_dtmf_received = nullptr;
    RTPServer->StopCallRecording();
  }
  if (scheduler_thread.joinable()) scheduler_thread.join();
  // The transports close their sockets with them.
  sip_socket = -1;
  sip_transport.reset();
}

void SIPServer::Exit() {
  if (RTPServer) RTPServer->Exit();
  RunServer = false;
  SchedulerWake();
}

SIPServer::AddressSettings SIPServer::Addresses() const {
  std::lock_guard lock(address_mutex);
  return addresses;
}

void SIPServer::SetAddresses(const AddressSettings& settings) {
  std::lock_guard lock(address_mutex);
  addresses = settings;
}

SIPServer::StartResult SIPServer::StartWorkers(std::string* error, const AddressSettings* settings) {
  std::lock_guard lock(start_mutex);
  if (started) return StartResult::AlreadyStarted;
  if (!RunServer || shutting_down) return StartResult::Stopped;
  if (settings) SetAddresses(*settings);
  // Both sockets are bound here, before any worker runs: a taken port is a
  // failed start that the caller hears of, not a quiet receive thread, and
  // the next start can try again.
  std::string reason;
  if (!Open(&reason)) {
    if (error) *error = "SIP " + reason;
    return StartResult::BindFailed;
  }
  if (!RTPServer->Start(&reason)) {
    sip_socket = -1;
    sip_transport = std::make_unique<transport::Transport>(ServerId);
    if (error) *error = "RTP " + reason;
    return RunServer ? StartResult::BindFailed : StartResult::Stopped;
  }
  receive_thread = std::thread([this] { Run(); });
  RTPServer->StartAudioHandler();
  scheduler_thread = std::thread([this] { SchedulerRun(); });
  started = true;
  return StartResult::Started;
}

bool SIPServer::Open(std::string* error) {
  AddressSettings settings = Addresses();
  if (settings.bind_port == 0) {
    log.Error("Open - address error: ", settings.bind_address, ":", settings.bind_port);
    if (error) *error = settings.bind_address + ":0: no port";
    return false;
  }
  log.Info("Open - listening on: ", settings.bind_address, ":", settings.bind_port);
  if (!sip_transport->Open(settings.bind_address, settings.bind_port, error)) return false;
  sip_socket = sip_transport->UdpDescriptor();
  return true;
}

void SIPServer::Run() {
  if (sip_socket < 0 && !Open()) {
    log.Error("Run - could not start sip server");
    return;
  }
  ++RunServerActive;
  log.Info("Run - server thread active");
  SendSignalNetworkReady();
  // Changes of the network come in through the transports' poll: no
  // thread of their own, no polling.
  NetworkMonitor network;
  if (std::string reason; !network.Open(&reason)) {
    log.Warn("Run - network changes will go unnoticed: ", reason);
  }
  sip_transport->Watch(network.Descriptor());
  sip_transport->SetHandlers({
      .message = [this](const transport::Received& in) { Receive(in); },
      .connection_lost = [this](int owner) { AccountConnectionLost(owner); },
      .connection_failed = [this](int owner,
                                  const std::string& reason) { AccountConnectionFailed(owner, reason); },
      .watched =
          [this, &network] {
            if (network.Drain()) NoteNetworkChange();
          },
  });
  // No time-out: an idle phone's loop sleeps until a message comes or a
  // connection needs its keep-alive. The destructor's Stop ends it.
  if (RunServer) sip_transport->Run();
  log.Info("Run - Run - exiting main loop");
  // Once the bus service is closed (process shutdown) there is nobody to tell.
  if (BusOpen()) SendSignalExit();
  log.Info("Run - waiting for server process to exit");
  log.Trace("Run - server process ended");
  --RunServerActive;
}

void SIPServer::Receive(const transport::Received& in) {
  if (in.kind == transport::Kind::kUdp) {
    std::lock_guard lock(address_mutex);
    if (addresses.local_address.empty() || addresses.local_address == "0.0.0.0") {
      if (in.local_address.size() < 7) {
        log.Error("Run - could not read local address");
      } else {
        addresses.local_address = in.local_address;
      }
    }
  }
  const uint32_t source = ntohl(in.source.sin_addr.s_addr);
  const uint16_t source_port = ntohs(in.source.sin_port);
  NoteServerExchange(source, source_port);
  SIPPacket packet =
      SIPPacket::New(source, source_port, IPuint32(in.destination_address), Addresses().bind_port);
  packet.Parse(in.bytes);
  if (in.kind != transport::Kind::kUdp) {
    packet.Connection = in.connection;
    packet.ConnectionOwner = in.owner;
    packet.Transport = transport::UriName(in.kind);
  }
  HandleDialog(packet);
}

transport::Route SIPServer::RouteFor(SIPPacket& message) {
  transport::Route route;
  auto dialog = DialogByCallId(message.CallId);
  std::shared_ptr<SIPAccount> account = dialog ? dialog->SipAccount : nullptr;
  std::string over = message.Transport;
  route.connection = message.Connection;
  if (route.connection == 0 && dialog && dialog->Connection != 0) {
    // The far side opened this dialog on a connection: the dialog's
    // requests and answers go back on it.
    route.connection = dialog->Connection;
    over = dialog->Transport;
  }
  if (route.connection != 0) {
    route.kind = transport::KindFromName(over).value_or(transport::Kind::kTcp);
  } else if (account && !message.Response && (!dialog || dialog->Outbound)) {
    // Our own requests reach the server by the account's transport. An
    // answer to a datagram, and a request in a call that came as one (a
    // caller that reached us directly), go back by datagram (RFC 3261
    // 18.2.2), whatever the account's transport.
    route.kind = account->Transport;
  }
  if (account && account->Transport == route.kind && route.kind != transport::Kind::kUdp &&
      IPuint32(account->ServerAddress) == message.DestinationAddress &&
      account->ServerPort == message.DestinationPort) {
    route.owner = account->Index;
    route.server_name = account->TlsName;
    if (account->CaCertificates) route.ca = account->CaCertificates->Get();
    route.ca_file = account->CaFile;
  }
  if (route.kind == transport::Kind::kUdp || message.Response) return route;
  // Our own request: its Via and Contact name the transport it goes by, so
  // that answers and the far side's requests come back the same way.
  const std::string name = transport::UriName(route.kind);
  const std::string sent_by = std::string("SIP/2.0/") + transport::KindName(route.kind) + " ";
  if (!message.Vias.empty() && message.Vias.front().starts_with("SIP/2.0/UDP ")) {
    message.Vias.front().replace(0, sent_by.size(), sent_by);
  }
  if (message.Transport == "UDP") message.Transport = name;
  if (message.Contact.empty() && !message.ContactPeer.empty()) {
    const uint16_t port = message.ContactPort != 0 ? message.ContactPort : message.SourcePort;
    const std::string address = message.ContactPeerAddress.empty() ? AddressToString(message.SourceAddress)
                                                                   : message.ContactPeerAddress;
    message.Contact = "<sip:" + message.ContactPeer + "@" + address +
                      (port != 0 ? ":" + std::to_string(port) : std::string()) + ";transport=" + name + ">";
  }
  return route;
}

bool SIPServer::WritePacket(SIPPacket& message) {
  int fd = sip_socket;
  if (fd < 0) {
    log.Error("WritePacket - connection not open");
    return false;
  }
  transport::Route route = RouteFor(message);
  sockaddr_in& destination = route.destination;
  std::string error;
  if (!rtp_server::ResolveUDP(AddressToString(message.DestinationAddress), message.DestinationPort,
                              destination, error) ||
      message.DestinationAddress == 0 || message.DestinationPort == 0) {
    log.Error("WritePacket - address resolution error: ",
              error.empty() ? "no destination: " + AddressToString(message.DestinationAddress) + ":" +
                                  std::to_string(message.DestinationPort)
                            : error);
    return false;
  }
  std::string bytes = message.Marshall();
  // The repetition schedule runs from the moment of the send. It is armed
  // before the datagram leaves: a near server's answer can be handled on
  // the receive loop before this thread gets back, and must find its
  // request waiting (the answer ends the repetition, and only an answer to
  // a request of ours teaches us our public address).
  const int64_t sent_at = Now();
  TrackSent(message, bytes, route, sent_at);
  if (!sip_transport->Send(route, bytes)) {
    ForgetSent(message);
    return false;
  }
  log.Trace("WritePacket: ", message.String(), xlog::Dump(bytes));
  NoteServerExchange(message.DestinationAddress, message.DestinationPort);
  return true;
}

void SIPServer::HandleDialog(SIPPacket& message) {
  // What is not a SIP message gets no answer: a reply to a forged source
  // would be many times the size of the datagram that asked for it.
  if (!message.IsWellFormed()) {
    log.Trace(
        "HandleDialog - dropped, not a SIP request or response with Via, From, To, Call-ID and CSeq "
        "- from: ",
        message.SourceIP(), ":", message.SourcePort);
    return;
  }
  if (!message.Response && !AcceptVersion(message)) return;
  if (message.Response) {
    bool ours = false;
    if (!TrackAnswer(message, &ours)) {
      // A copy of a final answer handled already: handled again, a copy of
      // a challenge would be answered (and counted) as a new challenge, and
      // a copy of a failure would end the call it no longer belongs to. A
      // failure to an INVITE is repeated until its ACK, so it gets one again.
      log.Debug("HandleDialog [", message.CallId, "] - ", message.PacketType, " to ", message.CseqMethod,
                " again, already handled");
      if (message.CseqMethod == "INVITE" && !HandleInDialogResponse(message)) AnswerAck(message);
      return;
    }
    LearnExternalAddress(message, ours);
    if (HandleInDialogResponse(message)) return;
    auto handler = response_handlers.find(message.PacketType);
    if (handler != response_handlers.end()) {
      (this->*handler->second)(message);
    } else if (message.PacketType < 400) {
      HandleResponseUnhandled(message);
    } else {
      HandleResponseTerminatedOther(message);
    }
    auto dialog = DialogByCallId(message.CallId);
    DbusEmit(std::string(kSipInterface) + ".sip_response", dialog ? dialog->AccountIndex() : kNoAccount,
             dialog ? dialog->active_call_id : uint64_t{0}, message.CallId, uint8_t{0}, message.PacketType,
             message.ResponseText);
    return;
  }
  // A request the far side sent again because our answer got lost gets
  // that answer again; handling it twice would ring or hang up twice.
  if (AnswerRepeatedRequest(message)) return;
  auto handler = request_handlers.find(message.PacketType);
  if (handler != request_handlers.end()) {
    (this->*handler->second)(message);
  } else {
    HandleRequestUnhandled(message);
  }
}

bool SIPServer::AcceptVersion(const SIPPacket& request) {
  // What starts like a status line is a response of another version: never
  // answered.
  if (request.RequestMethod.starts_with("SIP/")) {
    log.Debug("HandleDialog - dropped, response of an unknown version: ", request.RequestMethod,
              " - from: ", request.SourceIP(), ":", request.SourcePort);
    return false;
  }
  // The version is compared without regard to case (RFC 3261 section 7.1).
  const std::string_view version = request.RequestVersion;
  constexpr std::string_view kVersion = "SIP/2.0";
  bool same = version.size() == kVersion.size();
  for (size_t i = 0; same && i < version.size(); ++i) {
    same = (version[i] >= 'a' && version[i] <= 'z' ? version[i] - 'a' + 'A' : version[i]) == kVersion[i];
  }
  if (same) return true;
  log.Debug("HandleDialog [", request.CallId, "] - ", request.RequestMethod, " of version ",
            request.RequestVersion, (request.RequestMethod == "ACK" ? " ignored" : " answered 505"),
            " - from: ", request.SourceIP(), ":", request.SourcePort);
  // An ACK is never answered (RFC 3261 17.2.1).
  if (request.RequestMethod == "ACK") return false;
  SIPPacket response = CreateResponse(request);
  response.PacketType = 505;
  WritePacket(response);
  return false;
}

uint32_t SIPServer::IPuint32(std::string_view text) {
  // At most four parts: the fourth keeps any further dots (and then does not
  // read as a number).
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (parts.size() < 3) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) break;
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
  parts.push_back(text.substr(start));
  uint32_t result = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    uint8_t value = 0;
    auto [end, error] = std::from_chars(parts[i].data(), parts[i].data() + parts[i].size(), value);
    if (!parts[i].empty() && error == std::errc() && end == parts[i].data() + parts[i].size()) {
      result += static_cast<uint32_t>(value) << (8 * (3 - i));
    }
  }
  return result;
}

std::string SIPServer::GetLocalAddress(const void* control, size_t length) {
  return rtp_server::PacketLocalAddress(control, length);
}

std::string SIPServer::GetDestinationAddress(const void* control, size_t length) {
  return rtp_server::PacketDestinationAddress(control, length);
}

void SIPServer::UpdateExternalAddress(const std::string& received, uint16_t rport) {
  std::string old_address;
  uint16_t old_port = 0;
  bool address_changed = false;
  bool port_changed = false;
  {
    std::lock_guard lock(address_mutex);
    if (addresses.external_address_static) return;
    old_address = addresses.external_address;
    old_port = addresses.external_port;
    if (received != addresses.external_address && received != "0.0.0.0" && IsStrictIPv4(received)) {
      addresses.external_address = received;
      address_changed = true;
    }
    if (rport != 0 && rport != addresses.external_port) {
      addresses.external_port = rport;
      port_changed = true;
    }
  }
  if (address_changed)
    log.Info("UpdateExternalAddress - external address updated: ", old_address, " -> ", received);
  if (port_changed) log.Info("UpdateExternalAddress - external port updated: ", old_port, " -> ", rport);
}

void SIPServer::LearnExternalAddress(const SIPPacket& response, bool ours) {
  // Anyone can send a response with any Via parameters. Only the registrar
  // that our own REGISTER went to, answering it, tells us how the outside
  // sees us; a response to another method comes from whatever peer a call
  // went to, perhaps on the phone's own network.
  // Over a stream the registrar sees the connection's own port, which says
  // nothing about how datagrams reach us.
  if (!ours || response.CseqMethod != "REGISTER" || response.Vias.empty() || response.Connection != 0) return;
  auto dialog = DialogByCallId(response.CallId);
  if (!dialog || dialog->Call || !dialog->Outbound || !dialog->SipAccount) return;
  // The top Via is ours, with what the registrar saw added to it.
  const std::string& via = response.Vias.front();
  const auto received = network_packet::sip::ExtractReceivedTag(via);
  const auto rport = network_packet::sip::ExtractRportTag(via);
  if (!received.Found && !rport.Found) return;
  uint16_t port = 0;
  std::from_chars(rport.Value.data(), rport.Value.data() + rport.Value.size(), port);
  UpdateExternalAddress(received.Value, port);
}

bool SIPServer::IsOutside(uint32_t destination) const {
  if (destination == 0) return false;
  const int64_t now = rtp_server::SteadyMs();
  std::vector<NetworkMonitor::Interface> known;
  bool fresh;
  {
    std::lock_guard lock(subnets_mutex);
    fresh = subnets_read != 0 && now - subnets_read < kSubnetsLifetimeMs;
    if (fresh) known = subnets;
  }
  if (!fresh) {
    // Read without the lock: another thread deciding meanwhile reads them
    // too rather than waiting.
    if (!NetworkMonitor::Interfaces(known)) log.Warn("IsOutside - interfaces not readable: ", LastError());
    std::lock_guard lock(subnets_mutex);
    subnets = known;
    subnets_read = now;
  }
  return !rtp_server::OnOwnNetwork(destination, known);
}

std::string SIPServer::OwnSIPAddress(std::string_view destination) const {
  const bool outside = destination.empty() || IsOutside(IPuint32(destination));
  std::string own;
  {
    std::lock_guard lock(address_mutex);
    own =
        outside && !addresses.external_address.empty() ? addresses.external_address : addresses.local_address;
  }
  if (!destination.empty() && (own.empty() || own == "0.0.0.0")) {
    // Nothing learned yet: the peer can only answer an address it can
    // reach, and 0.0.0.0 in SDP even means "on hold".
    std::string routed = rtp_server::RouteAddress(IPuint32(destination), 0);
    if (!routed.empty()) return routed;
  }
  return own;
}

uint16_t SIPServer::OwnSIPPort(std::string_view destination) const {
  const bool outside = destination.empty() || IsOutside(IPuint32(destination));
  std::lock_guard lock(address_mutex);
  if (outside && !addresses.external_address.empty() && addresses.external_port != 0) {
    return addresses.external_port;
  }
  return addresses.bind_port;
}

uint32_t SIPServer::ToUint32(std::string_view text) const {
  uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    log.Error("ToUint32 - value not uint: ", text);
    return 0;
  }
  return value;
}

}  // namespace k2v::sip_server
