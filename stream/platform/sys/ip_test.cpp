/*
 * Checks address parsing, printing, range predicates and prefix matching. Recorded vectors supply
 * a text together with the reference's answers, while hand-written tables cover raw bytes,
 * multicast scopes and CIDR prefixes. Text goes through parseIp or parsePrefix first and the
 * parsed value is then handed to the function under test, so a parser change can also show up as a
 * failure in a predicate's test.
 */
#include "platform/sys/ip.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq {
namespace {

TEST(IpVectors, ParseStringAndClassify) {
  auto cases = testvec::loadCases("ip.jsonl", "net.ParseIP");
  // Without this, a vector file that yields no cases would let the loop below pass with nothing
  // checked.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    auto ip = parseIp(testvec::bytesOf(c.in()));
    if (c.err()) {
      // The message operands are evaluated only when the expectation fails, so ip is dereferenced
      // only when it holds a value.
      EXPECT_FALSE(ip.has_value()) << c.where() << " gave " << ipString(*ip);
      continue;
    }
    ASSERT_TRUE(ip.has_value()) << c.where();
    const auto& out = c.out().as_object();
    EXPECT_EQ(ipString(*ip), std::string(out.at("String").as_string())) << c.where();
    // to4() and is4() are held to the same recorded flag, which keeps the two in step with each
    // other.
    EXPECT_EQ(ip->to4().has_value(), out.at("To4").as_bool()) << c.where();
    EXPECT_EQ(ip->is4(), out.at("To4").as_bool()) << c.where();
    EXPECT_EQ(isLoopback(*ip), out.at("IsLoopback").as_bool()) << c.where();
    EXPECT_EQ(isPrivate(*ip), out.at("IsPrivate").as_bool()) << c.where();
    EXPECT_EQ(isGlobalUnicast(*ip), out.at("IsGlobalUnicast").as_bool()) << c.where();
    EXPECT_EQ(isLinkLocalUnicast(*ip), out.at("IsLinkLocalUnicast").as_bool()) << c.where();
    EXPECT_EQ(isMulticast(*ip), out.at("IsMulticast").as_bool()) << c.where();
    EXPECT_EQ(isUnspecified(*ip), out.at("IsUnspecified").as_bool()) << c.where();
    // The text form reads back as the same address.
    EXPECT_EQ(parseIp(ipString(*ip)), ip) << c.where();
  }
}

TEST(Ip, MappedFormIsTheSameAddress) {
  auto a = parseIp("1.2.3.4");
  auto b = parseIp("::ffff:1.2.3.4");
  // The dereferences below need both values, so a failed parse has to end the test here.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, IpAddr::v4(1, 2, 3, 4));
  EXPECT_EQ(a->to4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_FALSE(parseIp("::1")->to4().has_value());
}

TEST(Ip, FromRawBytes) {
  // The explicit length keeps the zero bytes; built from the bare literal, the string would end
  // after \x7f.
  EXPECT_EQ(ipFromBytes(std::string("\x7f\x00\x00\x01", 4)), IpAddr::v4(127, 0, 0, 1));
  std::string v6(16, '\0');
  // Bytes 20 01 form the first field and the last byte the final one; the six zero fields between
  // them print as "::".
  v6[0] = '\x20';
  v6[1] = '\x01';
  v6[15] = '\x01';
  ASSERT_TRUE(ipFromBytes(v6).has_value());
  EXPECT_EQ(ipString(*ipFromBytes(v6)), "2001::1");
  EXPECT_FALSE(ipFromBytes("abc").has_value());
  EXPECT_FALSE(ipFromBytes("").has_value());
}

TEST(Ip, MulticastScopes) {
  struct Case {
    const char* in;
    bool linkLocal, interfaceLocal;
  };
  const Case cases[] = {
      {"224.0.0.1", true, false},   {"224.0.0.255", true, false}, {"224.0.1.1", false, false},
      {"239.1.1.1", false, false},  {"ff02::1", true, false},     {"ff12::1", true, false},
      {"ff01::1", false, true},     {"ff11::2", false, true},     {"ff05::1", false, false},
      {"::ffff:224.0.0.1", true, false}, {"fe80::1", false, false}, {"1.2.3.4", false, false},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.in);
    ASSERT_TRUE(ip.has_value()) << c.in;
    EXPECT_EQ(isLinkLocalMulticast(*ip), c.linkLocal) << c.in;
    EXPECT_EQ(isInterfaceLocalMulticast(*ip), c.interfaceLocal) << c.in;
  }
}

TEST(IpPrefix, ParseAndContain) {
  struct Case {
    const char* prefix;
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // the mapped form is IPv4
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"100.64.0.0/10", "100.63.255.255", false},
      {"172.16.0.0/12", "172.31.0.1", true},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},  // families never mix
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"::/128", "::", true},
      {"::/128", "::1", false},
      {"::/128", "0.0.0.0", false},
      {"fc00::/7", "fd12::1", true},
      {"fc00::/7", "fe00::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"64:ff9b::/96", "64:ff9b::1.2.3.4", true},
      {"64:ff9b::/96", "1.2.3.4", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001::/32", "2001:db8::1", false},
      {"192.0.2.0/24", "192.0.2.255", true},
      {"192.0.2.0/24", "192.0.3.0", false},
      {"240.0.0.0/4", "255.255.255.255", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},  // a mapped base written as IPv6 acts as 10/8
      {"::ffff:0:0/96", "192.168.1.1", true},
  };
  for (const auto& c : cases) {
    auto prefix = parsePrefix(c.prefix);
    ASSERT_TRUE(prefix.has_value()) << c.prefix;
    auto ip = parseIp(c.ip);
    ASSERT_TRUE(ip.has_value()) << c.ip;
    EXPECT_EQ(prefix->contains(*ip), c.in) << c.prefix << " " << c.ip;
  }
}

TEST(IpPrefix, ClearsHostBitsAndRejectsBadText) {
  auto p = parsePrefix("10.1.2.3/8");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(prefixString(*p), "10.0.0.0/8");
  EXPECT_EQ(p->bits, 8);
  // Bit 33 is the top bit of the third field; 0x1234 has it clear, so the whole field becomes
  // zero.
  EXPECT_EQ(prefixString(*parsePrefix("2001:db8:1234::1/33")), "2001:db8::/33");
  // The 96 bits of the mapped form's fixed head are taken off the length: 104 - 96 = 8.
  EXPECT_EQ(prefixString(*parsePrefix("::ffff:10.0.0.0/104")), "10.0.0.0/8");
  EXPECT_EQ(prefixString(*parsePrefix("1.2.3.4/0")), "0.0.0.0/0");
  EXPECT_EQ(prefixString(*parsePrefix("fe80::1/10")), "fe80::/10");

  // The length must be plain decimal digits: the sign in "+8" is refused here, although parseInt
  // takes one.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1", "10.0.0.0/+8",
                          "10.0.0.0/8 ", "10.0/8", "/8", "fe80::1%eth0/64", "[::]/0", "10.0.0.0/8/8",
                          "10.0.0.0/0x8"}) {
    EXPECT_FALSE(parsePrefix(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tq
