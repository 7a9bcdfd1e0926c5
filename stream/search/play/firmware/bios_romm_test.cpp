/*
 * Exercises the RomM firmware source at two levels: the choice of one firmware file per core from
 * plain platform rows, and the live source talking to a local fake server. FakeLibrary hands out
 * numbered tokens and demands them back on later calls, while its server records the requests, so
 * a test can tell what was fetched from what was answered from memory. Rules about time run on a
 * FakeClock that the test advances by hand. The usual path is a lookup that builds the index, then
 * Prefetch to download the bytes, then Open to hand them out.
 */
#include "search/play/firmware/bios_romm.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/oneshot.h"
#include "platform/testing/fake_server.h"

namespace tq::search {
namespace {

using tq::testing::FakeServer;
using namespace std::chrono_literals;

// Repeatable bytes: a test gets the expected content by calling this again with the same
// arguments. Seed 5 starts 5, 36, 67 and seed 6 starts 6, 37, 68, which lets a test tell an old
// file from its replacement.
std::string generated(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 253);
  return s;
}

// The hash is derived from the id, so row 7 carries "sha-7" and the hash check shows which row an
// entry was built from.
rommFirmwareRow row(int64_t id, std::string name, int64_t size, bool missing = false) {
  return rommFirmwareRow{id, std::move(name), size, "sha-" + std::to_string(id), missing};
}

// Several cases list the losing row first, so code that simply took the first usable row would
// fail: scph5502.bin comes before scph5501.bin, yet the latter must win. 2097152 is 2 * 1024 *
// 1024, the largest size still accepted.
TEST(RommFirmwareIndexTest, PicksPerCore) {
  struct Case {
    std::string name;
    std::vector<rommPlatformRow> platforms;
    std::map<std::string, std::pair<int64_t, std::string>> want;  // core -> id, name
  } cases[] = {
      {"trimmed name of any case on the colecovision slug",
       {{1, "colecovision", "", {row(7, "  COLECOVISION.ROM ", 8192)}}},
       {{"coleco", {7, "COLECOVISION.ROM"}}}},
      {"missing, empty and oversized rows are passed over; exactly 2 MiB is taken",
       {{1, "colecovision", "", {row(1, "colecovision.rom", 8192, true), row(2, "colecovision.rom", 0),
                                 row(3, "colecovision.rom", 2097153), row(4, "colecovision.rom", 2097152)}}},
       {{"coleco", {4, "colecovision.rom"}}}},
      {"nothing usable gives no entry",
       {{1, "colecovision", "", {row(1, "colecovision.rom", 8192, true), row(3, "coleco.rom", 2097153)}}},
       {}},
      {"requirement order beats library order",
       {{1, "colecovision", "", {row(1, "coleco.rom", 8192), row(2, "colecovision.rom", 8192)}}},
       {{"coleco", {2, "colecovision.rom"}}}},
      {"a platform known only by its fs_slug, in any case",
       {{1, "", " ColecoVision ", {row(5, "coleco.rom", 8192)}}},
       {{"coleco", {5, "coleco.rom"}}}},
      {"each core from its own platform; unrelated platforms ignored",
       {{1, "psx", "psx", {row(8, "scph5502.bin", 524288), row(9, "scph5501.bin", 524288)}},
        {2, "amiga", "amiga", {row(10, "kick40068.A1200", 524288)}},
        {3, "nes", "nes", {row(11, "colecovision.rom", 8192)}}},
       {{"psx", {9, "scph5501.bin"}}, {"amiga", {10, "kick40068.A1200"}}}},
  };
  for (const auto& c : cases) {
    auto index = rommFirmwareIndex(c.platforms);
    // The loop below only visits expected cores, so an entry for an unexpected core would be
    // noticed here alone.
    ASSERT_EQ(index.size(), c.want.size()) << c.name;
    for (const auto& [core, want] : c.want) {
      auto it = index.find(core);
      ASSERT_NE(it, index.end()) << c.name << ": " << core;
      EXPECT_EQ(it->second.Core, core) << c.name;
      EXPECT_EQ(it->second.ID, want.first) << c.name;
      EXPECT_EQ(it->second.Name, want.second) << c.name;
      EXPECT_EQ(it->second.SHA1, "sha-" + std::to_string(want.first)) << c.name;
    }
  }
}

// A RomM library with firmware. Declare what the handlers read first.
struct FakeLibrary {
  // Guards the fields that the server's handlers share with the test body.
  std::mutex mu;
  // Never reset, so the token after t1 is t2 even when a test has emptied the accepted set.
  int issued = 0;
  std::set<std::string> accepted;
  int platformsStatus = 200;
  std::string platforms;
  std::map<std::string, std::string> content;  // request path -> bytes
  int contentStatus = 200;
  // Members are destroyed in reverse order, so the server goes first, while the state its handlers
  // use still exists.
  FakeServer srv;  // last

  FakeLibrary() {
    srv.handle("/api/token", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      const std::string t = "t" + std::to_string(++issued);
      accepted.insert(t);
      (void)w.write(fmt::format(R"({{"access_token":"{}","expires":3600}})", t));
    });
    srv.handle("/api/platforms", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard<std::mutex> lock(mu);
      // The token is checked before the configured status is used, so a 500 set by a test reaches
      // only a request with an accepted token.
      if (!allowed(r)) return w.writeHeader(401);
      w.writeHeader(platformsStatus);
      (void)w.write(platforms);
    });
    // Firmware downloads land here unless a test registers a route for them. An unknown path gives
    // 404; a known one gives contentStatus, with the stored bytes only when that is 200.
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard<std::mutex> lock(mu);
      if (!allowed(r)) return w.writeHeader(401);
      auto it = content.find(r.url.path);
      if (it == content.end()) return w.writeHeader(404);
      w.writeHeader(contentStatus);
      (void)w.write(contentStatus == 200 ? it->second : "denied");
    });
  }
  // The caller must hold mu: accepted is read here, and the mutex can't be locked twice by one
  // thread. "Bearer " is 7 characters long, so "Bearer t1" is looked up as "t1".
  bool allowed(const http::Request& r) {
    const std::string auth = r.header.get("Authorization");
    return auth.starts_with("Bearer ") && accepted.count(auth.substr(7)) != 0;
  }
  // Both values change under one lock, so a response can't pair a new status with an old body.
  void setPlatforms(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu);
    platformsStatus = status;
    platforms = std::move(body);
  }
  // The trailing slash is deliberate input: requests are counted by exact path, such as
  // /api/platforms, so the client has to join addresses without doubling it.
  rommConfig config() {
    rommConfig cfg;
    cfg.BaseURL = srv.url() + "/";
    cfg.Username = "u";
    cfg.Password = "p";
    return cfg;
  }
};

// The padded hash must come out as "abc". The platform id 3 differs from the firmware id 7, so a
// content path with 7 in it shows which id the download used.
constexpr const char* kColecoPlatforms =
    R"([{"id":3,"slug":"colecovision","fs_slug":"colecovision","firmware":[
         {"id":7,"file_name":"COLECOVISION.ROM","file_size_bytes":8192,"sha1_hash":" abc ","missing_from_fs":false}]}])";

TEST(RommFirmwareTest, IndexIsBuiltOnceAndRefreshedAfterFifteenMinutes) {
  FakeLibrary lib;
  lib.setPlatforms(200, kColecoPlatforms);
  FakeClock clock;
  rommFirmware src(lib.config(), &clock);
  EXPECT_FALSE(src.Cached("coleco")) << "nothing is known before the first build";

  auto fw = src.Firmware(Context::background(), "coleco");
  ASSERT_TRUE(fw);
  EXPECT_EQ(fw->Name, "COLECOVISION.ROM");
  EXPECT_EQ(fw->ID, 7);
  EXPECT_EQ(fw->Size, 8192);
  EXPECT_EQ(fw->SHA1, "abc");
  // A core missing from the listing is answered from the index just built: the total below leaves
  // room for one token call and one platforms call only.
  EXPECT_FALSE(src.Firmware(Context::background(), "psx"));
  ASSERT_TRUE(src.Cached("coleco"));
  auto reqs = lib.srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // This comparison would also hold if both searches found nothing, so the next check rules that
  // out.
  EXPECT_EQ(reqs[0].body.find("scope=firmware.read+platforms.read"), reqs[0].body.find("scope="));
  EXPECT_NE(reqs[0].body.find("scope=firmware.read+platforms.read"), std::string::npos);
  EXPECT_EQ(reqs[1].header.get("Authorization"), "Bearer t1");

  // One second short of the limit, the old entry is still served although the library is now
  // empty.
  clock.advance(14min + 59s);
  lib.setPlatforms(200, "[]");
  EXPECT_TRUE(src.Firmware(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 1u);

  // The age is now exactly 15 minutes, which already counts as stale.
  clock.advance(1s);
  EXPECT_FALSE(src.Firmware(Context::background(), "coleco")) << "the rebuilt index no longer holds it";
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 2u);
}

TEST(RommFirmwareTest, FailedBuildKeepsThePreviousIndexAndWaitsAMinute) {
  FakeLibrary lib;
  lib.setPlatforms(500, "down");
  FakeClock clock;
  rommFirmware src(lib.config(), &clock);

  // No index yet: the failure leaves nothing, and the next try waits.
  EXPECT_FALSE(src.Firmware(Context::background(), "coleco"));
  // The library has recovered, but 59 seconds after the failure no retry is due yet, so the lookup
  // still finds nothing and sends no request.
  clock.advance(59s);
  lib.setPlatforms(200, kColecoPlatforms);
  EXPECT_FALSE(src.Firmware(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 1u);
  clock.advance(1s);
  ASSERT_TRUE(src.Firmware(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 2u);

  // A stale index whose rebuild fails keeps answering.
  clock.advance(15min);
  // A 200 answer whose body does not parse has to count as a failed build, just as the 500 did.
  lib.setPlatforms(200, "{not json");
  EXPECT_TRUE(src.Firmware(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 3u);
  // Halfway through the one-minute wait the stale entry is served without a request; the second 30
  // seconds complete the wait and let the fourth request through.
  clock.advance(30s);
  EXPECT_TRUE(src.Firmware(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 3u);
  clock.advance(30s);
  lib.setPlatforms(200, kColecoPlatforms);
  EXPECT_TRUE(src.Firmware(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 4u);
}

TEST(RommFirmwareTest, CancelledRequestStillBuildsTheIndex) {
  FakeLibrary lib;
  lib.setPlatforms(200, kColecoPlatforms);
  rommFirmware src(lib.config());
  // Cancelled before the lookup starts, so a build that ran under the caller's own context would
  // be cut off.
  auto gone = Context::withCancel(Context::background());
  gone->cancel();
  auto fw = src.Firmware(gone, "coleco");
  ASSERT_TRUE(fw) << "a caller that went away must not spoil the next minute's lookups";
  EXPECT_TRUE(src.Cached("coleco"));
}

TEST(RommFirmwareTest, CallersDuringABuildUseTheCurrentIndexWithoutWaiting) {
  FakeLibrary lib;
  OneShot entered, release;
  // Takes over from FakeLibrary's handler and holds the build open: entered tells the test that
  // the request has arrived, and release lets the answer go out.
  lib.srv.handle("/api/platforms", [&](http::ResponseWriter& w, http::Request&) {
    entered.fire();
    release.wait();
    (void)w.write(kColecoPlatforms);
  });
  rommFirmware src(lib.config());
  std::optional<libraryFirmware> first;
  // The first lookup blocks until the handler answers, so it needs a thread of its own.
  std::thread builder([&] { first = src.Firmware(Context::background(), "coleco"); });
  entered.wait();
  // Release has not fired at this point, so a lookup that waited for the running build would hang
  // here.
  EXPECT_FALSE(src.Firmware(Context::background(), "coleco")) << "no index yet, and no second build";
  release.fire();
  // The builder thread writes first, so it must be joined before the value is read.
  builder.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(lib.srv.requestCount("/api/platforms"), 1u);
}

TEST(RommFirmwareTest, PrefetchDownloadsOnceAndOpenServesTheKeptBytes) {
  FakeLibrary lib;
  lib.setPlatforms(200, kColecoPlatforms);
  const std::string bytes = generated(8192, 5);
  lib.content["/api/firmware/7/content/COLECOVISION.ROM"] = bytes;
  rommFirmware src(lib.config());
  // The second round has to work from the kept bytes: both calls succeed again while the content
  // path is still requested once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(src.Prefetch(Context::background(), "coleco"));
    auto got = src.Open(Context::background(), "coleco");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bytes, bytes);
    EXPECT_EQ(got->firmware.Name, "COLECOVISION.ROM");
  }
  EXPECT_EQ(lib.srv.requestCount("/api/firmware/7/content/COLECOVISION.ROM"), 1u);
  auto reqs = lib.srv.requests();
  // The download was the last request, and it reused the token obtained for the index build.
  EXPECT_EQ(reqs.back().header.get("Authorization"), "Bearer t1");

  auto none = src.Open(Context::background(), "psx");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "the library holds no firmware for psx");
  auto unprefetched = src.Prefetch(Context::background(), "psx");
  ASSERT_FALSE(unprefetched);
  EXPECT_EQ(unprefetched.error().text(), "the library holds no firmware for psx");
}

// Open runs under a place of the answer bound and never asks the library:
// not before Prefetch kept the bytes, and not when the index was rebuilt
// between Prefetch and Open and names a file that is not kept yet.
TEST(RommFirmwareTest, OpenNeverDownloads) {
  FakeLibrary lib;
  lib.setPlatforms(200, kColecoPlatforms);
  lib.content["/api/firmware/7/content/COLECOVISION.ROM"] = generated(8192, 5);
  lib.content["/api/firmware/8/content/COLECOVISION.ROM"] = generated(8192, 6);
  FakeClock clock;
  rommFirmware src(lib.config(), &clock);
  // Builds the index alone, so the early Open knows of the file but has no bytes for it.
  ASSERT_TRUE(src.Firmware(Context::background(), "coleco"));
  auto early = src.Open(Context::background(), "coleco");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "the library's firmware for coleco has not been downloaded yet");
  EXPECT_EQ(lib.srv.requestCount("/api/firmware/7/content/COLECOVISION.ROM"), 0u);

  ASSERT_TRUE(src.Prefetch(Context::background(), "coleco"));
  EXPECT_EQ(lib.srv.requestCount("/api/firmware/7/content/COLECOVISION.ROM"), 1u);
  // Between the two, the library's file is replaced and the index rebuilt.
  clock.advance(rommFirmware::kFresh);
  std::string replaced = kColecoPlatforms;
  // Only the firmware id matches this text, as the platform's id is 3. Name, size and hash stay
  // the same, so the id alone separates the new file from the one whose bytes are kept.
  replaced.replace(replaced.find("\"id\":7"), 6, "\"id\":8");
  lib.setPlatforms(200, replaced);
  auto rebuilt = src.Firmware(Context::background(), "coleco");
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->ID, 8);
  // Counts requests to every path, so a token or platforms call made by Open would show up too.
  const size_t asked = lib.srv.requests().size();
  auto late = src.Open(Context::background(), "coleco");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the library's firmware for coleco has not been downloaded yet");
  EXPECT_EQ(lib.srv.requests().size(), asked) << "Open asked the library";

  ASSERT_TRUE(src.Prefetch(Context::background(), "coleco"));
  auto opened = src.Open(Context::background(), "coleco");
  ASSERT_TRUE(opened) << opened.error().text();
  // Seed 6 is the content of file 8; the bytes kept earlier for file 7 came from seed 5.
  EXPECT_EQ(opened->bytes, generated(8192, 6));
  EXPECT_EQ(opened->firmware.ID, 8);
}

TEST(RommFirmwareTest, PrefetchRefusesBadDownloads) {
  struct Case {
    std::string name;
    int status;
    size_t size;
    std::string wantError;  // empty: accepted
  } cases[] = {
      {"exactly 2 MiB", 200, 2097152, ""},
      {"one byte over", 200, 2097153, "COLECOVISION.ROM is past the 2.0 MiB ceiling for a firmware file"},
      {"empty", 200, 0, "the library served an empty firmware file"},
      {"missing", 404, 10, "GET firmware content: status 404"},
  };
  for (const auto& c : cases) {
    FakeLibrary lib;
    lib.setPlatforms(200, kColecoPlatforms);
    // The listing declares 8192 bytes in each case while the served length varies, so the outcome
    // depends on what arrives and not on the declared size.
    lib.content["/api/firmware/7/content/COLECOVISION.ROM"] = generated(c.size, 1);
    lib.contentStatus = c.status;
    rommFirmware src(lib.config());
    auto got = src.Prefetch(Context::background(), "coleco");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      auto opened = src.Open(Context::background(), "coleco");
      ASSERT_TRUE(opened) << c.name << ": " << opened.error().text();
      EXPECT_EQ(opened->bytes.size(), c.size) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.wantError) << c.name;
    // The size refusals follow a 200 answer, so only the HTTP failure has a status to recover from
    // its error.
    if (c.status != 200) {
      EXPECT_EQ(gameHTTPStatus(got.error()), c.status) << c.name;
    }
  }
}

// The download carries the bearer token: a library that sends it to another
// host is not followed, and the error names where it pointed.
TEST(RommFirmwareTest, DownloadRedirectedToAnotherHostIsRefused) {
  FakeServer other;
  other.fallback([](http::ResponseWriter& w, http::Request&) { (void)w.write("bytes"); });
  const std::string away = "http://localhost:" + std::to_string(other.port()) + "/cdn/COLECOVISION.ROM";
  FakeLibrary lib;
  lib.setPlatforms(200, kColecoPlatforms);
  lib.srv.handle("/api/firmware/7/content/COLECOVISION.ROM", [&](http::ResponseWriter& w, http::Request&) {
    // The query is added to the header only. The expected message holds the address without it, so
    // the signature must not appear in the error.
    w.header().set("Location", away + "?sig=abc");
    w.writeHeader(302);
  });
  rommConfig cfg = lib.config();
  cfg.Name = "Attic";
  rommFirmware src(cfg);
  auto got = src.Prefetch(Context::background(), "coleco");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Attic redirected to " + away + "; set its address to that server");
  // The other server would have answered, so its empty log shows that the redirect was not
  // followed and the token did not travel.
  EXPECT_TRUE(other.requests().empty());
}

TEST(RommFirmwareTest, RefusedTokenOnDownloadIsFetchedAgainOnce) {
  FakeLibrary lib;
  lib.setPlatforms(200, kColecoPlatforms);
  lib.content["/api/firmware/7/content/COLECOVISION.ROM"] = generated(100, 2);
  rommFirmware src(lib.config());
  // Obtains t1 through the index build, so the source already holds a token when the server
  // forgets it.
  ASSERT_TRUE(src.Firmware(Context::background(), "coleco"));
  {
    std::lock_guard<std::mutex> lock(lib.mu);
    lib.accepted.clear();  // the server forgot every token it issued
  }
  auto got = src.Prefetch(Context::background(), "coleco");
  ASSERT_TRUE(got) << got.error().text();
  // The download with t1 gets a 401, t2 is fetched and the download is repeated, which makes two
  // requests on each path.
  EXPECT_EQ(lib.srv.requestCount("/api/token"), 2u);
  EXPECT_EQ(lib.srv.requestCount("/api/firmware/7/content/COLECOVISION.ROM"), 2u);
}

// Each failing case blanks one of the three fields. The null result matters to firmwareSources,
// which leaves the library source out when it gets one.
TEST(RommFirmwareTest, NeedsAddressUserAndPassword) {
  struct Case {
    const char* url;
    const char* user;
    const char* pass;
    bool present;
  } cases[] = {
      {"http://romm", "u", "p", true},
      {"", "u", "p", false},
      {"http://romm", "", "p", false},
      {"http://romm", "u", "", false},
  };
  for (const auto& c : cases) {
    rommConfig cfg;
    cfg.BaseURL = c.url;
    cfg.Username = c.user;
    cfg.Password = c.pass;
    EXPECT_EQ(newRommFirmware(cfg) != nullptr, c.present) << c.url << "/" << c.user << "/" << c.pass;
  }
}

}  // namespace
}  // namespace tq::search
