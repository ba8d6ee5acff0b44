#include "sip_server/bus_adaptor.h"

namespace k2v::sip_server {

// Shared by the Error methods of both adaptors, so it is given the service and captures no this.
// The work has no normal return: it ends in one of two throws, and the exception becomes the
// caller's reply. The empty Result<> fits that, as there is no value to send back.
void ServeError(BusService& service, sdbus::Result<>&& result, std::string name, std::string message) {
  Serve(service, std::move(result), [name = std::move(name), message = std::move(message)] {
    // An invalid error name would make the bus drop our whole connection.
    if (!IsValidErrorName(name)) {
      // The refused name appears in the text alone, not as the error's name. If "oops" is refused,
      // the caller gets InvalidArgs with the text "invalid error name: oops", and the message it
      // sent is dropped.
      throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs", "invalid error name: " + name);
    }
    // Reached only with a name that passed the check. The lambda is not mutable, so both strings
    // are const here and the exception takes copies.
    throw sdbus::Error(name, message);
  });
}

void SipAdaptor::Error(sdbus::Result<>&& result, std::string name, std::string message) {
  ServeError(service, std::move(result), std::move(name), std::move(message));
}

void RtpAdaptor::Error(sdbus::Result<>&& result, std::string name, std::string message) {
  ServeError(service, std::move(result), std::move(name), std::move(message));
}

void SipAdaptor::Answer(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.Answer(); });
}

// destination is moved into the lambda and is const there, so a handler that wants to change it
// needs its own copy. index may be any value from 0 to 255.
void SipAdaptor::Dial(sdbus::Result<bool>&& result, uint8_t index, std::string destination) {
  Serve(service, std::move(result),
        [this, index, destination = std::move(destination)] { return handler.Dial(index, destination); });
}

void SipAdaptor::Exit(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.Exit(); });
}

// The list of reply values is an alias in the handler's class. It still has to match what the
// generated base declares, or the override no longer compiles.
void SipAdaptor::GetActiveCall(SipServerDbus::ActiveCall&& result) {
  Serve(service, std::move(result), [this] { return handler.GetActiveCall(); });
}

void SipAdaptor::GetAutoAnswerMode(sdbus::Result<uint8_t>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetAutoAnswerMode(); });
}

void SipAdaptor::Hangup(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.Hangup(); });
}

void SipAdaptor::Hold(sdbus::Result<bool>&& result, bool on) {
  Serve(service, std::move(result), [this, on] { return handler.Hold(on); });
}

void SipAdaptor::Ping(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.Ping(); });
}

void SipAdaptor::Register(sdbus::Result<bool>&& result, uint8_t index) {
  Serve(service, std::move(result), [this, index] { return handler.Register(index); });
}

// Reply values are positional on the bus: bool, uint64_t, bool, string. Two of them are bools, so
// swapping those in the handler would still compile and show only at the client.
void SipAdaptor::GetCallEncryption(sdbus::Result<bool, uint64_t, bool, std::string>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetCallEncryption(); });
}

void SipAdaptor::SetAccountMediaEncryption(sdbus::Result<bool>&& result, uint8_t index, std::string mode) {
  Serve(service, std::move(result),
        [this, index, mode = std::move(mode)] { return handler.SetAccountMediaEncryption(index, mode); });
}

void SipAdaptor::SetAutoAnswerMode(sdbus::Result<bool>&& result, uint8_t mode) {
  Serve(service, std::move(result), [this, mode] { return handler.SetAutoAnswerMode(mode); });
}

// transport and ca_file are neighbours of the same type, so the compiler cannot catch a swap. An
// empty ca_file is passed on as it is.
void SipAdaptor::SetAccountTransport(sdbus::Result<bool>&& result, uint8_t index, std::string transport,
                                     std::string ca_file) {
  Serve(service, std::move(result),
        [this, index, transport = std::move(transport), ca_file = std::move(ca_file)] {
          return handler.SetAccountTransport(index, transport, ca_file);
        });
}

void SipAdaptor::SetRingTimeout(sdbus::Result<bool>&& result, uint32_t seconds) {
  Serve(service, std::move(result), [this, seconds] { return handler.SetRingTimeout(seconds); });
}

void SipAdaptor::SetCrashLog(sdbus::Result<bool>&& result, std::string path) {
  Serve(service, std::move(result), [this, path = std::move(path)] { return handler.SetCrashLog(path); });
}

// The [=, this] capture takes just the names the body uses: the three address strings are copied
// rather than moved, and result stays out. Naming result in the body would capture a copy of the
// reply object that is being handed to Serve.
void SipAdaptor::StartServer(sdbus::Result<bool>&& result, std::string bind_address, uint16_t bind_port,
                             std::string local_address, std::string external_address, uint16_t external_port,
                             bool use_rport) {
  Serve(service, std::move(result), [=, this] {
    return handler.StartServer(bind_address, bind_port, local_address, external_address, external_port,
                               use_rport);
  });
}

// Five strings follow one another, so a swapped pair in the handler call would compile; keep them
// in the declared order. register_interval is signed, so zero and negative values reach the
// handler too.
void SipAdaptor::UpdateSipAccount(sdbus::Result<bool>&& result, uint8_t index, std::string name,
                                  std::string auth_name, std::string password, std::string domain,
                                  std::string server_address, uint16_t server_port,
                                  int64_t register_interval) {
  Serve(service, std::move(result), [=, this] {
    return handler.UpdateSipAccount(index, name, auth_name, password, domain, server_address, server_port,
                                    register_interval);
  });
}

void RtpAdaptor::GetAudioCards(sdbus::Result<std::vector<AudioCard>>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetAudioCards(); });
}

// Pair is a private alias of RtpAdaptor and needs no qualifier here, because parameter types after
// RtpAdaptor:: are looked up in the class.
void RtpAdaptor::GetAudioProfile(Pair&& result, std::string card) {
  Serve(service, std::move(result), [this, card = std::move(card)] { return handler.GetAudioProfile(card); });
}

void RtpAdaptor::GetAudioSinks(sdbus::Result<std::vector<AudioService>>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetAudioSinks(); });
}

void RtpAdaptor::GetAudioSources(sdbus::Result<std::vector<AudioService>>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetAudioSources(); });
}

void RtpAdaptor::GetPlaybackVolume(sdbus::Result<int16_t>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetPlaybackVolume(); });
}

void RtpAdaptor::GetRecordVolume(sdbus::Result<int16_t>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetRecordVolume(); });
}

// The first three reply types line up with the arguments of SetRecording: bool, string, uint8_t.
// Two more strings follow, and their order is again fixed only by position.
void RtpAdaptor::GetRecording(sdbus::Result<bool, std::string, uint8_t, std::string, std::string>&& result) {
  Serve(service, std::move(result), [this] { return handler.GetRecording(); });
}

void RtpAdaptor::GetSinkPort(Pair&& result, std::string name) {
  Serve(service, std::move(result), [this, name = std::move(name)] { return handler.GetSinkPort(name); });
}

void RtpAdaptor::GetSourcePort(Pair&& result, std::string name) {
  Serve(service, std::move(result), [this, name = std::move(name)] { return handler.GetSourcePort(name); });
}

void RtpAdaptor::MutePlayback(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.MutePlayback(); });
}

void RtpAdaptor::MuteRecord(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.MuteRecord(); });
}

// One bus call passes on one event with its end flag. No state is kept here between a call with
// end false and a later one with end true.
void RtpAdaptor::SendDtmf(sdbus::Result<bool>&& result, uint8_t event, bool end, uint16_t duration) {
  Serve(service, std::move(result),
        [this, event, end, duration] { return handler.SendDtmf(event, end, duration); });
}

// A Selection reply carries two strings besides the bool, where setters such as SetCodecs answer
// with the bool alone.
void RtpAdaptor::SetAudioProfile(Selection&& result, std::string card, std::string profile) {
  Serve(service, std::move(result), [this, card = std::move(card), profile = std::move(profile)] {
    return handler.SetAudioProfile(card, profile);
  });
}

void RtpAdaptor::SetAudioSink(Selection&& result, std::string name) {
  Serve(service, std::move(result), [this, name = std::move(name)] { return handler.SetAudioSink(name); });
}

void RtpAdaptor::SetAudioSource(Selection&& result, std::string name) {
  Serve(service, std::move(result), [this, name = std::move(name)] { return handler.SetAudioSource(name); });
}

// The list goes on in the order received, duplicates included, and an empty list is not turned
// away here.
void RtpAdaptor::SetCodecs(sdbus::Result<bool>&& result, std::vector<uint8_t> codecs) {
  Serve(service, std::move(result), [this, codecs = std::move(codecs)] { return handler.SetCodecs(codecs); });
}

// A bus double can be zero, negative or not a number, and it is passed on unchanged.
void RtpAdaptor::SetPlaybackLatency(sdbus::Result<bool>&& result, double latency) {
  Serve(service, std::move(result), [this, latency] { return handler.SetPlaybackLatency(latency); });
}

// volume is signed, so the handler can see anything from -32768 to 32767.
void RtpAdaptor::SetPlaybackVolume(sdbus::Result<bool>&& result, int16_t volume) {
  Serve(service, std::move(result), [this, volume] { return handler.SetPlaybackVolume(volume); });
}

void RtpAdaptor::SetRecordLatency(sdbus::Result<bool>&& result, double latency) {
  Serve(service, std::move(result), [this, latency] { return handler.SetRecordLatency(latency); });
}

void RtpAdaptor::SetRecordVolume(sdbus::Result<bool>&& result, int16_t volume) {
  Serve(service, std::move(result), [this, volume] { return handler.SetRecordVolume(volume); });
}

// A bus method has no optional arguments, so file_template and file_format arrive and are passed
// on even when enabled is false.
void RtpAdaptor::SetRecording(sdbus::Result<bool>&& result, bool enabled, std::string file_template,
                              uint8_t file_format) {
  Serve(service, std::move(result), [this, enabled, file_template = std::move(file_template), file_format] {
    return handler.SetRecording(enabled, file_template, file_format);
  });
}

void RtpAdaptor::SetRingbackFile(sdbus::Result<bool>&& result, std::string file_name) {
  Serve(service, std::move(result),
        [this, file_name = std::move(file_name)] { return handler.SetRingbackFile(file_name); });
}

void RtpAdaptor::SetSinkPort(Selection&& result, std::string name, std::string port) {
  Serve(service, std::move(result),
        [this, name = std::move(name), port = std::move(port)] { return handler.SetSinkPort(name, port); });
}

void RtpAdaptor::SetSourcePort(Selection&& result, std::string name, std::string port) {
  Serve(service, std::move(result),
        [this, name = std::move(name), port = std::move(port)] { return handler.SetSourcePort(name, port); });
}

// playback_size and record_size have the same type and sit side by side, so their order must be
// kept by hand.
void RtpAdaptor::Setup(sdbus::Result<bool>&& result, std::string bind_address, uint16_t bind_port,
                       std::string local_address, uint32_t playback_size, uint32_t record_size) {
  Serve(service, std::move(result), [=, this] {
    return handler.Setup(bind_address, bind_port, local_address, playback_size, record_size);
  });
}

void RtpAdaptor::StartPlayback(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.StartPlayback(); });
}

void RtpAdaptor::StopPlayback(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.StopPlayback(); });
}

void RtpAdaptor::UnmutePlayback(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.UnmutePlayback(); });
}

void RtpAdaptor::UnmuteRecord(sdbus::Result<bool>&& result) {
  Serve(service, std::move(result), [this] { return handler.UnmuteRecord(); });
}

}  // namespace k2v::sip_server
