/*
 * Runs hello texts through parseHello, checkHello and Target::text in the order handleSocket uses
 * them, and compares the outcome with one expected string per row. A second test covers how the
 * proto member is matched and kept.
 */
#include "bridge/relay/hello.h"

#include <gtest/gtest.h>

namespace tq::bridge {
namespace {

TEST(Hello, ParseAndCheck) {
  struct Case {
    std::string text;
    std::string want;  // "bad hello", a close reason, or the target
  } cases[] = {
      {R"({"proto":"udp","host":"198.51.100.7","port":53})", "198.51.100.7:53"},
      {R"({"proto":"tcp","host":"2001:db8::1","port":6881})", "[2001:db8::1]:6881"},
      {R"({"host":"::ffff:198.51.100.7","port":80})", "198.51.100.7:80"},
      {R"({"host":"198.51.100.7","port":65535})", "198.51.100.7:65535"},
      {R"({"host":"198.51.100.7","port":0})", "bad port"},
      {R"({"host":"198.51.100.7","port":65536})", "bad port"},
      {R"({"host":"198.51.100.7","port":-1})", "bad port"},
      {R"({"host":"198.51.100.7"})", "bad port"},
      {R"({"host":"198.51.100.7","port":25})", "port not permitted"},
      {R"({"host":"198.51.100.7","port":465})", "port not permitted"},
      {R"({"host":"198.51.100.7","port":587})", "port not permitted"},
      {R"({"host":"tracker.example","port":80})", "target not permitted"},
      {R"({"host":"10.0.0.1","port":80})", "target not permitted"},
      {R"({"host":"::1","port":80})", "target not permitted"},
      {R"({"host":"[2001:db8::1]","port":80})", "target not permitted"},
      {R"({"host":"fe80::1%eth0","port":80})", "target not permitted"},
      {R"({"host":"10.0.0.1","port":0})", "target not permitted"},
      {R"({"port":80})", "target not permitted"},
      {"null", "target not permitted"},
      {R"({"host":"198.51.100.7","port":"80"})", "bad hello"},
      {R"({"host":"198.51.100.7","port":80.5})", "bad hello"},
      {R"({"host":"198.51.100.7","port":80} x)", "bad hello"},
      {"not json", "bad hello"},
      {"[1,2]", "bad hello"},
      {R"("text")", "bad hello"},
  };
  for (const auto& c : cases) {
    auto h = parseHello(c.text);
    std::string got;
    // Fresh for each row, because checkHello sets it only on success.
    Target target;
    if (!h) {
      got = "bad hello";
    } else if (auto why = checkHello(*h, target)) {
      got = *why;
    } else {
      got = target.text();
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Hello, ProtoIsTakenAsWritten) {
  // handleSocket compares proto with lower-case "udp" exactly, so this hello would be relayed over
  // TCP.
  EXPECT_EQ(parseHello(R"({"proto":"UDP","host":"198.51.100.7","port":1})")->proto, "UDP");
  EXPECT_EQ(parseHello(R"({"Proto":"udp","host":"198.51.100.7","port":1})")->proto, "udp")
      << "member names match without regard to case";
}

}  // namespace
}  // namespace tq::bridge
