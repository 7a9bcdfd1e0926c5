#include "platform/url/url.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq::url {
namespace {

using testvec::bytesOf;
using testvec::loadCases;

std::string str(const boost::json::object& o, const char* key) { return bytesOf(o.at(key)); }

void expectMatches(const Url& u, const boost::json::object& want, const std::string& where) {
  EXPECT_EQ(u.string(), str(want, "String")) << where;
  EXPECT_EQ(u.scheme, str(want, "Scheme")) << where;
  EXPECT_EQ(u.opaque, str(want, "Opaque")) << where;
  EXPECT_EQ(u.host, str(want, "Host")) << where;
  EXPECT_EQ(u.path, str(want, "Path")) << where;
  EXPECT_EQ(u.escapedPath(), str(want, "EscapedPath")) << where;
  EXPECT_EQ(u.forceQuery, want.at("ForceQuery").as_bool()) << where;
  EXPECT_EQ(u.rawQuery, str(want, "RawQuery")) << where;
  EXPECT_EQ(u.fragment, str(want, "Fragment")) << where;
  EXPECT_EQ(u.escapedFragment(), str(want, "EscapedFragment")) << where;
  EXPECT_EQ(u.hostname(), str(want, "Hostname")) << where;
  EXPECT_EQ(u.port(), str(want, "Port")) << where;
  EXPECT_EQ(u.requestUri(), str(want, "RequestURI")) << where;
  const auto& user = want.at("User");
  ASSERT_EQ(u.user.has_value(), !user.is_null()) << where;
  if (!u.user) return;
  const auto& wu = user.as_object();
  EXPECT_EQ(u.user->username, str(wu, "Username")) << where;
  ASSERT_EQ(u.user->password.has_value(), !wu.at("Password").is_null()) << where;
  if (u.user->password) {
    EXPECT_EQ(*u.user->password, str(wu, "Password")) << where;
  }
  EXPECT_EQ(u.user->string(), str(wu, "String")) << where;
}

TEST(UrlVectors, Parse) {
  for (const auto& c : loadCases("url.jsonl", "url.Parse")) {
    auto u = parse(bytesOf(c.in()));
    // Newer reference versions refuse some odd hosts that this one accepts.
    if (c.versionDependent() && !u) continue;
    if (c.err()) {
      EXPECT_FALSE(u.has_value()) << c.where() << " gave " << u->string();
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.where() << ": " << u.error().text();
    expectMatches(*u, c.out().as_object(), c.where());
    // The normal form reads back as the same URL.
    auto again = parse(u->string());
    ASSERT_TRUE(again.has_value()) << c.where();
    EXPECT_EQ(again->string(), u->string()) << c.where();
  }
}

TEST(UrlVectors, ResolveReference) {
  for (const auto& c : loadCases("url.jsonl", "url.URL.ResolveReference")) {
    const auto& in = c.in().as_array();
    auto base = parse(bytesOf(in[0]));
    ASSERT_TRUE(base.has_value()) << c.where();
    auto got = resolve(*base, bytesOf(in[1]));
    if (c.err()) {
      EXPECT_FALSE(got.has_value()) << c.where();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.where() << ": " << got.error().text();
    EXPECT_EQ(got->string(), bytesOf(c.out())) << c.where();
    auto ref = parse(bytesOf(in[1]));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(resolveReference(*base, *ref), *got) << c.where();
  }
}

TEST(Url, ParseRequestUri) {
  auto u = parseRequestUri("/api/search?q=a+b&fl[]=id#not-a-fragment");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->path, "/api/search");
  EXPECT_EQ(u->rawQuery, "q=a+b&fl[]=id#not-a-fragment");  // no fragment in a request target
  EXPECT_EQ(firstValue(u->query(), "q"), "a b");

  u = parseRequestUri("//double/slash");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->path, "//double/slash");  // a path, not an authority

  u = parseRequestUri("http://h:8080/p?x=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->host, "h:8080");
  EXPECT_EQ(u->requestUri(), "/p?x=1");

  u = parseRequestUri("*");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->requestUri(), "*");

  u = parseRequestUri("/a%2Fb/c%20d");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->path, "/a/b/c d");
  EXPECT_EQ(u->escapedPath(), "/a%2Fb/c%20d");

  for (const char* bad : {"", "relative/path", "/a\nb", "/%zz", "http://ho st/"}) {
    EXPECT_FALSE(parseRequestUri(bad).has_value()) << bad;
  }
}

TEST(Url, FieldsBuiltByHandSerialise) {
  Url u;
  u.scheme = "https";
  u.host = "example.com:8443";
  u.path = "/a b/ü";
  u.rawQuery = encodeValues({{"q", {"x y"}}});
  u.fragment = "top";
  u.user = Userinfo{"me", std::string("p@ss")};
  EXPECT_EQ(u.string(), "https://me:p%40ss@example.com:8443/a%20b/%C3%BC?q=x+y#top");
  EXPECT_TRUE(u.isAbs());
  EXPECT_EQ(u.hostname(), "example.com");
  EXPECT_EQ(u.port(), "8443");

  Url rel;
  rel.path = "a:b/c";
  EXPECT_EQ(rel.string(), "./a:b/c");  // would otherwise read as scheme "a"
  EXPECT_FALSE(rel.isAbs());
  EXPECT_EQ(parse(rel.string())->path, "./a:b/c");
}

TEST(Url, ResolveKeepsRelativeRedirectsOnTheSameHost) {
  auto base = parse("https://tracker.example/announce/x?passkey=1");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(resolve(*base, "/login?next=%2F")->string(), "https://tracker.example/login?next=%2F");
  EXPECT_EQ(resolve(*base, "../up")->string(), "https://tracker.example/up");
  EXPECT_EQ(resolve(*base, "//cdn.example/f")->string(), "https://cdn.example/f");
  EXPECT_FALSE(resolve(*base, "http://bad host/").has_value());
  EXPECT_FALSE(resolve(*base, "/a\x7f").has_value());
}

}  // namespace
}  // namespace tq::url
