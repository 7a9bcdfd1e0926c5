/*
 * Checks the cookie functions against tables of exact strings, then the header container,
 * plainError and statusText, which they share a response with. The cookie writer tests compare
 * whole lines, so the order of the attributes is part of what they fix. HeaderOnlyWriter stands in
 * for a real response: it keeps the headers in a public member for the test to inspect and ignores
 * the rest, and the plainError test extends it to record the status and body.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include "platform/http/response_writer.h"

namespace tq::http {
namespace {

TEST(CookieString, Table) {
  struct Case {
    Cookie c;
    std::string want;
  };
  // Leaves the other fields at their defaults, so a case shows only the attributes it sets itself.
  auto make = [](std::string name, std::string value) {
    Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    return c;
  };
  std::vector<Case> cases;
  cases.push_back({make("a", "b"), "a=b"});
  {
    Cookie c = make("session", "tok");
    c.path = "/";
    c.maxAge = 3600;
    c.httpOnly = true;
    c.secure = true;
    c.sameSite = SameSite::Lax;
    cases.push_back({c, "session=tok; Path=/; Max-Age=3600; HttpOnly; Secure; SameSite=Lax"});
  }
  {
    Cookie c = make("gone", "");
    c.path = "/";
    // Any negative age is written as Max-Age=0; an age of 0 would write no attribute, as in the
    // first case.
    c.maxAge = -1;
    cases.push_back({c, "gone=; Path=/; Max-Age=0"});
  }
  {
    Cookie c = make("d", "v");
    // The leading dot is accepted but not written.
    c.domain = ".example.com";
    c.sameSite = SameSite::Strict;
    cases.push_back({c, "d=v; Domain=example.com; SameSite=Strict"});
  }
  {
    Cookie c = make("d", "v");
    c.domain = "bad domain!";  // dropped
    c.sameSite = SameSite::None;
    cases.push_back({c, "d=v; SameSite=None"});
  }
  {
    Cookie c = make("ip", "v");
    // Has no letter, so it fails as a domain name and passes as an IPv4 address.
    c.domain = "10.0.0.1";
    cases.push_back({c, "ip=v; Domain=10.0.0.1"});
  }
  cases.push_back({make("q", "a b"), "q=\"a b\""});
  cases.push_back({make("q", "a,b"), "q=\"a,b\""});
  // Six bytes go: the quote, the semicolon, the backslash, the control byte 0x01 and the two bytes
  // of a UTF-8 letter. What is left has no space or comma, so it is not quoted.
  cases.push_back({make("s", "x\"y;z\\w\x01\xC3\xA9"), "s=xyzw"});
  cases.push_back({make("", "v"), ""});
  cases.push_back({make("bad name", "v"), ""});
  {
    Cookie c = make("p", "v");
    // Only the semicolon is dropped, since it would end the attribute; the rest of the path stays.
    c.path = "/a;b";
    cases.push_back({c, "p=v; Path=/ab"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(cookieString(c.c), c.want) << c.want;
  }
}

TEST(ReadCookie, Table) {
  struct Case {
    std::vector<std::string> lines;
    std::string name;
    std::optional<std::string> want;
  };
  // Covers both ways to go on after a miss: to the next part of a line and to the next line. A
  // bare name and a pair of quotes both read as an empty value, which differs from nullopt, the
  // answer for no such cookie.
  const std::vector<Case> cases = {
      {{"a=1; b=2"}, "b", "2"},
      {{"a=1; a=2"}, "a", "1"},  // the first of a name
      {{"x=1", "a=3"}, "a", "3"},
      {{"a=\"quoted\""}, "a", "quoted"},
      {{"a=\"\""}, "a", ""},
      {{"a"}, "a", ""},
      {{"  a=1 ;  b=2  "}, "b", "2"},
      {{"a=bad\\value; a=good"}, "a", "good"},  // invalid values are skipped
      {{"a=1"}, "A", std::nullopt},              // names are case-sensitive
      {{}, "a", std::nullopt},
      {{"bad name=1; c=2"}, "c", "2"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& l : c.lines) h.add("Cookie", l);
    // The case without lines has no first line to print, hence the check.
    EXPECT_EQ(readCookie(h, c.name), c.want) << (c.lines.empty() ? "" : c.lines[0]);
  }
}

class HeaderOnlyWriter : public ResponseWriter {
 public:
  Headers& header() override { return h; }
  void writeHeader(int) override {}
  Status write(std::string_view) override { return {}; }
  Headers h;
};

TEST(SetCookie, AddsOneLinePerCookie) {
  HeaderOnlyWriter w;
  Cookie a;
  a.name = "a";
  a.value = "1";
  Cookie b;
  b.name = "b";
  b.value = "2";
  Cookie bad;
  // The semicolon makes the name no token, so cookieString returns an empty string and no third
  // line may appear.
  bad.name = "no;pe";
  setCookie(w, a);
  setCookie(w, b);
  setCookie(w, bad);
  EXPECT_EQ(w.h.values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

// A letter is raised at the start and after a hyphen, the others are lowered; an underscore does
// not start a new word, so x_y becomes X_y.
TEST(Headers, CanonicalKeys) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"", ""},
      {"bad header", "bad header"},  // not a token: unchanged
      {"x_y", "X_y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalHeaderKey(in), want) << in;
}

TEST(Headers, GetSetAddDel) {
  Headers h;
  h.add("vary", "Origin");
  h.add("Content-Type", "text/plain");
  h.add("VARY", "Cookie");
  EXPECT_EQ(h.get("Vary"), "Origin");  // the first line only
  EXPECT_EQ(h.values("vary"), (std::vector<std::string>{"Origin", "Cookie"}));
  EXPECT_TRUE(h.has("content-type"));
  // Replaces both Vary lines with one, which is why a single entry, Content-Type, is left after
  // the del below.
  h.set("vary", "Authorization");
  EXPECT_EQ(h.values("Vary"), (std::vector<std::string>{"Authorization"}));
  EXPECT_EQ(h.entries().front().first, "Vary");  // set keeps the first position
  h.del("VARY");
  EXPECT_FALSE(h.has("Vary"));
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_EQ(h.entries().size(), 1u);
}

TEST(PlainError, ReplacesTheAnswerHeaders) {
  class Recorder : public HeaderOnlyWriter {
   public:
    void writeHeader(int s) override { status = s; }
    Status write(std::string_view d) override {
      // Appends, so the check on the body holds however many writes it arrives in.
      body += d;
      return {};
    }
    int status = 0;
    std::string body;
  } w;
  // Headers meant for another answer: a length of 99 would not fit the five bytes of "nope" and
  // its newline, so it must be gone afterwards.
  w.header().set("Content-Length", "99");
  w.header().set("Content-Type", "application/json");
  plainError(w, "nope", 418);
  EXPECT_EQ(w.status, 418);
  EXPECT_EQ(w.body, "nope\n");
  EXPECT_FALSE(w.h.has("Content-Length"));
  EXPECT_EQ(w.h.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.h.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(statusText(404), "Not Found");
  // A code without a known reason gives an empty text.
  EXPECT_EQ(statusText(599), "");
}

}  // namespace
}  // namespace tq::http
