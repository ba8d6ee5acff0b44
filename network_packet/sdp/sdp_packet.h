// Session descriptions (RFC 4566) for a user agent that speaks one audio
// stream: the remote description read from an INVITE or its answer, and the
// local one written back. Every m= line of a remote description is listed,
// but only the first audio stream is read in full. Parsing never fails:
// malformed lines are skipped and unreadable numbers read as 0, so a hostile
// body can at worst yield empty fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k2v::network_packet::sdp {

// One a=rtpmap attribute: payload type, encoding name as written
// (for example "PCMA") and clock rate in Hz.
struct RTPMapOpject {
  uint8_t PayloadType = 0;
  std::string Name;
  uint16_t ClockRate = 0;

  bool operator==(const RTPMapOpject&) const = default;
};

// Session-level lines: v=, o=, s=, c= and t=.
struct Session {
  std::string ProtocolVersion;  // v=
  std::string Username;         // o= field 1
  std::string SessionID;        // o= field 2
  std::string SessionVersion;   // o= field 3
  std::string NetworkType;      // o= field 4
  std::string AddressType;      // o= field 5
  // o= field 6; when writing, also the address of the c= line.
  std::string NetworkAddress;
  std::string SessionName;  // s=
  // The c= line as read; the first one of the description wins unless it
  // comes after the m= line (media-level only). Never written. The address
  // to send a stream's RTP to is Audio.ConnectionAddress.
  std::string MediaNetworkType;
  std::string MediaAddressType;
  std::string MediaNetworkAddress;
  int64_t StartTime = 0;  // t= field 1
  int64_t StopTime = 0;   // t= field 2
};

// One m= line of a description, as read.
struct Media {
  std::string Type;  // "audio", "video", "application", ...
  uint16_t Port = 0;
  std::string Protocol;              // "RTP/AVP", "RTP/SAVP", "UDP/TLS/RTP/SAVPF", ...
  std::vector<std::string> Formats;  // the format tokens after the protocol, in order
  std::string ConnectionAddress;     // the address of this section's own c= line, if any
};

// The first m=audio stream and its attributes. Attributes of any other
// stream never land here.
struct Audio {
  // Direction of the stream seen from the side that wrote the description.
  enum class Direction : uint8_t { SendRecv, SendOnly, RecvOnly, Inactive };

  uint16_t Port = 0;                       // RTP port of the m=audio line
  std::string Protocol;                    // transport: "RTP/AVP", or "RTP/SAVP" for SRTP
  std::vector<uint8_t> PayloadTypes;       // in the order of the m= line
  std::map<uint8_t, RTPMapOpject> RTPMap;  // a=rtpmap by payload type
  // The flags older callers read and set. Parsing sets them only when the
  // description states a direction (for the stream or the whole session):
  // SendReceive for sendrecv, SendOnly for sendonly, neither for recvonly
  // or inactive.
  bool SendReceive = false;  // a=sendrecv
  bool SendOnly = false;     // a=sendonly
  // The stream's direction: its own attribute, else the session-level one,
  // else sendrecv. When writing, a Dir other than SendRecv decides the line;
  // with SendRecv the flags above decide (sendonly, sendrecv or no line), so
  // callers that only know the flags write what they always wrote.
  Direction Dir = Direction::SendRecv;
  uint16_t Ptime = 0;  // a=ptime in ms; written, never read
  // Where RTP for this stream goes: the stream's own c= address, else the
  // session-level one, else the origin's address (a media-level c= line
  // overrides the session's). Only the address, without "/ttl" or a count.
  std::string ConnectionAddress;
  // The payload type listed on the m= line whose rtpmap is
  // telephone-event/8000, or -1. When writing, a=fmtp:<type> 0-15 goes out
  // for it when it is listed in PayloadTypes (and an rtpmap line, even
  // without an RTPMap entry).
  int16_t TelephoneEvent = -1;
  // The values of the stream's a=crypto attributes (SDES keys, RFC 4568),
  // in their order, each as written after "a=crypto:" (the first 16 lines
  // of at most 256 bytes; longer ones are skipped). Written one line each.
  // They hold keys: never log them.
  std::vector<std::string> Crypto;
  bool RtcpMux = false;   // a=rtcp-mux; written when set
  uint16_t RtcpPort = 0;  // port of a=rtcp; read, never written
  size_t MediaIndex = 0;  // position of this stream among SDPPacket::Medias
  bool Present = false;   // an m=audio line was read
};

// One session description. Descriptions are built per message and are not
// shared between threads.
class SDPPacket {
 public:
  // An empty description: every field empty or zero, no rtpmap entries.
  static SDPPacket New();

  // Fills the local description this user agent offers and answers with:
  // PCMU, PCMA and telephone-event 101 on port 10000, sendrecv, 20 ms packets.
  // The caller puts its own address and RTP port in afterwards.
  void Defaults();

  // Reads a remote description into this packet. Medias is replaced by the
  // text's m= lines (the first 16; later ones are not read at all). Other
  // fields the text does not mention keep their values; the payload types of
  // the first m=audio line are appended. Never fails.
  void Parse(std::string_view data);

  // Shapes this (local) description as the answer to `offer` (RFC 3264
  // section 6): from now on Marshall writes one m= line per m= line of the
  // offer, in the offer's order. Our audio stream goes where the offer's
  // first audio stream is; every other stream is refused as
  // "m=<type> 0 <protocol> <first format>" with no attributes. An offer
  // without audio gets only refused lines; an offer without any m= line
  // leaves the output as it was.
  void MirrorStreams(const SDPPacket& offer);

  // Encodes the description. The text starts with the CR LF that ends the SIP
  // header block and leaves the last attribute without its line ending, which
  // the SIP serializer adds. CR and LF inside field values are left out so
  // that no value can start a line of its own.
  std::string Marshall() const;

  // "address:port (types)" for log lines.
  std::string String() const;

  // The payload types of the m=audio line by name, comma separated: the
  // rtpmap name where there is one, the static table name otherwise.
  std::string AudioTypesS() const;

  std::string Buffer;  // the text last handed to Parse
  sdp::Session Session;
  sdp::Audio Audio;
  std::vector<Media> Medias;  // every m= line read, in order

 private:
  void MarshallAudio(std::string& out) const;

  // Set by MirrorStreams: the offer's streams and where its audio is.
  std::vector<Media> mirrored_;
  std::optional<size_t> mirrored_audio_;
};

// A fresh o= session id (RFC 4566 section 5.2): a random number from 1 to
// 2^62 - 1 in decimal, so it reads as a signed 64-bit number anywhere.
// Safe from any thread; consecutive calls differ.
std::string NewSessionId();

// "ulaw" for "PCMU", "alaw" for "PCMA", any other name in lower case.
std::string AudioTypeNameToS(std::string_view name);

// The name of a static RTP payload type ("alaw" for 8, "tone" for 101), or
// "rtp" followed by the number for types outside the table. Also names raw
// recording files, so the names must stay stable.
std::string AudioTypeIdToS(uint8_t type);

}  // namespace k2v::network_packet::sdp
