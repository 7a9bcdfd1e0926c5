/*
 * Pins down the address policy and the steps built on it. Address classes and URL forms are
 * checked from tables, one row per case, with an empty error text meaning accepted. Resolution and
 * dialling use scripted names instead of DNS, and the dial cases are all refused before a
 * connection is opened, so no network is needed.
 */
#include "search/link/egress/guard.h"

#include <gtest/gtest.h>

#include "search/link/egress/egress_test_support.h"

namespace tq::search {
namespace {

using testing::fakeNames;

TEST(PublicRoutable, JudgesEveryKindOfAddress) {
  struct Case {
    const char* ip;
    bool ok;
  };
  const Case cases[] = {
      // public
      {"8.8.8.8", true}, {"1.1.1.1", true}, {"192.88.99.1", true}, {"2606:4700::1111", true}, {"3fff::1", true},
      {"::ffff:8.8.8.8", true}, {"::8.8.8.8", true}, {"100.128.0.1", true}, {"172.32.0.1", true},
      // loopback, unspecified, private, link-local, multicast
      {"127.0.0.1", false}, {"127.255.255.254", false}, {"::1", false}, {"0.0.0.0", false}, {"::", false},
      {"10.1.2.3", false}, {"172.16.0.1", false}, {"172.31.255.255", false}, {"192.168.1.1", false},
      {"fc00::1", false}, {"fd12:3456::1", false}, {"169.254.169.254", false}, {"fe80::1", false},
      {"224.0.0.1", false}, {"239.1.2.3", false}, {"ff01::1", false}, {"ff02::1", false}, {"ff05::2", false},
      // IPv4 written as IPv6: mapped and compatible forms are judged as IPv4
      {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false}, {"::ffff:169.254.1.1", false},
      {"::127.0.0.1", false}, {"::10.0.0.1", false}, {"::192.168.0.1", false},
      // one address inside every blocked prefix
      {"0.1.2.3", false}, {"100.64.0.1", false}, {"100.127.255.255", false}, {"192.0.0.8", false},
      {"192.0.2.1", false}, {"198.18.0.1", false}, {"198.19.255.255", false}, {"198.51.100.7", false},
      {"203.0.113.9", false}, {"240.0.0.1", false}, {"255.255.255.255", false}, {"64:ff9b::808:808", false},
      {"64:ff9b:1::1", false}, {"100::1", false}, {"2001::1", false}, {"2001:0:ffff::1", false},
      {"2001:db8::1", false}, {"2002:808:808::1", false}, {"fe80::abcd", false}, {"ff0e::1", false},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.ip);
    // Stops the test if a row does not parse, since the next line dereferences the result.
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(publicRoutable(*ip), c.ok) << c.ip;
  }
  EXPECT_FALSE(publicRoutable(IpAddr{}));  // the zero value
}

TEST(PublicRoutable, BlockedPrefixTableIsFixed) {
  std::vector<std::string> texts;
  for (const auto& p : blockedPrefixes()) texts.push_back(prefixString(p));
  const std::vector<std::string> want = {
      "0.0.0.0/8",    "100.64.0.0/10",  "192.0.0.0/24",   "192.0.2.0/24", "198.18.0.0/15", "198.51.100.0/24",
      "203.0.113.0/24", "240.0.0.0/4",  "::/128",         "64:ff9b::/96", "64:ff9b:1::/48", "100::/64",
      "2001::/32",    "2001:db8::/32",  "2002::/16",      "fc00::/7",     "fe80::/10",     "ff00::/8"};
  // Vector equality covers count, order and spelling, so adding, dropping or moving a prefix in
  // the table has to be repeated here.
  EXPECT_EQ(texts, want);
}

TEST(ParseTargetURL, RefusesBadFormsWithTheirTexts) {
  struct Case {
    std::string in;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "missing url"},
      {"  \t\n ", "missing url"},
      {"https://example.com/" + std::string(2029, 'a'), "url is too long"},  // 2049 bytes
      {"https://example.com/" + std::string(2028, 'a'), ""},                 // 2048 bytes
      {"http://exa mple.com/", "that is not a URL"},
      {"http://[::1/", "that is not a URL"},
      {"ftp://example.com/file", "only http and https links work here"},
      {"javascript:alert(1)", "only http and https links work here"},
      {"example.com/watch", "only http and https links work here"},
      {"HTTPS://Example.com/", ""},
      {"http:///path", "that URL has no host"},
      {"https://user@example.com/", "URLs with embedded credentials are not accepted"},
      {"https://user:pw@example.com/", "URLs with embedded credentials are not accepted"},
      {"https://example.com:0/", "bad port"},
      {"https://example.com:65536/", "bad port"},
      {"https://example.com:65535/", ""},
      {"https://example.com:/", ""},
      {"  https://example.com/watch?v=1  ", ""},
  };
  for (const auto& c : cases) {
    auto u = parseTargetURL(c.in);
    if (c.err.empty()) {
      // The cut to 60 characters keeps the 2048-byte rows from flooding the failure message. The
      // error is read only when there is one.
      EXPECT_TRUE(u.has_value()) << c.in.substr(0, 60) << ": " << (u ? "" : u.error().text());
    } else {
      ASSERT_FALSE(u.has_value()) << c.in.substr(0, 60);
      EXPECT_EQ(u.error().text(), c.err) << c.in.substr(0, 60);
    }
  }
}

TEST(ResolveTarget, RefusesHostsWithAnyNonPublicAddress) {
  // Pairs the real address test with scripted answers. mixed.test has one public and one private
  // address, and inward.test hides loopback in the mapped form, so both must be refused although
  // the names themselves look ordinary.
  AddressPolicy policy{publicRoutable, std::make_shared<testing::scriptedResolver>(
                                           std::map<std::string, std::vector<IpAddr>>{
                                               {"public.test", {*parseIp("8.8.8.8"), *parseIp("2001:4860::8888")}},
                                               {"mixed.test", {*parseIp("8.8.8.8"), *parseIp("10.0.0.5")}},
                                               {"inward.test", {*parseIp("::ffff:127.0.0.1")}},
                                           })};
  struct Case {
    const char* in;
    std::string err;  // empty: accepted
  };
  // The rows with literal addresses are decided without the resolver; only the names go through
  // the table. nowhere.test is missing from it, which makes the lookup itself fail.
  const Case cases[] = {
      {"http://10.1.2.3/", "refusing non-public address"},
      {"http://[::1]:8080/", "refusing non-public address"},
      {"http://[::ffff:127.0.0.1]/", "refusing non-public address"},
      {"http://[::127.0.0.1]/", "refusing non-public address"},
      {"http://100.64.0.1/", "refusing non-public address"},
      {"http://mixed.test/", "refusing non-public address"},
      {"http://inward.test/", "refusing non-public address"},
      {"http://nowhere.test/", "could not resolve \"nowhere.test\""},
      {"http://8.8.8.8/", ""},
      {"https://public.test/watch", ""},
  };
  for (const auto& c : cases) {
    auto t = resolveTarget(Context::background(), c.in, policy);
    if (c.err.empty()) {
      ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().text();
      continue;
    }
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().text(), c.err) << c.in;
    // The kind must match in both directions: a refused address carries kBlocked, while a failed
    // lookup such as nowhere.test must not, so that callers can tell the two apart.
    EXPECT_EQ(t.error().is(kBlocked), c.err == errBlocked().text()) << c.in;
  }
  auto ok = resolveTarget(Context::background(), "https://public.test/", policy);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->URL.hostname(), "public.test");
  EXPECT_EQ(ok->Addrs, (std::vector<IpAddr>{*parseIp("8.8.8.8"), *parseIp("2001:4860::8888")}));  // resolver order

  // An empty host is refused before any lookup, with the same kind as a non-public address.
  auto empty = resolveHostPublic(Context::background(), "", policy);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().is(kBlocked));
}

TEST(DialGuarded, ChecksBeforeConnecting) {
  auto names = fakeNames();
  AddressPolicy policy = testing::loopbackAdmitted(names);
  auto refused = dialGuarded(Context::background(), "inside.test:443", policy);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(kBlocked));
  auto mixed = dialGuarded(Context::background(), "mixed.test:80", policy);
  ASSERT_FALSE(mixed.has_value());
  EXPECT_TRUE(mixed.error().is(kBlocked));
  // origin.test has only the admitted address, so the missing port is the one reason left to fail.
  auto noPort = dialGuarded(Context::background(), "origin.test", policy);
  ASSERT_FALSE(noPort.has_value());
  // The real policy refuses loopback, whatever listens there.
  auto loop = dialGuarded(Context::background(), "127.0.0.1:80");
  ASSERT_FALSE(loop.has_value());
  // No policy is passed above, so the default linkPolicy() applies. The host is a literal, so its
  // system resolver is not used.
  EXPECT_TRUE(loop.error().is(kBlocked));
}

}  // namespace
}  // namespace tq::search
