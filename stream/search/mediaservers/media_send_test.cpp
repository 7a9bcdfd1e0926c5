#include "search/mediaservers/media_send.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_server.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;

struct Reply {
  std::vector<int> n;
};
Status readJson(const json::Node& v, Reply& r) { return json::ObjectReader(v).field("n", r.n).done(); }

http::ClientRequest getOf(const std::string& address) {
  http::ClientRequest req;
  req.url = address;
  return req;
}

TEST(MediaSendTest, OutcomeOfACall) {
  FakeServer srv;
  srv.reply("/ok", 200, R"({"n":[1,2]} trailing)");
  srv.reply("/bad-json", 200, R"({"n":"x"})");
  srv.reply("/refused", 401, "   " + std::string(600, 'x') + "  ");
  srv.reply("/quiet", 503, "  \n ");
  http::HttpClient hc;
  const auto ctx = Context::background();

  Reply r;
  ASSERT_TRUE(mediaSend(hc, ctx, getOf(srv.url() + "/ok"), kMediaRecordLimit, &r));
  EXPECT_EQ(r.n, (std::vector<int>{1, 2}));
  EXPECT_TRUE(mediaSend(hc, ctx, getOf(srv.url() + "/ok"), kMediaRecordLimit, nullptr));

  auto bad = mediaSend(hc, ctx, getOf(srv.url() + "/bad-json"), kMediaRecordLimit, &r);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().is(kMediaHTTPError));
  EXPECT_FALSE(bad.error().is(kMediaTransportError));

  // The error keeps the path only: neither host nor query (which may hold a key).
  auto refused = mediaSend(hc, ctx, getOf(srv.url() + "/refused?api_key=secret"), kMediaRecordLimit, &r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GET /refused: status 401: " + std::string(509, 'x'));
  EXPECT_EQ(mediaHTTPStatus(Error("wrapped: " + refused.error().text(), refused.error())), 401);
  auto fields = asMediaHTTPError(refused.error());
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->URL, "/refused");

  auto quiet = mediaSend(hc, ctx, getOf(srv.url() + "/quiet"), kMediaRecordLimit, nullptr);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().text(), "GET /quiet: status 503");

  // Port 1 on loopback: nobody listens, so no reply.
  auto none = mediaSend(hc, ctx, getOf("http://127.0.0.1:1/x?api_key=secret"), kMediaRecordLimit, nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kMediaTransportError));
  EXPECT_EQ(mediaHTTPStatus(none.error()), 0);
}

TEST(MediaSendTest, ItemGoneIsFoundThroughWrapping) {
  EXPECT_EQ(mediaItemGone().text(), "the server does not have this item");
  const Error wrapped = mediaItemGoneWrap("Plex has no item 9");
  EXPECT_EQ(wrapped.text(), "the server does not have this item: Plex has no item 9");
  EXPECT_TRUE(Error("outer: " + wrapped.text(), wrapped).is(errMediaItemGone));
  EXPECT_FALSE(Error("the server does not have this item").is(errMediaItemGone));
}

TEST(MediaSendTest, ContainerMime) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ts", "video/mp2t"},      {" M2TS ", "video/mp2t"},       {"mpegts", "video/mp2t"},
      {"mp4", "video/mp4"},      {"m4v", "video/mp4"},           {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},    {"mov,mp4,m4a", "video/quicktime"}, {"avi", "video/x-msvideo"},
      {"m3u8", "application/x-mpegURL"}, {"", ""},                {"  ", ""},
      {"FLV", "video/flv"},
  };
  for (const auto& [container, mime] : cases) EXPECT_EQ(jellyfinMime(container), mime) << container;
}

struct FixedRandom : RandomSource {
  bool broken = false;
  Result<std::string> bytes(size_t n) override {
    if (broken) return failf("no entropy");
    return std::string("\x01\x23\x45\x67\x89\xab\xcd\xef").substr(0, n);
  }
};

TEST(MediaSendTest, SessionIds) {
  FixedRandom r;
  EXPECT_EQ(mediaRandomSession(r), "veskit-0123456789abcdef");
  r.broken = true;
  const std::string fallback = mediaRandomSession(r);
  ASSERT_TRUE(fallback.starts_with("veskit-"));
  EXPECT_GT(fallback.size(), 7u + 10u);
  EXPECT_EQ(fallback.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 7), std::string::npos);
  const std::string a = mediaRandomSession(), b = mediaRandomSession();
  EXPECT_EQ(a.size(), 7u + 16u);
  EXPECT_NE(a, b);
}

TEST(MediaSendTest, SameHost) {
  const std::string base = "http://jf.lan:8096";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://jf.lan:8096/Videos/1/master.m3u8", true},
      {"http://JF.lan:8096/x", true},
      {"http://jf.lan:8097/x", false},
      {"https://jf.lan:8096/x", false},
      {"http://cdn.example/x", false},
      {"http://jf.lan:8096@cdn.example/x", false},
      {"http://jf.lan:8096.cdn.example/x", false},
      {"/Videos/1", false},
      {"", false},
  };
  for (const auto& [address, same] : cases) EXPECT_EQ(mediaSameHost(base, address), same) << address;
}

}  // namespace
}  // namespace tq::search
