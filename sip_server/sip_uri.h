// SIP URIs as this phone writes them: the checks on the user and host parts
// the dialer gives, and the reading of a destination into the Request-URI
// and To of an INVITE.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.h"

namespace k2v::sip_server {

// The longest destination Dial takes, counted as it goes on the wire (the
// escaped user part, or the whole URI): far beyond any number or address a
// dialer passes. Every answer repeats it in its To, and many in their
// Contact as well, and an answer over UDP must fit the datagram the phone
// reads (transport::kDatagramReadBytes) beside what else it carries: Vias,
// a route set, From, Call-ID and an SDP answer.
inline constexpr size_t kMaxDestinationBytes = 200;
// What an answer to an INVITE holds besides the destination, generously: a
// 200 with an SDP answer and keys, two Record-Routes and a Server header.
inline constexpr size_t kAnswerBytesBesideDestination = 1100;
static_assert(2 * kMaxDestinationBytes + kAnswerBytesBesideDestination <= transport::kDatagramReadBytes);

// A destination the user may dial: not empty, and nothing that could end
// the Request-URI or the To header or start a line (control characters,
// white space, '"', '<', '>').
bool IsDialableDestination(std::string_view destination);

// The user part of our own URIs (RFC 3261 25.1: unreserved, escaped and
// user-unreserved characters). Of user-unreserved, ";", "?" and "/" are
// left out: in a URI written without angle brackets, or read by a lax
// parser, they start parameters and headers of the sender's choosing.
bool IsSipUser(std::string_view user);

// A host name or IPv4 address as RFC 3261 25.1 writes a host: dot-separated
// labels of letters, digits and inner hyphens, an optional final dot; at
// most 253 bytes.
bool IsSipHost(std::string_view host);

// `user` as a user part IsSipUser takes: every byte outside its set is
// written as %XX, and so is a "%" that does not start an escape already.
std::string EscapeUser(std::string_view user);

// What an INVITE to a destination carries.
struct DialTarget {
  // The URI the destination gave; empty for a user in the account's
  // domain, whose Request-URI is built like every other of ours.
  std::string request_uri;
  // The To value, when the destination gave its own URI; empty when To is
  // built from user and host like every other URI of ours.
  std::string to;
  std::string user;  // user part as on the wire, escaped; empty for none
  std::string host;  // host, with ":port" when the URI gave one
};

// Reads what the dialer gave Dial, for an account in `domain` reached over
// `kind`:
//  - a full sip: or sips: URI (RFC 3261 19.1; the scheme in any case) is
//    called as it is: its user part (user-unreserved characters allowed),
//    host, port and URI parameters, no password and no headers. sips: only
//    over TLS, where the request can keep its promise of TLS to the end;
//  - anything else is the user or number to call in the account's domain,
//    escaped into the user part.
// nullopt, with the reason in `*reason`, for what could change the message
// (control characters, white space, quotes, angle brackets), another URI
// scheme, a URI that does not read, or a destination over
// kMaxDestinationBytes.
std::optional<DialTarget> ReadDestination(std::string_view destination, std::string_view domain,
                                          transport::Kind kind, std::string* reason);

}  // namespace k2v::sip_server
