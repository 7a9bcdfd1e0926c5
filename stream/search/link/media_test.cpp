/*
 * Tests the media route from the signed token to the bytes a player receives. The first tests
 * exercise tokens, download names, content types and the stream gate directly. MediaRouteTest then
 * puts the real handler on a loopback server in front of a loopback origin, with a shell script in
 * place of yt-dlp, and sends real HTTP requests. Tests change deps or the origin first, call
 * start, and then ask for an address signed by the fixture's own signer. Broken or contradictory
 * hosts are played by RawOrigin, which sends prepared bytes, and read back over a raw connection
 * to see how the transfer ended.
 */
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/core/oneshot.h"
#include "platform/http/client.h"
#include "platform/http/raw_client_for_test.h"
#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/eventually.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/own_socket.h"
#include "platform/testing/raw_origin.h"
#include "platform/testing/temp_dir.h"
#include "search/link/egress/client.h"
#include "search/link/egress/egress_test_support.h"
#include "search/link/link_reply.h"
#include "search/link/media_route.h"
#include "search/link/media_stream.h"
#include "search/link/media_test_support.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using testing::directOptions;
using testing::mediaOrigin;
using testing::request;

// Shared by the token tests and the fixture, and used directly to sign a forged payload below.
const std::string kKey(32, 'k');

linkFormat fmtWith(std::string ext, std::string label = "720p") {
  linkFormat f;
  f.ID = "22";
  f.Ext = std::move(ext);
  f.Label = std::move(label);
  f.rawURL = "http://192.88.99.1/v." + f.Ext;
  return f;
}

TEST(MediaToken, SignedTokensOpenUntilTheyExpire) {
  FakeClock clock;
  // The signer reads the time from this clock, so the test can walk up to the expiry without
  // waiting.
  mediaSigner s(kKey, clock);
  mediaToken t{.URL = "http://x/v.mp4", .Headers = {{"Referer", "http://x/"}}, .Name = "a <b> & c.mp4",
               .Expires = 1'700'000'000 + 1800, .Page = "http://x/page", .FormatID = "22", .Remux = true,
               .AudioID = "140", .Dash = true};
  std::string text = s.signToken(t);
  ASSERT_FALSE(text.empty());
  auto opened = s.openToken(text);
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  // Compares the whole token, so a member lost in signing or opening shows up here.
  EXPECT_EQ(*opened, t);

  // The payload is readable, with the members in their fixed order.
  auto payload = base64UrlDecode(text.substr(0, text.rfind('.')));
  ASSERT_TRUE(payload.has_value());
  EXPECT_TRUE(payload->starts_with(R"({"u":"http://x/v.mp4","h":{"Referer":"http://x/"},"n":)")) << *payload;

  // 30 minutes are 1800 seconds, which brings the clock exactly to Expires; the token still opens
  // there and fails one second later.
  clock.advance(30min);
  EXPECT_TRUE(s.openToken(text).has_value());  // valid through its last second
  clock.advance(1s);
  auto late = s.openToken(text);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), "expired");
}

TEST(MediaToken, ChangedOrForeignTokensDoNotOpen) {
  FakeClock clock;
  mediaSigner s(kKey, clock);
  std::string text = s.signToken(mediaToken{.URL = "http://x/v.mp4", .Expires = 1'700'000'100});
  std::string changed = text;
  // Swaps one base64url character for another, so the text stays well formed and the signature is
  // what fails.
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  mediaSigner restarted(std::string(32, 'z'), clock);  // a new process draws a new key
  struct Case {
    std::string token;
    std::string err;
  };
  // Without a dot there is nothing to split, hence "malformed". The others have one and get as far
  // as the signature; putting a dot in front of a good token does not help, since the signed part
  // is then different.
  const Case cases[] = {
      {"", "malformed token"},
      {"nodot", "malformed token"},
      {"." + text, "bad signature"},
      {changed, "bad signature"},
      {text + "A", "bad signature"},
      {text.substr(0, text.size() - 1), "bad signature"},
  };
  for (const auto& c : cases) {
    auto r = s.openToken(c.token);
    ASSERT_FALSE(r.has_value()) << c.token;
    EXPECT_EQ(r.error().text(), c.err) << c.token;
  }
  EXPECT_EQ(restarted.openToken(text).error().text(), "bad signature");
  // A signed payload that is not a token still fails, with its own error.
  std::string body = base64UrlEncode("[1]");
  // Signed with the real key, so the signature passes and the failure comes from reading "[1]", an
  // array where an object is needed.
  std::string forged = body + "." + base64UrlEncode(hmacSha256(kKey, body));
  EXPECT_FALSE(s.openToken(forged).has_value());
}

TEST(MediaToken, AddressesCarryWhatTheFormatNeeds) {
  FakeClock clock;
  mediaSigner s(kKey, clock);
  ytInfo page;
  page.Title = "Clip: one/two";
  page.WebpageURL = "http://192.88.99.1/page";
  auto open = [&](const std::string& address) {
    EXPECT_TRUE(address.starts_with("/api/link/media?t=")) << address;
    auto t = s.openToken(address.substr(std::string("/api/link/media?t=").size()));
    EXPECT_TRUE(t.has_value());
    // A token that failed to open becomes an empty one, so the test reports mismatches instead of
    // reading a missing value.
    return t.value_or(mediaToken{});
  };

  linkFormat plain = fmtWith("webm");
  plain.headers = {{"User-Agent", "x"}};
  mediaToken t = open(mediaURL(s, page, plain, true));
  EXPECT_EQ(t.URL, plain.rawURL);
  EXPECT_EQ(t.Headers, plain.headers);
  // Colon and slash each become a hyphen, and the label follows in brackets: "Clip: one/two" gives
  // "Clip- one-two [720p]".
  EXPECT_EQ(t.Name, "Clip- one-two [720p].webm");
  EXPECT_EQ(t.Mime, "video/webm");
  // The clock stands at 1'700'000'000, so an address is good for 1800 seconds, half an hour.
  EXPECT_EQ(t.Expires, 1'700'000'000 + 1800);
  EXPECT_EQ(t.Page, page.WebpageURL);
  EXPECT_EQ(t.FormatID, "22");
  EXPECT_FALSE(t.Remux);

  linkFormat hls = fmtWith("mp4");
  hls.Streaming = true;
  hls.Protocol = "m3u8_native";
  t = open(mediaURL(s, page, hls, true));
  EXPECT_TRUE(t.Remux);
  EXPECT_TRUE(t.ADTS);  // HLS audio of unstated codec is taken for AAC
  EXPECT_EQ(t.Name, "Clip- one-two [720p].mp4");  // one ".mp4", not two
  EXPECT_EQ(t.Mime, "video/mp4");
  // A stated codec that is not AAC switches the ADTS handling off; the codec is given in capitals
  // here.
  hls.ACodec = "MP3";
  EXPECT_FALSE(open(mediaURL(s, page, hls, true)).ADTS);
  t = open(mediaURL(s, page, hls, false));  // without ffmpeg: relayed as it is
  EXPECT_FALSE(t.Remux);
  EXPECT_EQ(t.Name, "Clip- one-two [720p].mp4");

  // A picture track with a separate sound track: the token has to carry the second address with
  // its own headers, id and protocol. The name ends in .mp4 although the format says webm, because
  // the joined file is what gets saved.
  linkFormat dash = fmtWith("webm", "1080p");
  dash.Protocol = "http_dash_segments";
  dash.Streaming = true;
  dash.Muxed = true;
  dash.PairedWith = "251";
  dash.pairURL = "http://192.88.99.1/a";
  dash.pairHeaders = {{"Cookie", "c"}};
  dash.pairProtocol = "http_dash_segments";
  t = open(mediaURL(s, page, dash, true));
  EXPECT_EQ(t.Audio, "http://192.88.99.1/a");
  EXPECT_EQ(t.AudioHeaders, dash.pairHeaders);
  EXPECT_EQ(t.AudioID, "251");
  EXPECT_TRUE(t.Remux && t.Dash && t.AudioDash);
  EXPECT_FALSE(t.ADTS);
  EXPECT_EQ(t.Name, "Clip- one-two [1080p].mp4");

  linkFormat none = fmtWith("mp4");
  // With no address to relay there is nothing to sign, and the result is an empty string rather
  // than a link that fails later.
  none.rawURL.clear();
  EXPECT_EQ(mediaURL(s, page, none, true), "");
}

TEST(MediaToken, NamesAndTypes) {
  struct NameCase {
    std::string title, label, ext, want;
  };
  const NameCase names[] = {
      {"a/b:c\nd", "720p", "mp4", "a-b-cd [720p].mp4"},
      {"", "audio 128k", "m4a", "download [audio 128k].m4a"},
      {"..  Trip.  ..", "", "", "Trip..bin"},
      {"x*y?z\"<>|\\\x7f", "", "webm", "x-y-z-----.webm"},
      {std::string(119, 'a') + "\u00e9", "", "mp4", std::string(119, 'a') + ".mp4"},  // no half character
      {std::string(118, 'a') + " \u00e9", "", "mp4", std::string(118, 'a') + ".mp4"},
  };
  for (const auto& c : names) {
    EXPECT_EQ(downloadName(c.title, fmtWith(c.ext, c.label)), c.want) << c.title;
  }
  // The site's label and extension are cleaned like its title before they
  // stand between the quotes of filename=; filename* carries the same name.
  const NameCase sitePieces[] = {
      {"Clip", "720p \"HD\"", "mp4", "attachment; filename=\"Clip [720p -HD-].mp4\"; "
                                     "filename*=UTF-8''Clip%20%5B720p%20-HD-%5D.mp4"},
      {"Clip", "a\\b/c", "m\"p4", "attachment; filename=\"Clip [a-b-c].m-p4\"; filename*=UTF-8''Clip%20%5Ba-b-c%5D.m-p4"},
      {"Clip", "x\r\nSet-Cookie: y\x01", "mp4\x7f",
       "attachment; filename=\"Clip [xSet-Cookie- y].mp4\"; filename*=UTF-8''Clip%20%5BxSet-Cookie-%20y%5D.mp4"},
      {"Caf\u00e9 \"live\"", "\u00e9t\u00e9", "webm",
       "attachment; filename=\"Caf\u00e9 -live- [\u00e9t\u00e9].webm\"; "
       "filename*=UTF-8''Caf%C3%A9%20-live-%20%5B%C3%A9t%C3%A9%5D.webm"},
  };
  for (const auto& c : sitePieces) {
    EXPECT_EQ(contentDisposition(downloadName(c.title, fmtWith(c.ext, c.label))), c.want) << c.label;
  }
  EXPECT_EQ(urlEscapeFilename("a b/\u00e9-._~Z9.mp4"), "a%20b%2F%C3%A9-._~Z9.mp4");
  EXPECT_EQ(contentDisposition("a b.mp4"), "attachment; filename=\"a b.mp4\"; filename*=UTF-8''a%20b.mp4");

  struct TypeCase {
    std::string ext;
    bool streaming;
    std::string want;
  };
  // The extension is matched without regard to case. "ts" has no type of its own, so it gets the
  // HLS type when streaming and nothing otherwise, while mkv keeps its own type even when
  // streaming.
  const TypeCase types[] = {
      {"MP4", false, "video/mp4"},  {"webm", false, "video/webm"}, {"opus", false, "audio/ogg"},
      {"m4a", false, "audio/mp4"},  {"jpeg", false, "image/jpeg"}, {"ts", true, "application/vnd.apple.mpegurl"},
      {"ts", false, ""},            {"mkv", true, "video/x-matroska"},
  };
  for (const auto& c : types) {
    linkFormat f = fmtWith(c.ext);
    f.Streaming = c.streaming;
    EXPECT_EQ(mimeFor(f), c.want) << c.ext;
  }
}

TEST(MediaStream, OnlyMediaTypesAreRelayed) {
  // A kept type comes back in the host's spelling with its parameters. "video/" names no subtype
  // and "videos/mp4" only resembles the prefix, so both are refused.
  const std::pair<std::string, std::string> cases[] = {
      {"video/mp4", "video/mp4"},
      {"audio/mpeg; charset=x", "audio/mpeg; charset=x"},
      {"Application/Vnd.Apple.Mpegurl", "Application/Vnd.Apple.Mpegurl"},
      {"application/x-mpegURL", "application/x-mpegURL"},
      {"application/dash+xml", "application/dash+xml"},
      {"application/mp4", "application/mp4"},
      {"application/octet-stream", "application/octet-stream"},
      {"text/html; charset=utf-8", "application/octet-stream"},
      {"image/svg+xml", "application/octet-stream"},
      {"application/javascript", "application/octet-stream"},
      {"application/xhtml+xml", "application/octet-stream"},
      {"video/", "application/octet-stream"},
      {"videos/mp4", "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(relayedContentType(in), want) << in;
}

TEST(StreamGate, BoundsStreamsInAllAndPerAddress) {
  // Four in all, with the default of three for one address, so each limit can be reached
  // separately.
  streamGate gate(4);
  // Declared after the gate and so destroyed before it; a place calls back into its gate when it
  // goes.
  std::vector<streamGate::place> held;
  for (int i = 0; i < 3; ++i) {
    auto p = gate.acquire("a");
    ASSERT_TRUE(p.has_value());
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(gate.acquire("a").has_value());  // the fourth from one address
  {
    // b's place is held until the end of this block, which makes the total four while c asks.
    auto b = gate.acquire("b");
    ASSERT_TRUE(b.has_value());
    EXPECT_FALSE(gate.acquire("c").has_value());  // four in all
  }
  EXPECT_TRUE(gate.acquire("c").has_value());  // b's place came back (and c's at once)
  // Destroying one place leaves a with two, so a third is allowed again. The total is then 3: two
  // in held and the one in again.
  held.pop_back();
  auto again = gate.acquire("a");
  EXPECT_TRUE(again.has_value());
  EXPECT_EQ(gate.total(), 3);
  // The temporary place is destroyed before the temporary gate, in reverse order of creation, so
  // its release still finds the gate.
  EXPECT_EQ(streamGate(0).acquire("x").has_value(), true);

  streamGate defaults(-1);  // 24 in all
  std::vector<streamGate::place> many;
  // Thirty different addresses, so the limit per address plays no part and the total stops the
  // loop at 24 places.
  for (int i = 0; i < 30; ++i) {
    if (auto p = defaults.acquire(std::to_string(i))) many.push_back(std::move(*p));
  }
  EXPECT_EQ(many.size(), 24u);
}

// The route in front of a loopback origin, with yt-dlp played by a script.
class MediaRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script itself stays the same and runs a second file, so a test can change what yt-dlp
    // does between two requests by rewriting that file alone. exec keeps it all in the process the
    // runner started.
    ytdlpScript = dir.write("yt-dlp", "#!/bin/sh\nexec sh \"$(dirname \"$0\")/yt-dlp.body\" \"$@\"\n");
    ::chmod(ytdlpScript.c_str(), 0755);
    // The default is a failure, so a test that reaches the fallback unexpectedly gets an error
    // instead of an empty success.
    setYtdlp("echo 'ERROR: not scripted' >&2; exit 1");
    runner = std::make_unique<ytdlpRunner>(ytdlpScript, nullptr, 10s);
    deps.signer = std::make_shared<mediaSigner>(kKey);
    deps.gate = std::make_shared<streamGate>(24);
    deps.ytdlp = runner.get();
    // The origins listen on loopback, so the policy has to admit it for these tests.
    deps.mux.policy = testing::loopbackAdmitted();
    deps.mux.ffmpeg = std::nullopt;
    deps.clientIP = [](const http::Request& r) { return r.remoteAddr.substr(0, r.remoteAddr.rfind(':')); };
    deps.setCORS = [](http::ResponseWriter& w) { w.header().set("Access-Control-Allow-Origin", "*"); };
    deps.redact = [](std::string_view s) { return std::string(s.substr(0, s.find('?'))) + "?\u2026"; };
  }
  void setYtdlp(const std::string& body) { dir.write("yt-dlp.body", body); }
  // handleMedia takes a copy of deps, so changes to deps must come before start; what they point
  // to, such as the gate and the runner, stays shared with the test.
  void start() { route.handle("/api/link/media", handleMedia(deps)); }

  std::string address(const mediaToken& t, const std::string& extra = "") {
    return route.url() + "/api/link/media?t=" + deps.signer->signToken(t) + extra;
  }
  // A connection that has asked the route, by a raw request, for /v.mp4 of
  // a raw origin.
  http::testclient::RawConn askFor(const tq::testing::RawOrigin& host) {
    mediaToken t = token("/v.mp4");
    t.URL = host.url() + "/v.mp4";
    http::testclient::RawConn conn(route.port());
    // Connection: close makes the server end the connection after the answer, so reading to the
    // end can tell an orderly end from a reset.
    if (!conn.send("GET /api/link/media?t=" + deps.signer->signToken(t) +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
      conn.close();
    }
    return conn;
  }
  mediaToken token(const std::string& path) {
    return mediaToken{.URL = origin.base() + path, .Name = "Clip [720p].mp4", .Mime = "video/mp4",
                      .Expires = 4'000'000'000, .Page = "http://192.88.99.1/page?id=7", .FormatID = "22"};
  }
  http::ClientResponse get(const std::string& url, http::Headers h = {}) {
    http::HttpClient client(directOptions());
    // A failed transfer is recorded as a test failure and gives back a default response, so the
    // caller's checks still run.
    auto r = client.get(Context::withTimeout(Context::background(), 30s), url, h, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r.value_or(http::ClientResponse{});
  }
  static void expectGuarded(const http::ClientResponse& r) {
    EXPECT_EQ(r.header.get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.get("Content-Security-Policy"), "sandbox");
  }

  // The order of these members matters when the test ends: they are destroyed from the bottom up,
  // so the server goes first, then deps, the origin, the runner that deps points to, and last the
  // directory holding the script.
  tq::testing::TempDir dir;
  std::string ytdlpScript;
  std::unique_ptr<ytdlpRunner> runner;
  mediaOrigin origin;
  mediaDeps deps;
  tq::testing::FakeServer route;
};

TEST_F(MediaRouteTest, DirectRelayStreamsTheFileAndHonoursRanges) {
  std::string file;
  // A repeating alphabet rather than one letter, so a body shifted by a few bytes does not compare
  // equal.
  for (int i = 0; i < 300000; ++i) file += static_cast<char>('a' + i % 26);
  origin.serve("/v.mp4", file, "video/mp4");
  start();

  auto whole = get(address(token("/v.mp4")));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file);
  EXPECT_EQ(whole.header.get("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.header.get("Content-Length"), std::to_string(file.size()));
  EXPECT_EQ(whole.header.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.header.get("ETag"), "\"fixture\"");
  EXPECT_EQ(whole.header.get("Cache-Control"), "private, no-store");
  // Without dl=1 the file is meant for playing, so no file name is sent.
  EXPECT_EQ(whole.header.get("Content-Disposition"), "");
  expectGuarded(whole);

  http::Headers range;
  range.set("Range", "bytes=1000-1999");
  auto part = get(address(token("/v.mp4")), range);
  EXPECT_EQ(part.status, 206);
  // Both ends of a byte range are included: 1000-1999 is 1000 bytes starting at offset 1000.
  EXPECT_EQ(part.body, file.substr(1000, 1000));
  EXPECT_EQ(part.header.get("Content-Range"), "bytes 1000-1999/300000");
  // The host saw the player's range, so the cut was made there and not by reading the whole file
  // through the route.
  EXPECT_EQ(origin.lastRange(), "bytes=1000-1999");

  auto dl = get(address(token("/v.mp4"), "&dl=1"));
  EXPECT_EQ(dl.header.get("Content-Disposition"),
            "attachment; filename=\"Clip [720p].mp4\"; filename*=UTF-8''Clip%20%5B720p%5D.mp4");
  // The value has to be exactly 1; "true" is not taken as a request to save.
  EXPECT_EQ(get(address(token("/v.mp4"), "&dl=true")).header.get("Content-Disposition"), "");
}

// Ranges far larger than one read or one write: the player gets exactly the
// bytes it asked for, in order, whatever the pieces were on the way.
TEST_F(MediaRouteTest, RangedRequestsStreamTheirExactBytes) {
  std::string file((3 << 20) + 4321, '\0');
  // The i / 251 term shifts the pattern as it goes, so pieces that are swapped, repeated or left
  // out change the bytes.
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * 7 + i / 251) % 253);
  origin.serve("/v.mp4", file, "video/mp4");
  start();
  struct Case {
    std::string range;
    size_t from, to;  // inclusive
  };
  // The file has 3,150,049 bytes. An open range ends at the last byte and is still answered with
  // 206; the third case is two bytes on either side of the 1 MiB mark.
  const std::vector<Case> cases = {
      {"bytes=0-", 0, file.size() - 1},
      {"bytes=100000-2999999", 100000, 2999999},
      {"bytes=1048575-1048576", 1048575, 1048576},
      {"bytes=3000000-", 3000000, file.size() - 1},
  };
  for (const auto& c : cases) {
    http::Headers h;
    h.set("Range", c.range);
    auto r = get(address(token("/v.mp4")), h);
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_EQ(r.header.get("Content-Range"),
              "bytes " + std::to_string(c.from) + "-" + std::to_string(c.to) + "/" + std::to_string(file.size()))
        << c.range;
    EXPECT_EQ(r.body.size(), c.to - c.from + 1) << c.range;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(r.body == file.substr(c.from, c.to - c.from + 1)) << c.range;
  }
}

// A host that breaks off midway, with or without a declared length: the
// player's transfer breaks too, and never ends like a whole file.
TEST_F(MediaRouteTest, AHostCutMidwayCutsThePlayersTransfer) {
  const std::string half(3 << 20, 'h');
  origin.server.handle("/sized.mp4", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "video/mp4");
    // Declares 6 MiB and sends 3, so the missing half can be noticed from the length alone.
    w.header().set("Content-Length", std::to_string(2 * half.size()));
    (void)w.write(half);
    (void)dynamic_cast<http::Flusher&>(w).flush();
    http::abortResponse();
  });
  // With no declared length a clean end here would look just like a whole file, so the cut itself
  // has to be passed on.
  origin.server.handle("/unsized.mp4", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "video/mp4");
    (void)w.write(half);
    (void)dynamic_cast<http::Flusher&>(w).flush();
    http::abortResponse();
  });
  start();
  for (const std::string path : {"/sized.mp4", "/unsized.mp4"}) {
    http::HttpClient client(directOptions());
    size_t got = 0;
    auto r = client.stream(
        Context::withTimeout(Context::background(), 30s), request("GET", address(token(path))),
        [](const http::ClientResponse& head) { return head.status == 200; },
        [&](std::string_view d) {
          got += d.size();
          return true;
        });
    EXPECT_FALSE(r.has_value()) << path << ": the cut transfer looked complete after " << got << " bytes";
    // At most what the host sent; bytes still on their way when the connection is cut may be lost,
    // so an exact count cannot be expected.
    EXPECT_LE(got, half.size()) << path;
  }
}

// A host that frames the file by chunks and declares a length beside them:
// the chunks decide. The player is given no length, gets every byte however
// many the length claimed, and sees a reset when the chunks stop short.
TEST_F(MediaRouteTest, AChunkedHostIsRelayedByItsChunksNotItsDeclaredLength) {
  std::string file(200000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + i % 29);
  // 24 chunks of 8192 bytes and one of 3392 make up the 200000.
  const std::string chunks = tq::testing::chunksOf(file, 8192);
  struct Case {
    const char* name;
    std::string length, rest;  // the declared length; what follows the chunks
    bool whole;
  };
  // In the last case the chunk header 2000 is hexadecimal and promises 8192 bytes, but three
  // follow before the host closes.
  const Case cases[] = {
      {"the same length", "200000", std::string(tq::testing::kLastChunk), true},
      {"fewer bytes than the chunks carry", "5000", std::string(tq::testing::kLastChunk), true},
      {"more bytes than the chunks carry", "400000", std::string(tq::testing::kLastChunk), true},
      {"stops inside a chunk", "400000", "2000\r\nabc", false},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::RawOrigin host("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Length: " + c.length + "\r\n\r\n" + chunks + c.rest);
    ASSERT_NE(host.port(), 0);
    http::testclient::RawConn conn = askFor(host);
    ASSERT_TRUE(conn.ok());
    auto end = conn.readToEnd();
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.get("Content-Type"), "video/mp4");
    // The declared length is dropped even in the case where it happens to be right.
    EXPECT_FALSE(r.header.has("Content-Length")) << r.head;
    if (c.whole) {
      EXPECT_EQ(end, http::testclient::RawConn::End::orderly);
      EXPECT_TRUE(r.complete) << r.head;
      EXPECT_EQ(r.body.size(), file.size());
      EXPECT_TRUE(r.body == file);
    } else {
      // The head with status 200 has already gone out by then, so a reset is the one sign of
      // failure left.
      EXPECT_EQ(end, http::testclient::RawConn::End::reset);
      EXPECT_FALSE(r.complete);
    }
  }
}

// A host whose last transfer coding is not chunked ends the file by the
// close: the player is given no length and every byte up to the close,
// decoded when the coding is one libcurl knows.
TEST_F(MediaRouteTest, AHostCodingOtherwiseThanInChunksIsRelayedToTheCloseNotItsDeclaredLength) {
  std::string file(200000, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + i % 29);
  struct Case {
    const char* name;
    std::string coding, wire;
  };
  // Neither body has an end marker of its own in the framing, and the declared 5000 is far below
  // the 200000 bytes of the file. The gzip case has to arrive unpacked, since the comparison below
  // is with the plain file.
  const Case cases[] = {
      {"identity", "identity", file},
      {"gzip", "gzip", tq::testing::gzipStored(file)},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::RawOrigin host("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: " + c.coding +
                                "\r\nContent-Length: 5000\r\n\r\n" + c.wire);
    ASSERT_NE(host.port(), 0);
    http::testclient::RawConn conn = askFor(host);
    ASSERT_TRUE(conn.ok());
    auto end = conn.readToEnd();
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.header.has("Content-Length")) << r.head;
    EXPECT_EQ(end, http::testclient::RawConn::End::orderly);
    EXPECT_TRUE(r.complete) << r.head;
    EXPECT_EQ(r.body.size(), file.size());
    EXPECT_TRUE(r.body == file);
  }
}

// A host that declares two different lengths, or sends chunks before another
// coding, has not said where the file ends: the player gets a 502 and none
// of the host's lengths.
TEST_F(MediaRouteTest, AHostWithTwoLengthsIsABadGateway) {
  // Twenty bytes, so neither 5 nor 7 would be the true length.
  const std::string file = "helloworld0123456789";
  struct Case {
    const char* name;
    std::string framing, wire;
  };
  const Case cases[] = {
      {"two lines", "Content-Length: 5\r\nContent-Length: 7\r\n", file},
      {"one line", "Content-Length: 5, 7\r\n", file},
      {"chunked before another coding", "Transfer-Encoding: chunked, identity\r\n",
       tq::testing::chunksOf(file, 4) + std::string(tq::testing::kLastChunk)},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tq::testing::RawOrigin host("HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n" + c.framing + "\r\n" + c.wire);
    ASSERT_NE(host.port(), 0);
    http::testclient::RawConn conn = askFor(host);
    ASSERT_TRUE(conn.ok());
    auto r = conn.readResponse();
    EXPECT_EQ(r.status, 502) << r.head;
    // One length is allowed because the 502 text may have its own; the joined "5, 7" of the host
    // must not appear.
    EXPECT_LE(r.header.values("Content-Length").size(), 1u) << r.head;
    EXPECT_NE(r.header.get("Content-Length"), "5, 7") << r.head;
    EXPECT_NE(r.header.get("Content-Type"), "video/mp4") << r.head;
  }
}

TEST_F(MediaRouteTest, HostTypesThatCouldRunAsPagesGoOutAsOctetStream) {
  origin.serve("/page.html", "<script>alert(document.cookie)</script>", "text/html");
  origin.serve("/clip.webm", "webm bytes", "video/webm; codecs=vp9");
  origin.fixed("/untyped", 200, "", "");  // an empty body: the origin sniffs no type either
  start();
  struct Case {
    std::string path, tokenType, want;
  };
  // The two rows for /untyped differ only in the token's type, which shows that it is used when
  // the host names none.
  const Case cases[] = {
      {"/clip.webm", "video/mp4", "video/webm; codecs=vp9"},        // the host's type kept
      {"/page.html", "video/mp4", "application/octet-stream"},      // the host's type refused
      {"/untyped", "video/mp4", "video/mp4"},                       // none: the token's
      {"/untyped", "", "application/octet-stream"},                 // neither (ts, aac, flv links)
  };
  for (const auto& c : cases) {
    mediaToken t = token(c.path);
    t.Mime = c.tokenType;
    auto r = get(address(t));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header.get("Content-Type"), c.want) << c.path << " / " << c.tokenType;
    expectGuarded(r);
  }
}

TEST_F(MediaRouteTest, RefusalsAnswerInPlainText) {
  origin.serve("/v.mp4", "x", "video/mp4");
  start();
  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  mediaToken expired = token("/v.mp4");
  expired.Expires = 1'000'000'000;
  // The address is checked before any fetch, so this ends with 403 and not with a failed
  // connection.
  mediaToken inside = token("/v.mp4");
  inside.URL = "http://inside.test/v.mp4";
  mediaToken gone = token("/v.mp4");
  // Loopback is admitted by the policy in these tests, so this one gets past the address check and
  // fails at connecting, on a port where nothing is expected to listen.
  gone.URL = "http://127.0.0.1:1/v.mp4";
  // plainError ends its text with a newline, which the bodies compared below include.
  const std::string invalid = "this download link is no longer valid \u2014 resolve the page again\n";
  const Case cases[] = {
      {route.url() + "/api/link/media", 403, invalid},
      {route.url() + "/api/link/media?t=abc.def", 403, invalid},
      {address(expired), 403, invalid},
      {address(inside), 403, "refusing non-public address\n"},
      {address(gone), 502, "that file's host did not answer\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    EXPECT_EQ(r.body, c.body) << c.url;
    EXPECT_EQ(r.header.get("Content-Type"), "text/plain; charset=utf-8");
    // Refusals carry the cross-origin and guarding headers as well, because serve sets them before
    // its first check.
    EXPECT_EQ(r.header.get("Access-Control-Allow-Origin"), "*");
    expectGuarded(r);
  }
  http::HttpClient client(directOptions());
  // The preflight is answered with 204 and the same guarding headers, before the token is looked
  // at.
  auto options = client.send(Context::background(), request("OPTIONS", address(token("/v.mp4"))), tq::testing::kTestBodyLimit);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 204);
  expectGuarded(*options);
}

TEST_F(MediaRouteTest, HostErrorsAreRelayedWithTheirBody) {
  origin.fixed("/missing", 404, "no such file", "text/plain");
  start();
  auto r = get(address(token("/missing")));
  // A 404 does not lead to yt-dlp, as relay falls back for 401 and 403 alone.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "no such file");
  // The body is the host's own but text/plain is not among the kept types.
  EXPECT_EQ(r.header.get("Content-Type"), "application/octet-stream");
}

TEST_F(MediaRouteTest, RefusedDirectFetchFallsBackToYtdlp) {
  origin.fixed("/locked", 403, "forbidden", "text/plain");
  // Writes its arguments to a file, one to a line, so the command can be checked after the answer
  // has come.
  setYtdlp("printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; printf 'FALLBACK-BYTES'\n");
  start();
  auto r = get(address(token("/locked"), "&dl=1"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "FALLBACK-BYTES");
  EXPECT_EQ(r.header.get("Accept-Ranges"), "none");
  EXPECT_EQ(r.header.get("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header.get("Cache-Control"), "private, no-store");
  EXPECT_NE(r.header.get("Content-Disposition"), "");
  expectGuarded(r);
  std::string args = tq::testing::readText(dir.path() + "/args");
  // The "--" ends the options, so the page address after it cannot be read as one.
  EXPECT_NE(args.find("-f\n22\n--\nhttp://192.88.99.1/page?id=7\n"), std::string::npos) << args;

  // The tool's error line comes back in the answer without its "ERROR: " prefix. Nothing had been
  // sent yet, so the route could still answer 502.
  setYtdlp("echo 'ERROR: [generic] x: HTTP Error 403: Forbidden' >&2; exit 1\n");
  auto failed = get(address(token("/locked"), "&dl=1"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body,
            "that network would not release the file to this server: [generic] x: HTTP Error 403: Forbidden\n");
  // dl=1 was asked, but an error text must not be saved under the clip's name.
  EXPECT_EQ(failed.header.get("Content-Disposition"), "");

  tq::testing::LogCapture log;
  // Success without a byte: the status stays 200 with an empty body, and the log line, with the
  // page's query cut off, is what reports it.
  setYtdlp("exit 0\n");
  auto empty = get(address(token("/locked")));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_TRUE(log.waitFor("link media: resolver fallback produced no bytes for http://192.88.99.1/page?\u2026", 5s));

  // Without a page to fall back on, the refusal goes to the client.
  mediaToken noPage = token("/locked");
  noPage.Page.clear();
  auto relayed = get(address(noPage));
  EXPECT_EQ(relayed.status, 403);
  EXPECT_EQ(relayed.body, "forbidden");
}

// A player that stops taking bytes is dropped once the stall limit has
// passed without one: it sees a reset, its gate place comes back and the
// host's transfer ends. Meanwhile the route's socket to the host holds no
// more than the receive buffer it set, where the kernel would grow one.
TEST_F(MediaRouteTest, APlayerThatTakesNothingIsDroppedAndItsPlaceAndHostTransferComeBack) {
  OneShot hostEnded;  // outlives the origin, whose handler fires it
  origin.server.handle("/endless.mp4", [&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "video/mp4");
    // 16384 pieces of 64 KiB are 1 GiB, far more than the buffers on the way can hold; the loop
    // ends early once a write or flush fails, which is what the test waits for.
    const std::string piece(64 << 10, 'v');
    for (int i = 0; i < 16384 && w.write(piece) && dynamic_cast<http::Flusher&>(w).flush(); ++i) {
    }
    hostEnded.fire();
  });
  deps.mux.stall = 2s;
  start();
  http::testclient::RawConn player(route.port());
  int small = 4 << 10;
  // A small receive buffer lets the player's side fill quickly, so the route's writes come to a
  // halt soon after the player stops reading.
  ASSERT_EQ(::setsockopt(player.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ASSERT_TRUE(player.send("GET /api/link/media?t=" + deps.signer->signToken(token("/endless.mp4")) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Reading the status line shows that the stream has started, so the gate must count it by now.
  auto status = player.readLine();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, "HTTP/1.1 200 OK");
  EXPECT_EQ(deps.gate->total(), 1);
  const int toHost = tq::testing::ownSocket(0, origin.server.port());
  ASSERT_GE(toHost, 0);
  // Compared with what the system reports after such a setting, not with the number itself,
  // because Linux reports twice the size asked for.
  EXPECT_EQ(tq::testing::receiveBufferOf(toHost), tq::testing::receiveBufferAfterSetting(kRelayReceiveBuffer));

  // From here on the player reads nothing.
  EXPECT_TRUE(hostEnded.waitUntil(std::chrono::steady_clock::now() + 60s));
  // Polled, because the host's handler can finish a moment before the route's handler returns and
  // gives up its place.
  EXPECT_TRUE(tq::testing::eventually([&] { return deps.gate->total() == 0; }));
  EXPECT_EQ(player.readToEnd(), http::testclient::RawConn::End::reset);
}

TEST_F(MediaRouteTest, AFourthStreamFromOneAddressWaits) {
  origin.hold("/slow");
  start();
  std::vector<std::thread> streams;
  // One element per thread, sized in advance, so the threads write to separate places; the values
  // are read after the joins.
  std::vector<int> statuses(3);
  for (int i = 0; i < 3; ++i) {
    streams.emplace_back([&, i] { statuses[i] = get(address(token("/slow"))).status; });
  }
  // A request reaches the host only after it has passed the gate, so three held requests mean
  // three places taken.
  ASSERT_TRUE(origin.waitHeld(3));
  // /v.mp4 is not served yet; the gate answers before the host would be asked.
  auto fourth = get(address(token("/v.mp4")));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.body, "too many downloads at once from this address\n");
  origin.release();
  for (auto& t : streams) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  origin.serve("/v.mp4", "x", "video/mp4");
  EXPECT_EQ(get(address(token("/v.mp4"))).status, 200);  // the places came back
}

// The fallback's yt-dlp takes one of the runner's places like a probe: with
// every place that streams may hold held (of two places, one), a fallback
// waits a probe's time for one and then answers that the resolver is busy,
// starting nothing.
TEST_F(MediaRouteTest, AFallbackThatFindsNoYtdlpPlaceAnswersBusy) {
  origin.fixed("/locked", 403, "forbidden", "text/plain");
  // Notes each start in a file, then waits for the file "go", so the test decides when the first
  // stream gives its place back.
  setYtdlp("d=$(dirname \"$0\"); echo start >> \"$d/starts\"\n"
           "while [ ! -e \"$d/go\" ]; do sleep 0.02; done; printf 'HELD-BYTES'\n");
  // Replacing the runner destroys the old one, so deps.ytdlp has to be set again before start
  // copies it. The 300ms bounds the second request's wait.
  runner = std::make_unique<ytdlpRunner>(ytdlpScript, nullptr, 300ms, runnerEnvironment{}, 2);
  deps.ytdlp = runner.get();
  start();
  http::ClientResponse first;
  std::thread held([&] { first = get(address(token("/locked"))); });
  // The second request goes out only once the first holds its place; otherwise either of the two
  // could be the one turned away.
  EXPECT_TRUE(tq::testing::eventually([&] { return runner->places().held() == 1; }));
  auto busy = get(address(token("/locked")));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "the link resolver is busy right now \u2014 try again in a moment\n");
  dir.write("go", "");
  held.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "HELD-BYTES");
  // A single line: the request that was answered as busy started no process.
  EXPECT_EQ(tq::testing::readText(dir.path() + "/starts"), "start\n");
}

// Behind the loopback proxy, every address of one /64 is one client.
TEST_F(MediaRouteTest, OneIPv6Slash64SharesOneClientsStreams) {
  // Takes the client from X-Forwarded-For, which it may do here because the test connects from
  // loopback.
  deps.clientIP = linkClientIP;
  origin.hold("/slow");
  origin.serve("/v.mp4", "x", "video/mp4");
  start();
  auto from = [](const std::string& client) {
    http::Headers h;
    h.set("X-Forwarded-For", client);
    return h;
  };
  std::vector<std::thread> streams;
  std::vector<int> statuses(3);
  for (int i = 0; i < 3; ++i) {
    // The three addresses and the fourth below share their first four groups, 2001:db8:7:7, which
    // are the 64 bits that count.
    const std::string client = "2001:db8:7:7::" + std::to_string(i + 1);
    // client is captured by value, as it ends with this turn of the loop while the thread runs on.
    streams.emplace_back([&, i, client] { statuses[i] = get(address(token("/slow")), from(client)).status; });
  }
  ASSERT_TRUE(origin.waitHeld(3));
  auto fourth = get(address(token("/v.mp4")), from("2001:db8:7:7:abcd::9"));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_EQ(fourth.body, "too many downloads at once from this address\n");
  // The fourth group is 8 instead of 7, so this is another client and is let in while the first
  // three streams are still held.
  EXPECT_EQ(get(address(token("/v.mp4")), from("2001:db8:7:8::1")).status, 200) << "another /64";
  origin.release();
  for (auto& t : streams) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
}

TEST(StreamGate, AMappedAddressCountsAsItsIPv4) {
  streamGate gate(24);
  std::vector<streamGate::place> held;
  // Two spellings of one address fill its three places together, so a fourth is refused in either
  // form.
  for (const char* a : {"198.51.100.7", "::ffff:198.51.100.7", "198.51.100.7"}) {
    auto p = gate.acquire(a);
    ASSERT_TRUE(p.has_value()) << a;
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(gate.acquire("::ffff:198.51.100.7").has_value());
  EXPECT_TRUE(gate.acquire("198.51.100.8").has_value());
  held.clear();
  EXPECT_EQ(gate.total(), 0);
}

}  // namespace
}  // namespace tq::search
