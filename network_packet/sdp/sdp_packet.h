// Session descriptions (RFC 4566) with a single audio stream: the remote
// description read from an INVITE or its answer, and the local one written
// back. Parsing never fails: malformed lines are skipped and unreadable
// numbers read as 0, so a hostile body can at worst yield empty fields.
#pragma once

#include <cstdint>
#include <map>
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
  // comes after the m= line (media-level only). Never written.
  std::string MediaNetworkType;
  std::string MediaAddressType;
  std::string MediaNetworkAddress;
  int64_t StartTime = 0;  // t= field 1
  int64_t StopTime = 0;   // t= field 2
};

// The m=audio description and its attributes.
struct Audio {
  uint16_t Port = 0;                       // RTP port of the m=audio line
  std::string Protocol;                    // transport, normally "RTP/AVP"
  std::vector<uint8_t> PayloadTypes;       // in the order of the m= line
  std::map<uint8_t, RTPMapOpject> RTPMap;  // a=rtpmap by payload type
  bool SendReceive = false;                // a=sendrecv
  bool SendOnly = false;                   // a=sendonly
  uint16_t Ptime = 0;                      // a=ptime in ms; written, never read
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

  // Reads a remote description into this packet. Fields the text does not
  // mention keep their values; payload types of every m=audio line are
  // appended. Never fails.
  void Parse(std::string_view data);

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
};

// "ulaw" for "PCMU", "alaw" for "PCMA", any other name in lower case.
std::string AudioTypeNameToS(std::string_view name);

// The name of a static RTP payload type ("alaw" for 8, "tone" for 101), or
// "rtp" followed by the number for types outside the table. Also names raw
// recording files, so the names must stay stable.
std::string AudioTypeIdToS(uint8_t type);

}  // namespace k2v::network_packet::sdp
