/*
 * Pins down the outbound address policy at two levels: single addresses against a table of
 * expected verdicts, and host names through a resolver. The name tests use an in-memory table, so
 * mixed and empty answers can be produced at will; a last test runs the system resolver on
 * literals and localhost.
 */
#include "bridge/fetch/address_policy.h"

#include <map>

#include <gtest/gtest.h>

namespace tq::bridge {
namespace {

TEST(PublicUnicast, Table) {
  struct Case {
    std::string ip;
    bool want;
  } cases[] = {
      {"198.51.100.7", true},        {"2001:db8::1", true},       {"8.8.8.8", true},
      {"240.0.0.1", true},           {"255.255.255.255", true},   {"192.88.99.1", true},
      {"100.64.0.1", false},         {"100.127.255.255", false},  {"100.128.0.1", true},
      {"0.1.2.3", false},            {"0.0.0.0", false},          {"169.254.1.1", false},
      {"10.1.2.3", false},           {"172.16.0.1", false},       {"172.31.255.1", false},
      {"172.32.0.1", true},          {"192.168.1.1", false},      {"127.0.0.1", false},
      {"224.0.0.1", false},          {"239.1.2.3", false},        {"fe80::1", false},
      {"ff02::1", false},            {"ff01::1", false},          {"ff0e::1", false},
      {"::1", false},                {"::", false},               {"fc00::1", false},
      {"fd12::1", false},            {"::ffff:192.168.1.1", false}, {"::ffff:198.51.100.7", true},
      // Addresses that carry an IPv4 address lead there.
      {"::10.0.0.1", false},         {"::198.51.100.7", true},    {"64:ff9b::a00:1", false},
      {"64:ff9b::7f00:1", false},    {"64:ff9b::c633:6407", true}, {"2002:c0a8:101::1", false},
      {"2002:7f00:1::1", false},     {"2002:c633:6407::1", true},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.ip);
    // A mistyped row stops the test here; without this, a row expecting false would pass merely
    // because it did not parse.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(publicUnicast(ip), c.want) << c.ip;
  }
  EXPECT_FALSE(publicUnicast(std::nullopt));
}

// The mixed host is the telling case: a single private address among public ones refuses the name,
// since a connection might otherwise pick that one.
TEST(ResolvesPublic, EveryAddressMustPass) {
  std::map<std::string, std::vector<std::string>> table = {
      {"public.example", {"198.51.100.7", "2001:db8::1"}},
      {"mixed.example", {"198.51.100.7", "192.168.1.10"}},
      {"private.example", {"192.168.1.10"}},
      {"empty.example", {}},
  };
  Resolver resolve = [&](const ContextPtr&, const std::string& host) -> Result<std::vector<IpAddr>> {
    // Literals resolve to themselves, so the last two checks need no table entry.
    if (auto ip = parseIp(host)) return std::vector<IpAddr>{*ip};
    auto it = table.find(host);
    if (it == table.end()) return fail(Error("no such host"));
    std::vector<IpAddr> out;
    for (const auto& s : it->second) out.push_back(*parseIp(s));
    return out;
  };
  const ContextPtr& bg = Context::background();
  EXPECT_TRUE(resolvesPublic(bg, "public.example", resolve));
  EXPECT_FALSE(resolvesPublic(bg, "mixed.example", resolve));
  EXPECT_FALSE(resolvesPublic(bg, "private.example", resolve));
  EXPECT_FALSE(resolvesPublic(bg, "empty.example", resolve));
  EXPECT_FALSE(resolvesPublic(bg, "unknown.example", resolve));
  EXPECT_FALSE(resolvesPublic(bg, "", resolve));
  EXPECT_TRUE(resolvesPublic(bg, "198.51.100.7", resolve));
  EXPECT_FALSE(resolvesPublic(bg, "127.0.0.1", resolve));
}

TEST(ResolvesPublic, SystemResolverTakesLiteralsAsThemselves) {
  auto r = systemResolver();
  const ContextPtr& bg = Context::background();
  EXPECT_TRUE(resolvesPublic(bg, "198.51.100.7", r));
  EXPECT_TRUE(resolvesPublic(bg, "[2001:db8::1]", r));
  // This holds whether the name yields loopback addresses or fails to resolve, as both count as
  // not public.
  EXPECT_FALSE(resolvesPublic(bg, "localhost", r));
  EXPECT_FALSE(resolvesPublic(bg, "10.0.0.1", r));
}

}  // namespace
}  // namespace tq::bridge
