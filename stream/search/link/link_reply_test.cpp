/*
 * Checks the shared reply helpers without a network. Client addresses and redaction run through
 * tables of input and expected text, while the error answer and the cross-origin headers are
 * written to a recorder and read back. The header tests start from a value already set, so they
 * prove replacement and not just presence.
 */
#include "search/link/link_reply.h"

#include <gtest/gtest.h>

#include "platform/testing/recorder.h"

namespace tq::search {
namespace {

TEST(LinkClientIP, ForwardedForCountsBehindALoopbackPeerOnly) {
  struct Case {
    std::string remote;
    std::vector<std::string> xff;  // header lines; none: no header
    std::string want;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9:5000", {}, "203.0.113.9"},
      {"203.0.113.9:5000", {"198.51.100.1"}, "203.0.113.9"},  // forged from outside: ignored
      {"10.0.0.2:5000", {"198.51.100.1"}, "10.0.0.2"},        // a private peer is not the proxy either
      {"127.0.0.1:5000", {"198.51.100.1"}, "198.51.100.1"},
      {"127.0.0.1:5000", {"1.1.1.1, 198.51.100.1 "}, "198.51.100.1"},  // the element the proxy added
      {"127.0.0.1:5000", {"1.1.1.1", "198.51.100.7"}, "198.51.100.7"},  // two lines: the last one
      {"127.0.0.1:5000", {"198.51.100.1, "}, "127.0.0.1"},              // empty last element
      {"127.0.0.1:5000", {}, "127.0.0.1"},
      {"[::1]:5000", {"2001:db8::5"}, "2001:db8::5"},
      {"[2001:db8::9]:5000", {"198.51.100.1"}, "2001:db8::9"},
      {"192.0.2.4", {"198.51.100.1"}, "192.0.2.4"},  // no port part
  };
  for (const auto& c : cases) {
    auto r = tq::testing::makeRequest("GET", "/api/link/resolve");
    r.remoteAddr = c.remote;
    // Adding, not setting, keeps several lines apart, which the case with two lines depends on.
    for (const auto& line : c.xff) r.header.add("X-Forwarded-For", line);
    EXPECT_EQ(linkClientIP(r), c.want) << c.remote;
  }
}

// Covers a query with content, no question mark, an empty query, an empty text and a text that
// starts with the question mark, which comes back unchanged.
TEST(RedactURL, CutsTheQuery) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://x.test/v?id=1&sig=secret", "https://x.test/v?\u2026"},
      {"https://x.test/v", "https://x.test/v"},
      {"?only", "?only"},
      {"a?", "a?\u2026"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactURL(in), want) << in;
}

// Compares the whole body, so a change in member order, in the escaping of <, > and & or in the
// final line feed fails the test. The two empty strings must still appear as members.
TEST(WriteLinkError, FourMembersInOrderAlwaysPresent) {
  tq::testing::ResponseRecorder w;
  w.header().set("Content-Type", "text/plain");
  writeLinkError(w, 403, {"blocked_address", "refusing <non-public> & address", "", ""});
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(),
            "{\"code\":\"blocked_address\",\"error\":\"refusing \\u003cnon-public\\u003e \\u0026 address\","
            "\"extractor\":\"\",\"upstream\":\"\"}\n");
}

TEST(SetLinkCORS, ReplacesTheOpenWrappersHeaders) {
  tq::testing::ResponseRecorder w;
  w.header().set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  setLinkCORS(w);
  // Asks for the full list of values, since a second value left beside "Range" would go unnoticed
  // if only one were read.
  EXPECT_EQ(w.header().values("Access-Control-Allow-Headers"), std::vector<std::string>{"Range"});
  EXPECT_EQ(w.header().get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(w.header().get("Access-Control-Expose-Headers"), "Content-Length, Content-Range, Accept-Ranges");
}

}  // namespace
}  // namespace tq::search
