/*
 * Pins the exact text the wire functions produce by calling them with literal input and comparing
 * whole strings, so a change in order, spacing or line ends fails. The tests need no server and
 * share nothing but the date text kept per thread.
 */
#include "platform/http/wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::http {
namespace {

TEST(Wire, HttpDate) {
  using namespace std::chrono;
  // 2006-01-02 15:04:05 UTC
  auto t = system_clock::time_point(seconds(1136214245));
  EXPECT_EQ(httpDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // Also pushes out the text kept for the first date, so the next call has to format it again.
  EXPECT_EQ(httpDate(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The text of a second is kept: within it, the same; past it, the new one.
  EXPECT_EQ(httpDate(t + milliseconds(999)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(httpDate(t + milliseconds(1000)), "Mon, 02 Jan 2006 15:04:06 GMT");
}

TEST(Wire, DetectContentType) {
  // Inputs with zero bytes are built with an explicit length, as a bare literal would be cut at
  // the first zero. The literal is split after \x18 because the f that follows would be read as
  // another hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<b>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // "/" does not end a tag name
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\x0D\x0A\x1A\x0A", 8) + "rest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("\x1A\x45\xDF\xA3", 4), "video/webm"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {std::string("ID3\x03\x00", 5), "audio/mpeg"},
      {std::string("OggS\x00\x02", 6), "application/ogg"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
      {std::string("\xEF\xBB\xBFtext", 7), "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detectContentType(in), want) << in;
}

TEST(Wire, HeaderBlockSortsAndDropsBadNames) {
  Headers h;
  h.add("X-B", "2");
  h.add("Content-Type", "text/plain");
  h.add("X-A", "1");
  // The space makes this name no token, so the whole line must vanish, value included.
  h.add("bad name", "x");
  h.add("X-B", "3");
  EXPECT_EQ(headerBlock(true, 200, h), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\nX-B: 2\r\nX-B: 3\r\n\r\n");
  // 599 has no standard text, so the number stands in for it; empty headers still need the closing
  // blank line.
  EXPECT_EQ(headerBlock(false, 599, Headers{}), "HTTP/1.0 599 status code 599\r\n\r\n");
}

TEST(Wire, HeaderBlockWithTheServersChanges) {
  Headers h;
  h.add("X-B", "2");
  h.add("Transfer-Encoding", "gzip");
  h.add("X-B", "3");
  h.add("Content-Length", "oops");
  HeaderChanges c;
  c.set.set("X-B", "new");  // replaces both lines of its name
  c.set.set("Date", "today");
  c.drop = {"Content-Length", "Transfer-Encoding"};
  // Neither of the handler's framing lines survives, and "new" appears once although X-B had two
  // lines.
  EXPECT_EQ(headerBlock(true, 200, h, c), "HTTP/1.1 200 OK\r\nDate: today\r\nX-B: new\r\n\r\n");
  EXPECT_TRUE(c.has("Date", h));
  // Still present in h, but hidden by drop.
  EXPECT_FALSE(c.has("Transfer-Encoding", h));
  EXPECT_EQ(c.get("X-B", h), "new");
  EXPECT_EQ(h.values("X-B"), (std::vector<std::string>{"2", "3"}));  // the handler's header is left alone
}

TEST(Wire, HeaderHasToken) {
  EXPECT_TRUE(headerHasToken("keep-alive, Close", "close"));
  EXPECT_TRUE(headerHasToken("close", "close"));
  EXPECT_FALSE(headerHasToken("closed", "close"));
  EXPECT_FALSE(headerHasToken("", "close"));
}

}  // namespace
}  // namespace tq::http
