// The bus objects as data/com.velmora.k2v.xml declares them: adaptors
// generated from that file at build time register every method and signal,
// and these classes hand each call to the worker pool, where the handlers
// of SipServerDbus and RtpServerDbus answer it. The file is the contract;
// nothing here names a member or a type of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "k2v_adaptor.h"  // generated
#include "sip_server/dbus_handler.h"

namespace k2v::sip_server {

// `Error(name, message)` on either interface: replies with that error.
void ServeError(BusService& service, sdbus::Result<>&& result, std::string name, std::string message);

class SipAdaptor final : public ::com::velmora::k2v::sip_server_adaptor {
 public:
  // The base is built before the members, from the object that service.object points to, so that
  // object must exist by now. In this list service means the parameter, which hides the member of
  // the same name; the member is not bound yet when the base is built.
  SipAdaptor(SipServerDbus& handler, BusService& service)
      : sip_server_adaptor(*service.object), handler(handler), service(service) {}

 private:
  void Answer(sdbus::Result<bool>&& result) override;
  void Dial(sdbus::Result<bool>&& result, uint8_t index, std::string destination) override;
  void Error(sdbus::Result<>&& result, std::string name, std::string message) override;
  void Exit(sdbus::Result<bool>&& result) override;
  void GetActiveCall(SipServerDbus::ActiveCall&& result) override;
  void GetAutoAnswerMode(sdbus::Result<uint8_t>&& result) override;
  void GetCallEncryption(sdbus::Result<bool, uint64_t, bool, std::string>&& result) override;
  void Hangup(sdbus::Result<bool>&& result) override;
  void Hold(sdbus::Result<bool>&& result, bool on) override;
  void Ping(sdbus::Result<bool>&& result) override;
  void Register(sdbus::Result<bool>&& result, uint8_t index) override;
  void SetAccountMediaEncryption(sdbus::Result<bool>&& result, uint8_t index, std::string mode) override;
  void SetAutoAnswerMode(sdbus::Result<bool>&& result, uint8_t mode) override;
  void SetAccountTransport(sdbus::Result<bool>&& result, uint8_t index, std::string transport,
                           std::string ca_file) override;
  void SetCrashLog(sdbus::Result<bool>&& result, std::string path) override;
  void SetRingTimeout(sdbus::Result<bool>&& result, uint32_t seconds) override;
  void StartServer(sdbus::Result<bool>&& result, std::string bind_address, uint16_t bind_port,
                   std::string local_address, std::string external_address, uint16_t external_port,
                   bool use_rport) override;
  void UpdateSipAccount(sdbus::Result<bool>&& result, uint8_t index, std::string name, std::string auth_name,
                        std::string password, std::string domain, std::string server_address,
                        uint16_t server_port, int64_t register_interval) override;

  // Neither reference is owned. Both targets must outlive the adaptor and any work it has handed
  // over, because that work reaches the handler through this.
  SipServerDbus& handler;
  BusService& service;
};

// The same scheme for the audio interface, with RtpServerDbus answering. Its two private aliases
// name reply shapes that several methods share: Selection is a bool and two strings, Pair is two
// strings. They are only shorthand, so changing one changes the signature of each method that uses
// it, and the generated base must agree.
class RtpAdaptor final : public ::com::velmora::k2v::rtp_server_adaptor {
 public:
  // Registers on the object of the service it is given, so an adaptor of each kind built with the
  // same service puts both interfaces on one bus object.
  RtpAdaptor(RtpServerDbus& handler, BusService& service)
      : rtp_server_adaptor(*service.object), handler(handler), service(service) {}

 private:
  using Selection = sdbus::Result<bool, std::string, std::string>;
  using Pair = sdbus::Result<std::string, std::string>;

  void Error(sdbus::Result<>&& result, std::string name, std::string message) override;
  void GetAudioCards(sdbus::Result<std::vector<AudioCard>>&& result) override;
  void GetAudioProfile(Pair&& result, std::string card) override;
  void GetAudioSinks(sdbus::Result<std::vector<AudioService>>&& result) override;
  void GetAudioSources(sdbus::Result<std::vector<AudioService>>&& result) override;
  void GetPlaybackVolume(sdbus::Result<int16_t>&& result) override;
  void GetRecordVolume(sdbus::Result<int16_t>&& result) override;
  // The widest reply of this class, five values in fixed order. Three of them are strings, so the
  // types alone do not tell those apart.
  void GetRecording(sdbus::Result<bool, std::string, uint8_t, std::string, std::string>&& result) override;
  void GetSinkPort(Pair&& result, std::string name) override;
  void GetSourcePort(Pair&& result, std::string name) override;
  void MutePlayback(sdbus::Result<bool>&& result) override;
  void MuteRecord(sdbus::Result<bool>&& result) override;
  void SendDtmf(sdbus::Result<bool>&& result, uint8_t event, bool end, uint16_t duration) override;
  void SetAudioProfile(Selection&& result, std::string card, std::string profile) override;
  void SetAudioSink(Selection&& result, std::string name) override;
  void SetAudioSource(Selection&& result, std::string name) override;
  void SetCodecs(sdbus::Result<bool>&& result, std::vector<uint8_t> codecs) override;
  void SetPlaybackLatency(sdbus::Result<bool>&& result, double latency) override;
  void SetPlaybackVolume(sdbus::Result<bool>&& result, int16_t volume) override;
  void SetRecordLatency(sdbus::Result<bool>&& result, double latency) override;
  void SetRecordVolume(sdbus::Result<bool>&& result, int16_t volume) override;
  void SetRecording(sdbus::Result<bool>&& result, bool enabled, std::string file_template,
                    uint8_t file_format) override;
  void SetRingbackFile(sdbus::Result<bool>&& result, std::string file_name) override;
  // Answers with a Selection, while the matching GetSinkPort answers with a Pair; the bool is the
  // only difference between the two shapes.
  void SetSinkPort(Selection&& result, std::string name, std::string port) override;
  void SetSourcePort(Selection&& result, std::string name, std::string port) override;
  void Setup(sdbus::Result<bool>&& result, std::string bind_address, uint16_t bind_port,
             std::string local_address, uint32_t playback_size, uint32_t record_size) override;
  void StartPlayback(sdbus::Result<bool>&& result) override;
  void StopPlayback(sdbus::Result<bool>&& result) override;
  void UnmutePlayback(sdbus::Result<bool>&& result) override;
  void UnmuteRecord(sdbus::Result<bool>&& result) override;

  // Bound once at construction and never reseated, so a different handler needs a new adaptor.
  RtpServerDbus& handler;
  BusService& service;
};

}  // namespace k2v::sip_server
