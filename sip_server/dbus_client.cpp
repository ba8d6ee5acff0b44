/*
 * Talks to PulseAudio over sd-bus: looks up the address of its D-Bus server on the session bus,
 * connects to that address as a peer, then reads one stored volume. PulseServerAddress yields the
 * text that PulseConnect takes, and PulseConnect must have succeeded before PulseGetChannelVolume,
 * because the two share `pulse_bus`. Each of these operations fixes one deadline at its start and
 * hands it down to WaitRunning and CallMethod, so their waits draw on the same budget. Replies are
 * turned into BusValue trees by BusValue::Read, which hold no pointers into the message and can be
 * checked by signature or printed in a log line.
 */
#include "sip_server/dbus_client.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "sip_server/sip_server.h"

namespace k2v::sip_server {

namespace {

using Clock = std::chrono::steady_clock;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// The error of a failed call: the remote D-Bus error, or a local errno in
// D-Bus form (a time-out reads "org.freedesktop.DBus.Error.Timeout: ...").
struct BusError {
  // Not copyable: sd_bus_error_free releases the strings held by `error`, and a copy would release
  // them a second time.
  BusError() = default;
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }

  std::string Text() const {
    // `name` is null as long as no error was set, and `message` is optional, so both are tested
    // before use.
    std::string text = error.name ? error.name : "unknown error";
    if (error.message && *error.message) text.append(": ").append(error.message);
    return text;
  }

  sd_bus_error error = SD_BUS_ERROR_NULL;
};

// Takes an sd-bus result (negative errno) or a plain errno: -ETIMEDOUT and ETIMEDOUT give the same
// code.
std::error_code ErrnoCode(int result) { return {result < 0 ? -result : result, std::generic_category()}; }

// Called once per operation; a second call halfway through would grant the remaining steps a fresh
// budget.
Clock::time_point Deadline() { return Clock::now() + kPulseBusTimeout; }

// Microseconds until `deadline`, at least 1: sd-bus reads 0 as "its default".
uint64_t MicrosecondsLeft(Clock::time_point deadline) {
  // Goes negative once the deadline has passed. With 2.5 s of the 3 s used, 500000 is left; with
  // 3.1 s used, the result is 1, which makes the next wait end almost at once.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint64_t>(left) : 1;
}

// Drives `bus` until it is running: authenticated and, on a message bus,
// registered (Hello answered). Left to itself sd-bus does this inside the
// first call, bounded only by its own 90 s authentication limit; doing it
// here also tells a refused authentication apart from a failed call.
int WaitRunning(sd_bus* bus, Clock::time_point deadline) {
  for (;;) {
    int r = sd_bus_is_ready(bus);
    // Positive means running, 0 still connecting or authenticating, negative a broken connection.
    if (r != 0) return r < 0 ? r : 0;
    r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    // Something was processed, so more may be ready already; waiting now could sleep although the
    // connection has just become usable.
    if (r > 0) continue;
    // Reached only when there is nothing left to process, so progress already received still
    // counts after the deadline.
    if (Clock::now() >= deadline) return -ETIMEDOUT;
    // Returns on traffic as well as on time-out. Both go back to the top, where the state is
    // looked at again before the deadline is.
    r = sd_bus_wait(bus, MicrosecondsLeft(deadline));
    if (r < 0) return r;
  }
}

// Opens a new connection to the session bus (DBUS_SESSION_BUS_ADDRESS, as
// for the service connection) and waits until it is registered.
int OpenSessionBus(BusConnection& bus, Clock::time_point deadline) {
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  // Ownership passes before the result is checked, so the connection is released on every path;
  // after a failed open `raw` is still null and nothing is closed.
  bus.reset(raw);
  if (r < 0) return r;
  return WaitRunning(raw, deadline);
}

// Calls `member` and waits for the reply until `deadline`. The reply, or
// nullptr with `error` set (also for error replies).
template <typename... Args>
Message CallMethod(sd_bus* bus, Clock::time_point deadline, const char* destination, const char* path,
                   const char* interface, const char* member, BusError& error, const char* types,
                   Args... arguments) {
  // `raw` stays usable below because `call` owns the message until the function returns. A failed
  // step leaves its code in `r`, and the steps after it are skipped.
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, destination, path, interface, member);
  Message call(raw);
  // `types` has one letter per argument here: "ss" needs two C strings. They pass through C
  // varargs, so a std::string has to be given as c_str().
  if (r >= 0) r = sd_bus_message_append(raw, types, arguments...);
  sd_bus_message* reply = nullptr;
  if (r >= 0) r = sd_bus_call(bus, raw, MicrosecondsLeft(deadline), &error.error, &reply);
  if (r < 0) {
    // A failure while the message is being built leaves `error` unset; the errno is filled in so
    // that Text() has something to report.
    if (!sd_bus_error_is_set(&error.error)) sd_bus_error_set_errno(&error.error, -r);
    return nullptr;
  }
  return Message(reply);
}

// Properties.Get answers with a single variant, so callers unwrap the result before they look at
// the value itself.
Message GetProperty(sd_bus* bus, Clock::time_point deadline, const char* destination, const char* path,
                    const char* interface, const char* property, BusError& error) {
  return CallMethod(bus, deadline, destination, path, "org.freedesktop.DBus.Properties", "Get", error, "ss",
                    interface, property);
}

// The first value of a reply; nullopt when it carries none.
std::optional<BusValue> FirstValue(sd_bus_message* reply) {
  BusValue value;
  if (BusValue::Read(reply, value) < 0) return std::nullopt;
  return value;
}

// Texts in log lines: quoted, with quotes, backslashes and control
// characters escaped, so that a value can never break its log line.
void AppendQuoted(std::string& out, const std::string& text) {
  out.push_back('"');
  // Unsigned on purpose: as signed chars, the bytes of UTF-8 letters would be negative, count as
  // below 0x20 and be escaped.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      // Room for the backslash, the x, two hex digits and the terminating NUL: a line feed becomes
      // \x0a.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out.append(escape);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

// Declared ahead because AppendItems and AppendContents call each other for nested containers.
void AppendContents(std::string& out, const BusValue& value);

void AppendItems(std::string& out, const BusValue& value, char open, char close) {
  out.push_back(open);
  for (size_t i = 0; i < value.items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendContents(out, value.items[i]);
  }
  out.push_back(close);
}

void AppendContents(std::string& out, const BusValue& value) {
  // The stored signature spells structs and dict entries with their brackets, hence the _BEGIN
  // constants here, unlike the type codes in Read. A value without a signature falls through and,
  // holding std::monostate, prints nothing.
  switch (value.signature.empty() ? '\0' : value.signature[0]) {
    case SD_BUS_TYPE_ARRAY:
      return AppendItems(out, value, '[', ']');
    case SD_BUS_TYPE_STRUCT_BEGIN:
      return AppendItems(out, value, '(', ')');
    case SD_BUS_TYPE_DICT_ENTRY_BEGIN:
      return AppendItems(out, value, '{', '}');
    case SD_BUS_TYPE_VARIANT:
      // A variant's content brings its own signature along.
      out.push_back('<');
      if (!value.items.empty()) out.append(value.items.front().String());
      out.push_back('>');
      return;
    case SD_BUS_TYPE_BOOLEAN:
      // Booleans share uint64_t with the unsigned numbers; only the signature tells them apart, so
      // they are handled before the general number case.
      out.append(std::get<uint64_t>(value.basic) ? "true" : "false");
      return;
  }
  if (auto* text = std::get_if<std::string>(&value.basic)) {
    AppendQuoted(out, *text);
  } else if (auto* number = std::get_if<uint64_t>(&value.basic)) {
    out.append(std::to_string(*number));
  } else if (auto* number = std::get_if<int64_t>(&value.basic)) {
    out.append(std::to_string(*number));
  } else if (auto* number = std::get_if<double>(&value.basic)) {
    char text[64];
    // Writes the shortest text that reads back as the same double, whatever the locale. It adds no
    // NUL, so `result.ptr` marks the end.
    auto result = std::to_chars(text, text + sizeof text, *number);
    out.append(text, result.ptr);
  }
}

// Bytes, booleans and wider unsigned numbers are stored as uint64_t too, so the signature decides.
// For a value filled by Read, "u" also means that std::get<uint64_t> cannot throw.
bool IsUint32(const BusValue& value) { return value.signature == "u"; }

// An array of two-member structs, e.g. a(uu); an empty one counts.
bool IsPairArray(const BusValue& value) {
  // For "a(uu)" the first two characters are 'a' and '('. The types of the members are not checked
  // here; the caller tests them pair by pair.
  if (value.signature.size() < 2 || value.signature[0] != SD_BUS_TYPE_ARRAY ||
      value.signature[1] != SD_BUS_TYPE_STRUCT_BEGIN) {
    return false;
  }
  for (const auto& pair : value.items) {
    if (pair.items.size() != 2) return false;
  }
  return true;
}

}  // namespace

void BusCloser::operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }

std::string BusValue::String() const {
  std::string out = signature;
  out.push_back(' ');
  AppendContents(out, *this);
  return out;
}

// Works recursively: a container is entered, its members are read until its end, then it is left.
// After an error `out` may be half filled and the message may still stand inside a container, so
// neither should be used further.
int BusValue::Read(sd_bus_message* message, BusValue& out) {
  char type = 0;
  const char* contents = nullptr;
  // For containers `contents` is the inner signature: "(uu)" for an a(uu), "uu" for the struct in
  // it.
  int r = sd_bus_message_peek_type(message, &type, &contents);
  if (r <= 0) return r < 0 ? r : -ENXIO;  // 0: nothing left to read
  out = BusValue{};

  switch (type) {
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY:
    case SD_BUS_TYPE_VARIANT: {
      if (type == SD_BUS_TYPE_ARRAY) {
        out.signature = std::string("a") + contents;
      } else if (type == SD_BUS_TYPE_STRUCT) {
        out.signature = std::string("(") + contents + ")";
      } else if (type == SD_BUS_TYPE_DICT_ENTRY) {
        out.signature = std::string("{") + contents + "}";
      } else {
        // The type inside is not recorded here; the single item carries its own signature.
        out.signature = "v";
      }
      r = sd_bus_message_enter_container(message, type, contents);
      if (r < 0) return r;
      for (;;) {
        // The 0 asks about the current container only, not the whole message. An empty array is at
        // its end straight away and leaves `items` empty.
        r = sd_bus_message_at_end(message, 0);
        if (r < 0) return r;
        if (r > 0) break;
        BusValue item;
        r = Read(message, item);
        if (r < 0) return r;
        out.items.push_back(std::move(item));
      }
      // Success may be a positive number here but is 0 for basic types, so callers test for a
      // negative result only.
      return sd_bus_message_exit_container(message);
    }
  }

  out.signature = std::string(1, type);
  // sd_bus_message_read_basic writes as many bytes as the type has, so each width needs its own
  // member; a boolean arrives as a whole int.
  union {
    uint8_t y;
    int b;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
    const char* s;
  } basic{};
  r = sd_bus_message_read_basic(message, type, &basic);
  if (r < 0) return r;
  if (r == 0) return -ENXIO;
  switch (type) {
    case SD_BUS_TYPE_BYTE:
      out.basic = uint64_t{basic.y};
      break;
    case SD_BUS_TYPE_BOOLEAN:
      out.basic = uint64_t{basic.b != 0};
      break;
    case SD_BUS_TYPE_INT16:
      // Signed types widen to int64_t, which keeps the sign: -5 stays -5.
      out.basic = int64_t{basic.n};
      break;
    case SD_BUS_TYPE_UINT16:
      out.basic = uint64_t{basic.q};
      break;
    case SD_BUS_TYPE_INT32:
    case SD_BUS_TYPE_UNIX_FD:  // the descriptor number; the message keeps it
      out.basic = int64_t{basic.i};
      break;
    case SD_BUS_TYPE_UINT32:
      out.basic = uint64_t{basic.u};
      break;
    case SD_BUS_TYPE_INT64:
      out.basic = int64_t{basic.x};
      break;
    case SD_BUS_TYPE_UINT64:
      out.basic = uint64_t{basic.t};
      break;
    case SD_BUS_TYPE_DOUBLE:
      out.basic = basic.d;
      break;
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE:
      // Copied, because `basic.s` points into the message and the value may outlive it.
      out.basic = std::string(basic.s ? basic.s : "");
      break;
    default:
      // An unknown type fails the enclosing containers as well, since each level passes the error
      // up.
      return -EBADMSG;
  }
  return 0;
}

std::unique_ptr<DBusClient> DBusClient::New(SIPServer& server) {
  // Only proves that the session bus answers; the connection closes again.
  BusConnection probe;
  int r = OpenSessionBus(probe, Deadline());
  if (r < 0) {
    // Logged through the server because the client, with its own log, does not exist yet.
    server.log.Error("DbusOpen - could not open session bus: ", ErrnoCode(r));
    return nullptr;
  }
  // The constructor is private, which std::make_unique could not reach.
  std::unique_ptr<DBusClient> client(new DBusClient());
  client->log.SetPrefix("[DbusClient-%d] ", 4);
  client->sip_server = &server;
  return client;
}

std::string DBusClient::PulseServerAddress() {
  // Covers connecting and the property call together: if the connection takes 1 s, 2 s remain for
  // the reply.
  const auto deadline = Deadline();
  // A connection of its own, not the service's: that one is driven by the
  // bus service's event loop thread, and this call blocks for its reply.
  BusConnection bus;
  int r = OpenSessionBus(bus, deadline);
  if (r < 0) {
    log.Error("PulseServerAddress - bus error: ", ErrnoCode(r));
    return {};
  }
  BusError error;
  Message reply = GetProperty(bus.get(), deadline, kPulseLookupName, kPulseLookupPath, kPulseLookupInterface,
                              "Address", error);
  if (!reply) {
    log.Error("PulseServerAddress - call error: ", error.Text());
    return {};
  }
  std::optional<BusValue> value = FirstValue(reply.get());
  if (!value) {
    log.Error("PulseServerAddress - no pulse audio address");
    return {};
  }
  // Empty when the property is no string variant; GetVariantString has then logged the reason.
  std::string address = GetVariantString(*value);
  log.Debug("PulseServerAddress - address: ", address);
  return address;
}

bool DBusClient::PulseConnect(const std::string& address) {
  const auto deadline = Deadline();
  // The earlier connection goes first, so after a failed attempt `pulse_bus` is empty rather than
  // still pointing to the old server.
  pulse_bus.reset();
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  BusConnection bus(raw);
  if (r >= 0) r = sd_bus_set_address(raw, address.c_str());
  // PulseAudio's server is a peer, not a message bus: it answers no Hello.
  if (r >= 0) r = sd_bus_set_bus_client(raw, 0);
  if (r >= 0) r = sd_bus_start(raw);
  if (r < 0) {
    log.Error("PulseConnect - error connecting to address: ", address, ", error: ", ErrnoCode(r));
    return false;
  }
  // sd_bus_start only begins the connection; authentication is completed here, which is why its
  // failure gets a separate log line.
  r = WaitRunning(raw, deadline);
  if (r < 0) {
    log.Error("PulseConnect - error authenticating to address: ", address, ", error: ", ErrnoCode(r));
    return false;
  }
  // Stored only once it is running, so a non-null `pulse_bus` means that authentication succeeded.
  pulse_bus = std::move(bus);
  return true;
}

// Takes two round trips under one deadline: GetEntryByName turns the name into an object path,
// then the Volume property is read from that object. A stored volume of 0 returns the same number
// as a failure; the log tells them apart.
uint32_t DBusClient::PulseGetChannelVolume(const std::string& entry) {
  if (!pulse_bus) {
    log.Error("PulseGetChannelVolume - call error: ", "not connected");
    return 0;
  }
  const auto deadline = Deadline();
  // No destination: a peer connection delivers to PulseAudio whatever it names.
  BusError error;
  Message reply = CallMethod(pulse_bus.get(), deadline, nullptr, kStreamRestorePath, kStreamRestoreInterface,
                             "GetEntryByName", error, "s", entry.c_str());
  if (!reply) {
    log.Error("PulseGetChannelVolume - call error: ", error.Text());
    return 0;
  }
  std::optional<BusValue> path_value = FirstValue(reply.get());
  if (!path_value) {
    log.Error("PulseGetChannelVolume - no pulse audio path");
    return 0;
  }
  // Strings and signatures use the same std::string storage, so only "o" proves that this is an
  // object path.
  const std::string* path =
      path_value->signature == "o" ? std::get_if<std::string>(&path_value->basic) : nullptr;
  if (!path || path->empty()) {
    log.Error("PulseGetChannelVolume - no entry path");
    return 0;
  }

  BusError property_error;
  Message volume_reply = GetProperty(pulse_bus.get(), deadline, nullptr, path->c_str(),
                                     kRestoreEntryInterface, "Volume", property_error);
  if (!volume_reply) {
    log.Error("PulseGetChannelVolume - call error: ", property_error.Text());
    return 0;
  }
  std::optional<BusValue> reply_value = FirstValue(volume_reply.get());
  std::optional<BusValue> volume;
  if (reply_value) volume = GetVariantInterface(*reply_value);
  // Catches a missing value, a non-variant and a wrong shape alike. It also guarantees the two
  // members that the loop below indexes without checking.
  if (!volume || !IsPairArray(*volume)) {
    log.Error("PulseGetChannelVolume - malformed result: ", reply_value);
    return 0;
  }
  // Pairs of (channel position, volume); position 0 is PulseAudio's mono.
  for (const auto& pair : volume->items) {
    const BusValue& position = pair.items[0];
    // Pairs for other positions are skipped: [(1 40000) (0 65536)] gives 65536. An empty array
    // skips the loop and ends in the error below.
    if (!IsUint32(position) || std::get<uint64_t>(position.basic) != 0) continue;
    const BusValue& level = pair.items[1];
    // The value came from a 32-bit number, so the cast loses nothing; a level of another type
    // counts as 0.
    uint32_t channel_volume = IsUint32(level) ? static_cast<uint32_t>(std::get<uint64_t>(level.basic)) : 0;
    log.Info("PulseGetChannelVolume - channel_volume: ", channel_volume);
    return channel_volume;
  }
  log.Error("PulseGetChannelVolume - no channel volume found");
  return 0;
}

std::string DBusClient::GetVariantString(const BusValue& value) const {
  if (value.signature != "v" || value.items.empty()) {
    log.Error("GetVariantString - not a variant: ", value);
    return {};
  }
  const BusValue& content = value.items.front();
  // Object paths are stored as std::string too but are refused here; with "s" on a value filled by
  // Read, the std::get below cannot throw.
  if (content.signature != "s") {
    log.Error("GetVariantString - not a string: ", content);
    return {};
  }
  return std::get<std::string>(content.basic);
}

std::optional<BusValue> DBusClient::GetVariantInterface(const BusValue& value) const {
  if (value.signature != "v" || value.items.empty()) {
    log.Error("GetVariantInterface - not a variant: ", value);
    return std::nullopt;
  }
  // Returns a copy, so the result stays valid after `value` is gone.
  return value.items.front();
}

}  // namespace k2v::sip_server
