/*
 * Checks a FakeServer from both ends over real HTTP on the loopback address: what a libcurl client
 * receives, and what the server recorded about the request. Each test builds its own server, sets
 * routes, and then calls fetch(), which blocks for one request and returns a CurlReply. Routes
 * must be set before the fetch that relies on them, and the recorded log is read after it.
 */
#include "platform/testing/fake_server.h"

#include <curl/curl.h>

#include <gtest/gtest.h>

namespace tq::testing {
namespace {

struct CurlReply {
  long status = 0;
  std::string body;
  std::string contentType;
};

// libcurl takes any return other than the full byte count as a write error and aborts the
// transfer.
size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

CurlReply fetch(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                const std::vector<std::string>& headers = {}) {
  CurlReply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Replaces only the method word; the body options below decide whether a body goes out, so PUT
  // with "data" works too.
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (!body.empty()) {
    // libcurl keeps this pointer without copying, so body must outlive the transfer; the explicit
    // size lets it hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  // The string belongs to the handle, so it is copied before cleanup; it is null when the reply
  // had no Content-Type.
  if (ct) r.contentType = ct;
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return r;
}

TEST(FakeServer, RepliesAndRecords) {
  FakeServer fake;
  EXPECT_EQ(fake.url(), "http://127.0.0.1:" + std::to_string(fake.port()));
  fake.reply("/api/v1/items", 200, R"({"ok":true})");
  CurlReply r = fetch(fake.url() + "/api/v1/items?page=2", "POST", "payload", {"X-Api-Key: k1"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.contentType, "application/json");

  auto log = fake.requests();
  // Fatal, because log[0] below needs an entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].target, "/api/v1/items?page=2");
  EXPECT_EQ(log[0].path, "/api/v1/items");
  EXPECT_EQ(log[0].rawQuery, "page=2");
  // Sent as X-Api-Key, so this also shows that lookup ignores case.
  EXPECT_EQ(log[0].header.get("x-api-key"), "k1");
  EXPECT_EQ(log[0].header.get("Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(log[0].body, "payload");
  EXPECT_EQ(fake.requestCount("/api/v1/items"), 1u);
  EXPECT_EQ(fake.requestCount("/other"), 0u);
  fake.clearRequests();
  EXPECT_TRUE(fake.requests().empty());
}

TEST(FakeServer, UnroutedPathsAndFallback) {
  FakeServer fake;
  CurlReply r = fetch(fake.url() + "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  fake.fallback([](http::ResponseWriter& w, http::Request& req) {
    w.writeHeader(418);
    (void)w.write("fallback " + req.url.path);
  });
  r = fetch(fake.url() + "/missing");
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "fallback /missing");
  // The 404 and the fallback's answer both count: requests without a route are recorded too.
  EXPECT_EQ(fake.requestCount("/missing"), 2u);
}

TEST(FakeServer, LaterHandlerReplacesEarlierAndSeesTheBody) {
  FakeServer fake;
  fake.reply("/x", 500, "old", "text/plain");
  fake.handle("/x", [](http::ResponseWriter& w, http::Request& req) {
    auto body = req.readBody(1 << 20);
    w.header().set("Content-Type", "text/plain");
    (void)w.write("new:" + (body ? *body : std::string("ERR")) + ":" + req.method);
  });
  CurlReply r = fetch(fake.url() + "/x", "PUT", "data");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "new:data:PUT");
  // The handler has read the body itself, yet the record still holds it.
  EXPECT_EQ(fake.requests().at(0).body, "data");
}

TEST(FakeServer, ManyRequestsInParallel) {
  FakeServer fake;
  fake.reply("/p", 200, "ok", "text/plain");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) EXPECT_EQ(fetch(fake.url() + "/p").body, "ok");
    });
  }
  // Joining first ends every use of fake by the threads and makes the count final: 8 threads times
  // 10 requests is 80.
  for (auto& t : threads) t.join();
  EXPECT_EQ(fake.requestCount("/p"), 80u);
}

}  // namespace
}  // namespace tq::testing
