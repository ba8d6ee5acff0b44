#include "sip_server/dbus_handler.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "sip_dns/sip_dns.h"
#include "sip_server/bus_adaptor.h"
#include "sip_server/dialer_files.h"

namespace k2v::sip_server {

namespace {

constexpr const char* kNameTaken = "org.freedesktop.DBus.Error.FileExists";

}  // namespace

bool IsValidErrorName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  size_t elements = 0;
  size_t length = 0;
  for (char c : name) {
    if (c == '.') {
      if (length == 0) return false;
      ++elements;
      length = 0;
      continue;
    }
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && length > 0)) return false;
    ++length;
  }
  if (length == 0) return false;
  return elements + 1 >= 2;
}

sdbus::Error MethodError(const std::string& kind, const std::string& message) {
  return sdbus::Error(kErrorPrefix + kind, message);
}

SipServerDbus::SipServerDbus(SIPServer& server) : sip_server(&server) {
  log.SetPrefix("[SipServerDbus-%d] ", 3);
}

bool SipServerDbus::Ping() { return true; }

bool SipServerDbus::Exit() {
  // The media engine stops at once. The SIP side keeps receiving until the
  // shutdown has taken the registrations back (their answers arrive on it),
  // and starts nothing new from now on.
  sip_server->shutting_down = true;
  if (sip_server->RTPServer) sip_server->RTPServer->Exit();
  sip_server->SendTerm();
  return true;
}

bool SipServerDbus::SetCrashLog(const std::string&) {
  log.Debug("SetCrashLog - disabled for incompatibility with 64bit ARM architecture.");
  return true;
}

uint8_t SipServerDbus::GetAutoAnswerMode() {
  uint8_t mode = sip_server->auto_answer_mode;
  log.Debug("GetAutoAnswerMode - mode: ", mode);
  return mode;
}

bool SipServerDbus::SetRingTimeout(uint32_t seconds) {
  if (seconds == 0 || seconds > SIPServer::kMaxRingTimeoutS) {
    log.Error("SetRingTimeout - refused, not 1 to ", SIPServer::kMaxRingTimeoutS, " s: ", seconds);
    return false;
  }
  sip_server->ring_timeout_s = seconds;
  log.Info("SetRingTimeout - calls ring unanswered for at most ", seconds, " s");
  return true;
}

bool SipServerDbus::SetAutoAnswerMode(uint8_t mode) {
  uint8_t old_mode = sip_server->auto_answer_mode.exchange(mode);
  log.Debug("SetAutoAnswerMode - updated mode: ", old_mode, " -> ", mode);
  return true;
}

namespace {

bool UnsafeForHeader(const std::string& text);

// No address of ours is longer than the longest host name DNS allows.
constexpr size_t kMaxAddressLength = 253;

// An address as a log line shows it: a hostile one is cut short.
std::string ShortenedAddress(const std::string& address) {
  if (address.size() <= 64) return address;
  return address.substr(0, 64) + "... (" + std::to_string(address.size()) + " bytes)";
}

}  // namespace

bool SipServerDbus::StartServer(const std::string& bind_address, uint16_t bind_port,
                                const std::string& local_address, const std::string& external_address,
                                uint16_t external_port, bool use_rport) {
  SIPServer& server = *sip_server;
  if (server.started) {
    server.log.Warn("StartServer - server already running, ignoring duplicate start request");
    return true;
  }
  // Everything is checked before anything is stored: a rejected call leaves
  // the settings as they were.
  if (bind_address.empty()) {
    server.log.Error("StartServer - bind address error: ", bind_address);
    throw MethodError("AddressError", "Address error");
  }
  if (bind_port == 0) {
    server.log.Error("StartServer - bind port error: ", bind_port);
    throw MethodError("AddressError", "Address error");
  }
  // The addresses go into Via, Contact and Call-ID as they are (the bind
  // address when no local one is given): a line break there would add
  // headers of the caller's choosing.
  const std::pair<const char*, const std::string*> addresses[] = {
      {"bind", &bind_address}, {"local", &local_address}, {"external", &external_address}};
  for (const auto& [kind, address] : addresses) {
    const char* reason = address->size() > kMaxAddressLength ? "too long"
                         : UnsafeForHeader(*address)         ? "character not allowed in a SIP header"
                                                             : nullptr;
    if (reason != nullptr) {
      server.log.Error("StartServer - ", kind, " address error: ", ShortenedAddress(*address), " (", reason,
                       ")");
      throw MethodError("AddressError", "Address error");
    }
  }
  if (!server.RunServer || server.shutting_down) return false;
  SIPServer::AddressSettings settings = server.Addresses();
  settings.bind_address = bind_address;
  settings.bind_port = bind_port;
  settings.local_address = local_address.empty() ? bind_address : local_address;
  settings.external_address = external_address;
  settings.external_address_static = !external_address.empty();
  settings.external_port = external_port;
  settings.use_rport = use_rport;
  server.log.Info("StartServer - bind: ", bind_address, ":", bind_port, ", local: ", settings.local_address,
                  ", external: ", external_address, ":", external_port);
  std::string error;
  switch (server.StartWorkers(&error, &settings)) {
    case SIPServer::StartResult::AlreadyStarted:
      server.log.Warn("StartServer - server already running, ignoring duplicate start request");
      return true;
    case SIPServer::StartResult::Stopped:
      return false;
    case SIPServer::StartResult::BindFailed:
      // Nothing was started; the next StartServer tries again.
      server.log.Error("StartServer - bind error: ", error);
      throw MethodError("AddressError", "Address error");
    case SIPServer::StartResult::Started:
      break;
  }
  // On this method's thread: opening the streams waits for the sound server.
  server.RTPServer->OpenPlaybackStream();
  server.RTPServer->OpenRecordStream();
  return true;
}

namespace {

// Text that goes into SIP header lines must not be able to end a line, split
// a URI or close a quoted display name.
bool UnsafeForHeader(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x21 || c == 0x7f || c == '"' || c == '<' || c == '>') return true;
  }
  return false;
}

// The digest username, written between quotes (RFC 3261 25.1 qdtext): no
// quote or backslash to leave them, no white space or control character,
// any valid UTF-8 beyond ASCII.
bool IsDigestUser(const std::string& user) {
  for (unsigned char c : user) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  }
  return ValidUtf8(user) == user;
}

}  // namespace

void SipServerDbus::FindServer(SIPAccount& account, const char* method) {
  using transport::Kind;
  const std::string& lookup = account.Domain;
  // RFC 3263 4.1: the SRV service of the chosen transport, then the name's
  // own address at the transport's default port.
  const sip_dns::Service service = account.Transport == Kind::kTls   ? sip_dns::Service::kTls
                                   : account.Transport == Kind::kTcp ? sip_dns::Service::kTcp
                                                                     : sip_dns::Service::kUdp;
  account.TlsName = lookup;
  if (sip_dns::IsDottedQuad(account.ConfiguredServer)) {
    account.ServerAddress = account.ConfiguredServer;
  } else {
    log.Trace(method, " - resolving domain: ", lookup);
    auto server = sip_dns::Resolve(lookup, service);
    account.ServerAddress = server.address;
    account.ServerPort = server.port;
    // RFC 5922 4.1: a server found by SRV proves the target's name.
    if (!server.target.empty()) account.TlsName = server.target;
    if (server.port != 0 && account.ConfiguredPort != 0 && server.port != account.ConfiguredPort) {
      log.Warn(method, " - SRV lookup port and provided port differ - SRV port: ", server.port,
               ", using port: ", account.ConfiguredPort);
    }
  }
  if (account.ConfiguredPort != 0) account.ServerPort = account.ConfiguredPort;
  if (account.ServerPort == 0) account.ServerPort = account.Transport == Kind::kTls ? 5061 : 5060;
}

bool SipServerDbus::SetAccountTransport(uint8_t index, const std::string& transport_name,
                                        const std::string& ca_file) {
  auto earlier = sip_server->SipAccountByIndex(index);
  if (!earlier || index == kNoAccount) {
    log.Error("SetAccountTransport - SIP account not found - index: ", index);
    return false;
  }
  const auto kind = transport::KindFromName(transport_name);
  if (!kind) {
    // Not echoed: whatever the caller sent stays out of the log.
    log.Error("SetAccountTransport - unknown transport, not udp, tcp or tls - index: ", index);
    return false;
  }
  // The file is read here: the SIP loop that opens the connections must
  // never open a path of the dialer's (a FIFO there would stop it), so it
  // gets the certificates. Each registration attempt reads it again
  // (SIPServer::ReloadCaFile), so that a CA renewed on disk is trusted by
  // the next connection.
  std::shared_ptr<transport::CaFileCertificates> certificates;
  if (!ca_file.empty()) {
    std::string reason;
    if (auto read = ReadCaFile(ca_file, &reason)) {
      certificates = std::make_shared<transport::CaFileCertificates>(std::move(read));
    }
    if (!certificates) {
      log.Error("SetAccountTransport - CA file refused - index: ", index, ", file: ", ca_file, ": ", reason);
      throw MethodError("FileError", "CA file not usable: " + reason);
    }
  }
  // A new record, as accounts are never changed in place: the scheduler
  // and the handlers read them without a lock. Its registration starts
  // afresh, so a registered account registers at once over the new
  // transport.
  auto account = std::make_shared<SIPAccount>();
  account->Index = earlier->Index;
  account->Name = earlier->Name;
  account->AuthName = earlier->AuthName;
  account->Password = earlier->Password;
  account->Domain = earlier->Domain;
  account->RegisterInterval = earlier->RegisterInterval;
  account->ConfiguredServer = earlier->ConfiguredServer;
  account->ConfiguredPort = earlier->ConfiguredPort;
  account->MediaEncryption = earlier->MediaEncryption.load();
  account->KeysInTheClear = earlier->KeysInTheClear.load();
  account->Transport = *kind;
  account->CaFile = ca_file;
  account->CaCertificates = std::move(certificates);
  FindServer(*account, "SetAccountTransport");
  if (!account->ServerAddress.empty() && !IsStrictIPv4(account->ServerAddress))
    account->ServerAddress.clear();
  if (account->ServerAddress.empty()) {
    log.Error("SetAccountTransport - server not found for the transport: ", account->Domain);
    return false;
  }
  // The old binding is removed over the old connection first, which then
  // goes (StoreAccount); the next REGISTER opens one to the server found now.
  sip_server->StoreAccount(account);
  log.Info("SetAccountTransport - index: ", index, ", account: ", account->Name,
           ", transport: ", transport::KindName(*kind), ", address: ", account->ServerAddress,
           ", port: ", account->ServerPort,
           *kind == transport::Kind::kTls ? ", certificate name: " + account->TlsName + ", CA: " +
                                                (ca_file.empty() ? std::string("system store") : ca_file)
                                          : std::string());
  return true;
}

bool SipServerDbus::UpdateSipAccount(uint8_t index, const std::string& name, const std::string& auth_name,
                                     const std::string& password, const std::string& domain,
                                     const std::string& server_address, uint16_t server_port,
                                     int64_t register_interval) {
  // 255 means "no account" wherever an index travels (signals, dialogs,
  // Register): an account stored under it could never be told apart from
  // none, so nothing is stored.
  if (index == kNoAccount) {
    log.Error("UpdateSipAccount - reserved account index: ", index);
    throw MethodError("AccountError", "No SIP account");
  }
  // Each text goes into the messages as it is, so each must be valid where
  // it goes: a name of "eve;tag=x" would add parameters to From, To and
  // Contact. Refused before anything is stored. (The password never goes
  // into a message, only into the digest.)
  if (!IsSipUser(name) || !IsDigestUser(auth_name)) {
    log.Error("UpdateSipAccount - invalid character in account name - index: ", index);
    throw MethodError("NameError", "No account name specified");
  }
  if ((!domain.empty() && !IsSipHost(domain)) || (!server_address.empty() && !IsSipHost(server_address))) {
    log.Error("UpdateSipAccount - invalid character in domain or server address - index: ", index);
    throw MethodError("AddressError", "Address error");
  }
  // The record is filled in completely before it is stored: the scheduler,
  // Register and the message handlers read its fields without a lock from
  // the moment it is in the table. Until then (a DNS lookup can take
  // seconds) the earlier account under this index stays in place.
  const std::string& lookup = domain.empty() ? server_address : domain;
  auto account = std::make_shared<SIPAccount>();
  account->Index = index;
  account->Name = name;
  account->AuthName = auth_name;
  account->Password = password;
  account->Domain = lookup;
  account->RegisterInterval = register_interval;
  account->ConfiguredServer = server_address;
  account->ConfiguredPort = server_port;
  // A new record keeps the transport the dialer chose for this index.
  if (auto earlier = sip_server->SipAccountByIndex(index)) {
    account->Transport = earlier->Transport;
    account->CaFile = earlier->CaFile;
    account->CaCertificates = earlier->CaCertificates;
  }
  FindServer(*account, "UpdateSipAccount");
  if (auth_name.empty()) account->AuthName = name;
  // Four groups of digits are not yet an address: 999.1.1.1 would be sent to
  // another host than the one named. Such an address is refused below and
  // not kept, so the stored record cannot register anywhere.
  std::string unusable_address;
  if (!account->ServerAddress.empty() && !IsStrictIPv4(account->ServerAddress)) {
    unusable_address = std::exchange(account->ServerAddress, std::string());
  }
  // A call refused by the checks below still replaces the account: the
  // dialer asked for the old one to go, and a record without name or
  // server address is never registered.
  // The media encryption chosen for this index outlives a change of the
  // account's other settings.
  if (const auto previous = sip_server->SipAccountByIndex(index)) {
    account->MediaEncryption = previous->MediaEncryption.load();
    account->KeysInTheClear = previous->KeysInTheClear.load();
  }
  sip_server->StoreAccount(account);

  if (account->Name.empty()) {
    log.Error("UpdateSipAccount - no account name specified");
    throw MethodError("NameError", "No account name specified");
  }
  if (!unusable_address.empty()) {
    log.Error("UpdateSipAccount - address error: ", unusable_address);
    throw MethodError("AddressError", "Address error");
  }
  if (account->ServerAddress.empty()) {
    log.Error("UpdateSipAccount - address not specified or could not be resolved: ", lookup);
    throw MethodError("AddressError", "Address error");
  }
  log.Info("UpdateSipAccount - index:", index, ", account: ", account->Name, ", domain: ", account->Domain,
           ", address: ", account->ServerAddress, ", port: ", account->ServerPort,
           ", register interval: ", account->RegisterInterval);
  return true;
}

bool SipServerDbus::Register(uint8_t index) {
  // Once the shutdown has begun, a new binding would outlive the process.
  if (!sip_server->RunServer || sip_server->shutting_down) {
    log.Error("Register - server not running");
    throw MethodError("ServerDisabled", "Server_disabled");
  }
  // 255 would ask SIPServer::Register to answer a challenge it was not given.
  auto account = index == kNoAccount ? nullptr : sip_server->SipAccountByIndex(index);
  if (account && !account->Name.empty() && !account->ServerAddress.empty()) {
    // Never two attempts of an account within 10 s, not even for a dialer
    // that keeps asking: a burst of calls would otherwise be a burst of
    // REGISTERs, enough to have the phone's address banned. The attempt
    // time is claimed here, so that of calls served at once (and the
    // scheduler, which claims it the same way) only one goes.
    const int64_t now = sip_server->Now();
    int64_t last = account->TimeRegisterAttempt;
    if ((last != 0 && now - last < SIPServer::kRegisterGapMs) ||
        !account->TimeRegisterAttempt.compare_exchange_strong(last, now)) {
      log.Error("Register - refused, account ", index, " made an attempt less than ",
                SIPServer::kRegisterGapMs / 1000, " s ago");
      throw sdbus::Error(kLimitsExceeded, "Last registration attempt less than 10 s ago");
    }
    // The user asked: whatever failed before, this attempt goes now, and
    // a failure of it starts the back-off from its first step.
    sip_server->ResetRegisterBackoff(*account);
    sip_server->ReloadCaFile(*account);
    sip_server->Register(index, nullptr);
    return true;
  }
  log.Error("Register - no sip account index: ", index);
  throw MethodError("AccountError", "No SIP account");
}

bool SipServerDbus::Dial(uint8_t index, const std::string& destination) {
  // Refused here, with the reason, rather than by a call that fails later:
  // a destination the INVITE cannot carry, or whose answers the phone could
  // not read, never reaches the wire.
  // Without the account Invite refuses the call; whether a sips: URI will
  // do depends on the account's transport.
  transport::Kind kind = transport::Kind::kUdp;
  for (const auto& account : sip_server->AccountsSnapshot()) {
    if (account->Index == index) kind = account->Transport;
  }
  std::string reason;
  if (!ReadDestination(destination, "", kind, &reason)) {
    // The length shows white space at the end that the line cannot; a long
    // destination is shown cut short.
    log.Error("Dial - destination refused: ", ShortenedAddress(destination), " (", destination.size(),
              " bytes), ", reason);
    throw MethodError("AddressError", "Destination refused: " + reason);
  }
  // One call at a time: a second INVITE would take the sound and the media
  // of the call that rings or is up.
  if (sip_server->CallsInProgress("")) {
    log.Warn("Dial - refused, a call is in progress - destination: ", destination);
    throw MethodError("CallInProgress", "A call is in progress: hang it up before dialling");
  }
  log.Info("Dial - destination: ", destination);
  return sip_server->Invite(index, destination, nullptr);
}

bool SipServerDbus::Answer() {
  log.Info("Answer - answering call");
  return sip_server->AnswerCall();
}

bool SipServerDbus::Hangup() {
  log.Info("Hangup - hang-up call");
  return sip_server->HangupCall();
}

bool SipServerDbus::Hold(bool on) {
  log.Info("Hold - on: ", on ? "true" : "false");
  return sip_server->HoldCall(on);
}

namespace {

// The call in progress, if any: the one that makes new callers busy. One
// just created (status 0) is not shown until its first message goes.
std::shared_ptr<SIPDialog> ActiveDialog(SIPServer& server) {
  for (const auto& dialog : server.dialogsSnapshot()) {
    if (IsCallInProgress(*dialog) && dialog->CallStatus >= Status::kInviting) return dialog;
  }
  return nullptr;
}

}  // namespace

SipServerDbus::ActiveCallValues SipServerDbus::GetActiveCall() {
  const auto dialog = ActiveDialog(*sip_server);
  if (!dialog) return {false, 0, 0, "", false, "", "", "", "", 0};
  const Status status = dialog->CallStatus;
  return {true,
          dialog->AccountIndex(),
          static_cast<uint8_t>(status),
          CallStatusName(status),
          dialog->Outbound,
          dialog->FromPeer,
          dialog->FromPeerDisplayName,
          dialog->ToPeer,
          dialog->ToPeerDisplayName,
          dialog->active_call_id};
}

bool SipServerDbus::SetAccountMediaEncryption(uint8_t index, const std::string& mode) {
  // "offered-insecure" and "required-insecure" let the keys go in SIP that
  // is not over TLS; the user says so in so many words.
  constexpr std::string_view kInsecure = "-insecure";
  const bool insecure = mode.size() > kInsecure.size() && mode.ends_with(kInsecure);
  const std::string base = insecure ? mode.substr(0, mode.size() - kInsecure.size()) : mode;
  std::optional<rtp_server::MediaEncryption> value = rtp_server::MediaEncryptionByName(base);
  if (insecure && value == rtp_server::MediaEncryption::kOff) value.reset();
  if (!value) {
    log.Error("SetAccountMediaEncryption - unknown mode - index: ", index, ", mode: ", mode);
    return false;
  }
  const std::shared_ptr<SIPAccount> account =
      index == kNoAccount ? nullptr : sip_server->SipAccountByIndex(index);
  if (!account) {
    log.Error("SetAccountMediaEncryption - no such account: ", index);
    return false;
  }
  account->MediaEncryption = static_cast<uint8_t>(*value);
  account->KeysInTheClear = insecure;
  log.Info("SetAccountMediaEncryption - index: ", index, ", mode: ", rtp_server::MediaEncryptionName(*value),
           insecure ? ", keys also in SIP not over TLS" : "");
  return true;
}

std::tuple<bool, uint64_t, bool, std::string> SipServerDbus::GetCallEncryption() {
  // The same call GetActiveCall finds.
  if (const auto dialog = ActiveDialog(*sip_server)) {
    rtp_server::SrtpSuite suite;
    bool in_the_clear;
    {
      std::lock_guard lock(dialog->mutex);
      suite = dialog->Suite;
      in_the_clear = dialog->KeysInTheClear;
    }
    // Keys that crossed in the clear: the suite is named, but the call is
    // not told as encrypted.
    return {true, dialog->active_call_id, suite != rtp_server::SrtpSuite::kNone && !in_the_clear,
            rtp_server::SrtpSuiteName(suite)};
  }
  return {false, 0, false, ""};
}

namespace {

// A ringback tone is a short loop; 1 MiB is over a minute of it, and is
// held in memory for as long as it is set.
constexpr size_t kMaxRingbackBytes = 1024 * 1024;

// Percent on the bus to a gain factor: the absolute value over 100.
double PercentToFactor(int16_t percent) { return std::abs(static_cast<int>(percent)) / 100.0; }

// A gain factor to percent, truncated toward zero. -32768 is refused before
// it becomes a factor (327.68), which would leave the 16-bit range.
int16_t FactorToPercent(double factor) {
  double percent = std::trunc(factor * 100);
  return static_cast<int16_t>(std::clamp(percent, -32768.0, 32767.0));
}

}  // namespace

RtpServerDbus::RtpServerDbus(rtp_server::RTPServer& server) : rtp_server(&server) {
  // Same output and level as the engine it steers, its own prefix.
  log = server.log;
  log.SetPrefix("[RtpServerDbus-%d] ", 4);
}

namespace {

// The folder the files of a recording template go to: its text up to the
// last '/' before the first placeholder ("." when there is none), so that
// "/rec/{DATE}/{LEG}" is checked at "/rec".
std::string RecordingFolder(const std::string& file_template) {
  const std::string fixed = file_template.substr(0, file_template.find('{'));
  const size_t slash = fixed.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : fixed.substr(0, slash);
}

}  // namespace

bool RtpServerDbus::SetRecording(bool enabled, const std::string& file_template, uint8_t file_format) {
  // Without a template the files would be "_rx.wav" and "_tx.wav" in the
  // daemon's working directory: the dialer is told plainly, not with a bare
  // false. The folder is looked at now, without waiting on whatever the
  // path names, so that the dialer hears of a wrong one. Turning recording
  // off needs neither.
  if (enabled && file_template.empty()) {
    log.Error("SetRecording - no recording template specified");
    throw MethodError("TemplateError", "No recording template specified");
  }
  if (enabled) {
    const std::string folder = RecordingFolder(file_template);
    if (const std::string reason = CheckDialerFolder(folder); !reason.empty()) {
      log.Error("SetRecording - folder refused: ", folder, ": ", reason);
      throw MethodError("FileError", "Recording folder not usable: " + reason);
    }
  }
  // The engine logs the change or the refusal.
  return rtp_server->SetRecording(enabled, file_template, file_format);
}

std::tuple<bool, std::string, uint8_t, std::string, std::string> RtpServerDbus::GetRecording() {
  const auto settings = rtp_server->GetRecording();
  auto [rx, tx] = rtp_server->RecordingFileNames();
  return {settings.enabled, settings.file_template, settings.file_format, std::move(rx), std::move(tx)};
}

// The empty name turns the local ringback off. The file is read here, on
// the bus worker, and kept: the SIP loop starts the tone at a 180 and must
// not open a path of the dialer's (a FIFO there would stop it). A file
// changed later is heard after the next call of this method; a refused
// file leaves the earlier ringback in place.
bool RtpServerDbus::SetRingbackFile(const std::string& name) {
  std::shared_ptr<const std::string> samples;
  if (!name.empty()) {
    std::string reason;
    auto bytes = ReadDialerFile(name, kMaxRingbackBytes, &reason);
    if (!bytes) {
      log.Error("SetRingbackFile - file refused: ", name, ": ", reason);
      throw MethodError("FileError", "Ringback file not usable: " + reason);
    }
    samples = std::make_shared<const std::string>(std::move(*bytes));
  }
  rtp_server->SetRingback(name, std::move(samples));
  log.Info("SetRingbackFile - file name: ", name);
  return true;
}

bool RtpServerDbus::Setup(const std::string& bind_address, uint16_t bind_port,
                          const std::string& local_address, uint32_t playback_size, uint32_t record_size) {
  log.Info("Setup - bind: ", bind_address, ":", bind_port, ", local: ", local_address,
           ", audio buffers in: ", playback_size, ", out: ", record_size);
  // The engine refuses queue sizes no phone needs, with its own ERROR line.
  return rtp_server->Setup(bind_address, bind_port, local_address, playback_size, record_size);
}

bool RtpServerDbus::StartPlayback() {
  rtp_server->StartPlaybackStream();
  return true;
}

bool RtpServerDbus::StopPlayback() {
  rtp_server->StopPlaybackStream();
  return true;
}

namespace {

std::vector<AudioService> ToServices(const std::vector<rtp_server::SoundDevice>& devices) {
  std::vector<AudioService> services;
  services.reserve(devices.size());
  for (const auto& device : devices) services.emplace_back(device.index, device.name, device.description);
  return services;
}

}  // namespace

std::vector<AudioCard> RtpServerDbus::GetAudioCards() {
  std::vector<AudioCard> cards;
  for (const auto& card : rtp_server->GetAudioCards()) {
    std::vector<AudioProfile> profiles;
    for (const auto& profile : card.profiles) {
      profiles.emplace_back(profile.name, profile.description, profile.sinks, profile.sources);
    }
    cards.emplace_back(card.index, card.name, card.driver, card.active_profile, std::move(profiles));
  }
  return cards;
}

std::vector<AudioService> RtpServerDbus::GetAudioSources() {
  return ToServices(rtp_server->GetAudioSources());
}

std::vector<AudioService> RtpServerDbus::GetAudioSinks() { return ToServices(rtp_server->GetAudioSinks()); }

std::tuple<bool, std::string, std::string> RtpServerDbus::SetAudioSource(const std::string& source) {
  const bool success = rtp_server->SetAudioSource(source);
  auto [name, port] = rtp_server->GetSourcePort(source);
  return {success, name, port};
}

std::tuple<bool, std::string, std::string> RtpServerDbus::SetAudioSink(const std::string& sink) {
  const bool success = rtp_server->SetAudioSink(sink);
  auto [name, port] = rtp_server->GetSinkPort(sink);
  return {success, name, port};
}

std::tuple<std::string, std::string> RtpServerDbus::GetSourcePort(const std::string& source) {
  return rtp_server->GetSourcePort(source);
}

std::tuple<bool, std::string, std::string> RtpServerDbus::SetSourcePort(const std::string& source,
                                                                        const std::string& port) {
  const bool success = rtp_server->SetSourcePort(source, port);
  auto [name, active] = rtp_server->GetSourcePort(source);
  return {success, name, active};
}

std::tuple<std::string, std::string> RtpServerDbus::GetSinkPort(const std::string& sink) {
  return rtp_server->GetSinkPort(sink);
}

std::tuple<bool, std::string, std::string> RtpServerDbus::SetSinkPort(const std::string& sink,
                                                                      const std::string& port) {
  const bool success = rtp_server->SetSinkPort(sink, port);
  auto [name, active] = rtp_server->GetSinkPort(sink);
  return {success, name, active};
}

std::tuple<std::string, std::string> RtpServerDbus::GetAudioProfile(const std::string& card) {
  return rtp_server->GetAudioProfileActive(card);
}

std::tuple<bool, std::string, std::string> RtpServerDbus::SetAudioProfile(const std::string& card,
                                                                          const std::string& profile) {
  const bool success = rtp_server->SetAudioProfile(card, profile);
  auto [name, active] = rtp_server->GetAudioProfileActive(card);
  return {success, name, active};
}

bool RtpServerDbus::MutePlayback() {
  rtp_server->PlaybackMuted = true;
  return true;
}

bool RtpServerDbus::UnmutePlayback() {
  rtp_server->PlaybackMuted = false;
  return true;
}

bool RtpServerDbus::MuteRecord() {
  rtp_server->RecordMuted = true;
  return true;
}

bool RtpServerDbus::UnmuteRecord() {
  rtp_server->RecordMuted = false;
  return true;
}

int16_t RtpServerDbus::GetPlaybackVolume() { return FactorToPercent(rtp_server->PlaybackVolume); }

namespace {

// -32768 % has no positive counterpart: stored, it would read back as 32767.
void CheckVolume(const xlog::Xlog& log, const char* method, int16_t percent) {
  if (percent != std::numeric_limits<int16_t>::min()) return;
  log.Error(method, " - volume refused: ", percent, " (its magnitude does not fit the reply)");
  throw MethodError("ValueError", "Value out of range");
}

// The sound buffer's length: a number of seconds, 0 for the sound server's
// choice, at most the 10 s the streams take. NaN would pass every ordered
// comparison the streams make and end up as some buffer nobody asked for.
void CheckLatency(const xlog::Xlog& log, const char* method, double seconds) {
  if (std::isfinite(seconds) && seconds >= 0 && seconds <= 10) return;
  log.Error(method, " - latency refused: ", seconds, " (not 0 to 10 seconds)");
  throw MethodError("ValueError", "Value out of range");
}

}  // namespace

bool RtpServerDbus::SetPlaybackVolume(int16_t percent) {
  CheckVolume(log, "SetPlaybackVolume", percent);
  const double factor = PercentToFactor(percent);
  rtp_server->PlaybackVolume = factor;
  log.Info("SetPlaybackVolume - value: ", factor);
  return true;
}

int16_t RtpServerDbus::GetRecordVolume() { return FactorToPercent(rtp_server->RecordVolume); }

bool RtpServerDbus::SetRecordVolume(int16_t percent) {
  CheckVolume(log, "SetRecordVolume", percent);
  const double factor = PercentToFactor(percent);
  rtp_server->RecordVolume = factor;
  log.Info("SetRecordVolume - value: ", factor);
  return true;
}

bool RtpServerDbus::SetPlaybackLatency(double seconds) {
  CheckLatency(log, "SetPlaybackLatency", seconds);
  rtp_server->PlaybackLatency = seconds;
  log.Info("SetPlaybackLatency - value: ", seconds);
  return true;
}

bool RtpServerDbus::SetRecordLatency(double seconds) {
  CheckLatency(log, "SetRecordLatency", seconds);
  rtp_server->RecordLatency = seconds;
  log.Info("SetRecordLatency - value: ", seconds);
  return true;
}

bool RtpServerDbus::SendDtmf(uint8_t event, bool end, uint16_t duration) {
  return rtp_server->SendDtmf(event, end, duration);
}

bool RtpServerDbus::SetCodecs(const std::vector<uint8_t>& codecs) {
  rtp_server->SetCodecs(codecs);
  log.Info("SetCodecs - codecs: ", codecs);
  return true;
}

BusService::BusService() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BusService::~BusService() {
  Close();
  if (wake_fd >= 0) ::close(wake_fd);
}

void BusService::StartLoop(const xlog::Xlog& log, std::function<void()> lost) {
  loop = std::thread([this, &log, lost = std::move(lost)] {
    try {
      RunLoop(log);
    } catch (const sdbus::Error& error) {
      log.Error("DbusOpen - bus connection lost: ", error.getMessage());
    }
    // Only Close asks the loop to stop; any other end is a bus that is gone.
    if (!stop_loop && lost) lost();
  });
}

void BusService::Wake() {
  uint64_t one = 1;
  if (wake_fd >= 0) (void)!::write(wake_fd, &one, sizeof one);
}

void BusService::Post(std::function<void()> task) {
  {
    std::lock_guard lock(posted_mutex);
    posted.push_back(std::move(task));
  }
  Wake();
}

void BusService::RunLoop(const xlog::Xlog& log) {
  while (!stop_loop) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(posted_mutex);
      tasks.swap(posted);
    }
    for (auto& task : tasks) task();
    while (connection->processPendingRequest()) {
      if (stop_loop) return;
    }
    auto poll_data = connection->getEventLoopPollData();
    int timeout_ms = -1;
    if (poll_data.timeout_usec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t now_usec =
          static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
      uint64_t wait_usec = poll_data.timeout_usec > now_usec ? poll_data.timeout_usec - now_usec : 0;
      timeout_ms = static_cast<int>(std::min<uint64_t>((wait_usec + 999) / 1000, INT32_MAX));
    }
    pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {wake_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0 && errno != EINTR) {
      log.Error("DbusOpen - bus wait failed: ", std::error_code(errno, std::generic_category()));
      return;
    }
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count;
      (void)!::read(wake_fd, &count, sizeof count);
    }
  }
}

void BusService::Close() {
  if (closed.exchange(true)) return;
  // Calls already queued are finished (their replies still go out); new ones
  // are refused. Then the event loop stops, so no callback outlives the objects.
  pool.Stop();
  if (loop.joinable()) {
    stop_loop = true;
    Wake();
    loop.join();
  }
  // Whatever the loop had not flushed yet (the last replies) goes out now.
  if (connection) {
    try {
      connection->getEventLoopPollData();
      while (connection->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
    }
  }
}

bool SIPServer::DbusOpen() {
  auto service = std::make_shared<BusService>();
  try {
    service->connection = sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& error) {
    log.Error("DbusOpen - could not open session bus: ", error.getMessage());
    return false;
  }
  {
    std::lock_guard lock(bus_mutex);
    session_bus = service;
  }
  try {
    service->object = sdbus::createObject(*service->connection, kObjectPath);
    service->sip_dbus = std::make_unique<SipServerDbus>(*this);
    service->rtp_dbus = std::make_unique<RtpServerDbus>(*RTPServer);
    // The generated adaptors register what the interface file declares;
    // introspection is built from that.
    service->sip_adaptor = std::make_unique<SipAdaptor>(*service->sip_dbus, *service);
    service->rtp_adaptor = std::make_unique<RtpAdaptor>(*service->rtp_dbus, *service);
    service->object->finishRegistration();
    service->ui_proxy = sdbus::createProxy(*service->connection, kUiBusName, kObjectPath);
  } catch (const sdbus::Error& error) {
    log.Error("DbusOpen - could not export objects: ", error.getMessage());
    return false;
  }
  try {
    service->connection->requestName(kBusName);
  } catch (const sdbus::Error& error) {
    if (error.getName() == kNameTaken) {
      log.Error("DbusOpen - dbus name already taken");
    } else {
      log.Error("DbusOpen - could not register dbus name: ", error.getMessage());
    }
    return false;
  }
  // Without the bus nobody can reach the daemon, yet it would stay
  // registered and keep its SIP port, so that a daemon started on a new bus
  // could not bind it: a lost bus ends the process as SIGTERM does.
  service->StartLoop(log, [this] {
    bus_lost = true;
    log.Error("DbusOpen - no session bus any more, shutting down");
    SendTerm();
  });
  return true;
}

bool SIPServer::BusOpen() const {
  std::lock_guard lock(bus_mutex);
  return session_bus && !session_bus->closed;
}

void SIPServer::DbusClose() {
  std::shared_ptr<BusService> service;
  {
    std::lock_guard lock(bus_mutex);
    service = session_bus;
  }
  if (!service || service->closed) return;
  log.Debug("DbusClose - closing dbus interface");
  service->Close();
}

bool SIPServer::EmitSignal(std::string_view name, const std::function<void(sdbus::Signal&)>& fill) {
  std::shared_ptr<BusService> service;
  {
    std::lock_guard lock(bus_mutex);
    service = session_bus;
  }
  if (!service || !service->object) {
    log.Error("DbusEmit - bus closed");
    return false;
  }
  if (service->closed) {
    // On shutdown the bus is closed first; the last registration exchanges
    // still report, to nobody.
    if (shutting_down) {
      log.Debug("DbusEmit - not sent, shutting down: ", name);
    } else {
      log.Error("DbusEmit - signal error: ", "connection closed");
    }
    return false;
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    log.Error("DbusEmit - signal error: ", "invalid signal name: ", name);
    return false;
  }
  try {
    auto signal =
        service->object->createSignal(std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)));
    fill(signal);
    service->object->emitSignal(signal);
    service->Wake();
  } catch (const sdbus::Error& error) {
    log.Error("DbusEmit - signal error: ", error.getMessage());
    return false;
  }
  return true;
}

void SIPServer::SendTerm() {
  pid_t pid = MainPid;
  // kill() with 0 or a negative number would signal a whole process group.
  if (pid <= 0) {
    log.Error("SendTerm - signal error: ", "no process id");
    return;
  }
  if (::kill(pid, SIGTERM) != 0) {
    std::error_code error(errno, std::generic_category());
    if (error.value() == ESRCH) log.Error("SendTerm - signal error: ", error);
    log.Debug("SendTerm -result: ", error);
    return;
  }
  log.Debug("SendTerm -result: ", nullptr);
}

void SIPServer::ActivateUI() {
  if (ui_activation_busy.exchange(true)) return;
  std::shared_ptr<BusService> service;
  {
    std::lock_guard lock(bus_mutex);
    service = session_bus;
  }
  if (!service || !service->ui_proxy || service->closed) {
    log.Error("ActivateUI - no session bus");
    ui_activation_busy = false;
    return;
  }
  // Asynchronous: the reply (or its time-out) arrives on the bus loop. A
  // synchronous call would hold the connection's lock for as long as the
  // dialer takes, and every signal, reply and received SIP message behind
  // it would wait too. The call is made on the loop thread as well, so the
  // bus library's record of it is only ever touched there.
  const auto timeout = ui_activation_timeout;
  BusService* loop = service.get();
  service->Post([this, loop, timeout] {
    try {
      loop->ui_proxy->callMethodAsync("activateWindow")
          .onInterface(kUiBusName)
          .withTimeout(timeout)
          .uponReplyInvoke([this](const sdbus::Error* error) {
            if (error) log.Error("ActivateUI - call error: ", error->getName(), ": ", error->getMessage());
            ui_activation_busy = false;
          });
    } catch (const sdbus::Error& error) {
      log.Error("ActivateUI - call error: ", error.getName(), ": ", error.getMessage());
      ui_activation_busy = false;
    }
  });
}

void SIPServer::SendSignalReady() { DbusEmit(std::string(kSipInterface) + ".ready"); }

void SIPServer::SendSignalNetworkReady() { DbusEmit(std::string(kSipInterface) + ".network_ready"); }

void SIPServer::SendSignalExit() {
  log.Debug("SendSignalExit - sending exit signal");
  DbusEmit(std::string(kSipInterface) + ".exiting");
}

void SIPServer::SendSignalRegisterStatus(uint8_t account_index, Status status) {
  DbusEmit(std::string(kSipInterface) + ".register_status", account_index, static_cast<uint8_t>(status));
}

void SIPServer::SendSignalCallStatus(uint8_t account_index, Status status, bool outbound,
                                     uint64_t call_index) {
  DbusEmit(std::string(kSipInterface) + ".call_status", account_index, static_cast<uint8_t>(status), outbound,
           call_index);
}

void SIPServer::SendSignalCallEncryption(uint8_t account_index, uint64_t call_index, bool encrypted,
                                         const std::string& suite) {
  DbusEmit(std::string(kSipInterface) + ".call_encryption", account_index, call_index, encrypted, suite);
}

void SIPServer::SendSignalSipResponse(uint8_t account_index, uint64_t call_index, const std::string& call_id,
                                      uint8_t q850_code, uint16_t sip_code, const std::string& sip_message) {
  DbusEmit(std::string(kSipInterface) + ".sip_response", account_index, call_index, call_id, q850_code,
           sip_code, sip_message);
}

void SIPServer::SendSignalCallEvent(uint8_t account_index, const std::string& event_type,
                                    const std::string& from_peer, const std::string& from_display_name,
                                    const std::string& to_peer, const std::string& to_display_name,
                                    bool outbound, uint64_t call_index) {
  DbusEmit(std::string(kSipInterface) + ".call_event", account_index, event_type, from_peer,
           from_display_name, to_peer, to_display_name, outbound, call_index);
}

void SIPServer::SendCallEvent(const SIPDialog& dialog, const std::string& event_type) {
  // Set when the dialog was created and never changed: read without a lock.
  SendSignalCallEvent(dialog.AccountIndex(), event_type, dialog.FromPeer, dialog.FromPeerDisplayName,
                      dialog.ToPeer, dialog.ToPeerDisplayName, dialog.Outbound, dialog.active_call_id);
}

void SIPServer::SendCallEvent(const SIPDialog& dialog, const std::string& event_type,
                              const SIPPacket& packet) {
  if (dialog.Call) {
    SendCallEvent(dialog, event_type);
    return;
  }
  SendSignalCallEvent(dialog.AccountIndex(), event_type, packet.FromPeer, packet.FromPeerDisplayName,
                      packet.ToPeer, packet.ToPeerDisplayName, true, dialog.active_call_id);
}

void SIPServer::SendSignalDtmfReceived(uint64_t call_index, const std::string& digit) {
  DbusEmit(std::string(kSipInterface) + ".dtmf_received", call_index, digit);
}

void SIPServer::SendSignalVMWaiting(uint8_t account_index, const std::string& account,
                                    const std::string& address, bool waiting, uint32_t vm_new,
                                    uint32_t vm_old, uint32_t vm_urgent_new, uint32_t vm_urgent_old) {
  DbusEmit(std::string(kSipInterface) + ".vm_waiting", account_index, account, address, waiting, vm_new,
           vm_old, vm_urgent_new, vm_urgent_old);
}

void SIPServer::SendSignalRemoteKeepalive(uint8_t account_index, const std::string& to_peer,
                                          const std::string& to_peer_address, int64_t last_received,
                                          int64_t interval_calculated) {
  DbusEmit(std::string(kSipInterface) + ".keepalive", account_index, true, to_peer, to_peer_address,
           last_received, interval_calculated);
}

void SIPServer::SendSignalAudioFrame(uint16_t value, bool flag) {
  DbusEmit(std::string(kRtpInterface) + ".audio_frame_stat", value, flag);
}

void SIPServer::SendSignalRecordingSaved(const std::string& call_id, const std::string& file_name,
                                         uint64_t bytes) {
  DbusEmit(std::string(kRtpInterface) + ".recording_saved", call_id, file_name, bytes);
}

}  // namespace k2v::sip_server
