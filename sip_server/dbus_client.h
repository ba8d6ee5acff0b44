// PulseAudio's own D-Bus interface, used once during start-up: find the
// address of PulseAudio's private D-Bus server on the session bus, connect to
// it as a peer and read the stored volume of a stream-restore entry.
//
// The value only goes to the log; every failure is logged and ignored by the
// caller. Threads: the main thread only. Every blocking wait is bounded by
// kPulseBusTimeout, so a hung session bus or PulseAudio delays the start-up
// by seconds, never indefinitely.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "xlog/xlog.h"

struct sd_bus;
struct sd_bus_message;

namespace k2v::sip_server {

class SIPServer;

// Names published by PulseAudio's D-Bus protocol module.
inline constexpr const char* kPulseLookupName = "org.PulseAudio1";
inline constexpr const char* kPulseLookupPath = "/org/pulseaudio/server_lookup1";
inline constexpr const char* kPulseLookupInterface = "org.PulseAudio.ServerLookup1";
inline constexpr const char* kStreamRestorePath = "/org/pulseaudio/stream_restore1";
inline constexpr const char* kStreamRestoreInterface = "org.PulseAudio.Ext.StreamRestore1";
inline constexpr const char* kRestoreEntryInterface = "org.PulseAudio.Ext.StreamRestore1.RestoreEntry";
// The entry whose volume is read at start-up.
inline constexpr const char* kVoipRestoreEntry = "sink-input-by-media-role:voip";

// Budget of each bus operation (connecting, authenticating and waiting for a
// reply together). sd-bus would otherwise wait 25 s per method call and 90 s
// for authentication; a local PulseAudio answers in milliseconds, even under
// emulation, so a few seconds only ever run out when it hangs.
inline constexpr std::chrono::milliseconds kPulseBusTimeout{3000};

// Closes an sd-bus connection without flushing: a flush first waits for a
// pending authentication to finish, which a hung peer never does. Every call
// made on these connections has had its reply, so nothing unsent is lost.
struct BusCloser {
  void operator()(sd_bus* bus) const;
};
using BusConnection = std::unique_ptr<sd_bus, BusCloser>;

// One complete value read from a D-Bus message, kept with its signature so
// that a log line can show what actually arrived.
struct BusValue {
  // Signature of this one value: "u", "s", "v", "a(uu)", ...
  std::string signature;
  // Basic types: texts (strings, object paths, signatures), unsigned
  // numbers (also booleans and bytes), signed numbers or doubles.
  // Containers hold std::monostate.
  std::variant<std::monostate, std::string, uint64_t, int64_t, double> basic;
  // Arrays, structs and dict entries: their members; a variant: its content.
  std::vector<BusValue> items;

  // Readable form, signature first: `u 7`, `s "text"`, `a(uu) [(0 65536)]`,
  // `v <s "text">`.
  std::string String() const;

  // Reads the value at the message's read position (and moves past it); a
  // negative errno when the message cannot be read.
  static int Read(sd_bus_message* message, BusValue& out);
};

class DBusClient {
 public:
  // Opens (and closes again) a connection to the session bus to learn that it
  // is reachable, then returns a client; nullptr, logged on `server.log`,
  // when the bus cannot be reached.
  static std::unique_ptr<DBusClient> New(SIPServer& server);

  // D-Bus address of PulseAudio's private server; empty on any failure.
  std::string PulseServerAddress();
  // Connects and authenticates to `address` as a peer (no message bus, so no
  // Hello). The connection is kept in `pulse_bus` for the client's lifetime.
  bool PulseConnect(const std::string& address);
  // Stored volume of channel position 0 of stream-restore entry `entry`,
  // as PulseAudio keeps it (65536 is 100 %); 0 on any failure.
  uint32_t PulseGetChannelVolume(const std::string& entry);

  // The text inside a variant; empty (and logged) for anything else.
  std::string GetVariantString(const BusValue& value) const;
  // The content of a variant; nullopt (and logged) for anything else.
  std::optional<BusValue> GetVariantInterface(const BusValue& value) const;

  xlog::Xlog log;
  SIPServer* sip_server = nullptr;  // not owned
  BusConnection pulse_bus;          // empty until PulseConnect succeeds

 private:
  DBusClient() = default;
};

}  // namespace k2v::sip_server
