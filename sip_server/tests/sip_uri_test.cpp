// Destinations as Dial reads them: what the INVITE's Request-URI, To and
// peer fields become, and what is refused with which reason.
#include "sip_server/sip_uri.h"

#include <gtest/gtest.h>

namespace k2v::sip_server {
namespace {

using transport::Kind;

TEST(ReadDestinationTest, TakenDestinations) {
  struct Case {
    std::string destination;
    Kind kind;
    std::string request_uri, to, user, host;
  };
  const Case cases[] = {
      // A user or number: escaped into the user part, in the account's domain.
      {"1234", Kind::kUdp, "", "", "1234", "example.test"},
      {"*97#", Kind::kUdp, "", "", "*97%23", "example.test"},
      {"a;b?c@d/e:f", Kind::kUdp, "", "", "a%3Bb%3Fc%40d%2Fe%3Af", "example.test"},
      {"bob%20x%2", Kind::kUdp, "", "", "bob%20x%252", "example.test"},
      {"j\xc3\xbcrgen", Kind::kUdp, "", "", "j%C3%BCrgen", "example.test"},
      // A URI: as it is, the scheme in lower case.
      {"sip:bob@192.0.2.7:5070;transport=tcp", Kind::kUdp, "sip:bob@192.0.2.7:5070;transport=tcp",
       "<sip:bob@192.0.2.7:5070;transport=tcp>", "bob", "192.0.2.7:5070"},
      {"Sip:conference.example.test", Kind::kUdp, "sip:conference.example.test",
       "<sip:conference.example.test>", "", "conference.example.test"},
      {"sips:bob@example.test", Kind::kTls, "sips:bob@example.test", "<sips:bob@example.test>", "bob",
       "example.test"},
      {"sip:+1;ext=2@example.test;user=phone;lr", Kind::kUdp, "sip:+1;ext=2@example.test;user=phone;lr",
       "<sip:+1;ext=2@example.test;user=phone;lr>", "+1;ext=2", "example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string reason;
    const auto target = ReadDestination(c.destination, "example.test", c.kind, &reason);
    ASSERT_TRUE(target) << reason;
    EXPECT_EQ(target->request_uri, c.request_uri);
    EXPECT_EQ(target->to, c.to);
    EXPECT_EQ(target->user, c.user);
    EXPECT_EQ(target->host, c.host);
    // What is written on the wire is a user part our own checks take.
    if (c.request_uri.empty()) EXPECT_TRUE(IsSipUser(target->user));
  }
}

TEST(ReadDestinationTest, RefusedDestinations) {
  struct Case {
    std::string destination;
    Kind kind;
    std::string reason;
  };
  const std::string changes = "control characters, white space, quotes or angle brackets";
  const std::string uri_user = "the URI's user part is not valid";
  const std::string host = "the URI's host is not a host name or IPv4 address";
  const std::string port = "the URI's port is not 1 to 65535";
  const std::string params = "the URI's parameters are not valid";
  const Case cases[] = {
      {"", Kind::kUdp, "no destination"},
      {"+49 30", Kind::kUdp, changes},
      {"a\r\nVia: x", Kind::kUdp, changes},
      {"sip:<bob>@x", Kind::kUdp, changes},
      {"sip:\"b\"@x", Kind::kUdp, changes},
      {"sip:bob@example.test>;x", Kind::kUdp, changes},
      {"sips:bob@example.test", Kind::kUdp, "a sips: URI needs the account's transport to be TLS"},
      {"sips:bob@example.test", Kind::kTcp, "a sips: URI needs the account's transport to be TLS"},
      {"tel:+4930123", Kind::kUdp, "only sip: and sips: URIs are taken, not tel:"},
      {"mailto:bob@example.test", Kind::kUdp, "only sip: and sips: URIs are taken, not mailto:"},
      {"sip:bob@example.test?Subject=x", Kind::kUdp, "headers (?...) are not taken in a URI"},
      {"sip:@example.test", Kind::kUdp, "the URI has an empty user part"},
      {"sip:bob:secret@example.test", Kind::kUdp, "a password in the URI is not taken"},
      {"sip:bo#b@example.test", Kind::kUdp, uri_user},
      {"sip:bo%4@example.test", Kind::kUdp, uri_user},
      {"sip:", Kind::kUdp, host},
      {"sip:bob@", Kind::kUdp, host},
      {"sip:bob@-x.test", Kind::kUdp, host},
      {"sip:bob@[::1]", Kind::kUdp, host},
      {"sip:bob@exa_mple.test", Kind::kUdp, host},
      {"sip:bob@x.test:", Kind::kUdp, port},
      {"sip:bob@x.test:0", Kind::kUdp, port},
      {"sip:bob@x.test:65536", Kind::kUdp, port},
      {"sip:bob@x.test:50a", Kind::kUdp, port},
      {"sip:bob@x.test;", Kind::kUdp, params},
      {"sip:bob@x.test;;lr", Kind::kUdp, params},
      {"sip:bob@x.test;user=", Kind::kUdp, params},
      {"sip:bob@x.test;a=b,c", Kind::kUdp, params},
      {"sip:bob@x.test;a@b", Kind::kUdp, uri_user},
      {std::string(201, '1'), Kind::kUdp, "201 bytes once escaped, at most 200 are taken"},
      // Escaping counts: 67 bytes become 201.
      {std::string(67, '#'), Kind::kUdp, "201 bytes once escaped, at most 200 are taken"},
      {"sip:" + std::string(184, 'a') + "@example.test", Kind::kUdp,
       "the URI is 201 bytes, at most 200 are taken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    std::string reason;
    EXPECT_FALSE(ReadDestination(c.destination, "example.test", c.kind, &reason));
    EXPECT_EQ(reason, c.reason);
  }
  // At the limit itself both forms are still taken.
  EXPECT_TRUE(ReadDestination(std::string(200, '1'), "example.test", Kind::kUdp, nullptr));
  EXPECT_TRUE(
      ReadDestination("sip:" + std::string(183, 'a') + "@example.test", "example.test", Kind::kUdp, nullptr));
}

}  // namespace
}  // namespace k2v::sip_server
