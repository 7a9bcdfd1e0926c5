/*
 * Tests the provider against a local fake HTTP server, with manifests decoded from JSON text. The
 * early tests compare descriptions, health sentences and search results with fixed expectations.
 * The later ones make the server's handlers count, wait or stall, to show how many catalogs are
 * asked at once, that a huge manifest does not raise the thread count, and what is logged when the
 * context ends early. Handlers run on the server's threads, so what they share with a test is
 * guarded by a mutex or is atomic.
 */
#include "search/addon/addon_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/json/decode.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"

namespace tq::search {
namespace {

using testing::FakeServer;
using strings = std::vector<std::string>;

// A failed decode marks the test as failed but still returns the manifest, so the caller runs on
// with whatever was filled in.
std::shared_ptr<const AddonManifest> manifest(std::string_view text) {
  auto m = std::make_shared<AddonManifest>();
  auto st = json::decodeWhole(text, *m, json::kUnlimited);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().text());
  return m;
}

// The fake server listens on this machine, which the default policy refuses, so loopback and
// private addresses are allowed here.
AddonClientPtr client() { return NewAddonClientWith(addonPolicy{.AllowLoopback = true, .AllowPrivate = true}, nullptr); }

// Search support is declared in both accepted forms, "extra" and "extraSupported". The last
// catalog declares neither, so no search may ask it. The book type appears only in a catalog, not
// in "types".
constexpr std::string_view kStored =
    R"({"id":"org.example","version":"1.0.0","name":"Example","resources":["catalog","stream"],"types":["movie"],)"
    R"("catalogs":[{"type":"movie","id":"films","extra":[{"name":"search"}]},)"
    R"({"type":"series","id":"shows","extraSupported":["search"]},)"
    R"({"type":"book","id":"books","extra":[{"name":"search"}]},)"
    R"({"type":"movie","id":"browse-only"}]})";

TEST(AddonProvider, DescribesItselfFromTheStoredManifest) {
  addonProvider p(client(), "https://a/manifest.json", manifest(kStored));
  EXPECT_EQ(p.ID(), "addon:org.example");
  EXPECT_EQ(p.Name(), "Example");
  // "literature" can come only from the book catalog, so the domains cover catalog types as well
  // as the "types" list.
  EXPECT_EQ(p.Domains(), (strings{"literature", "video"}));
  EXPECT_EQ(p.Roles(), (strings{"discovery", "stream"}));
  EXPECT_EQ(p.Capabilities(), (strings{"health", "search", "stream"}));
}

TEST(AddonProvider, HealthFromAFreshManifest) {
  FakeServer srv;
  struct row {
    std::string path;
    int status;
    std::string body;
    Health want;
  };
  // The expected version tells which manifest was used: the served one, such as 2.0, when it could
  // be read, and the stored 1.0.0 when it could not. Unmapped types keep their spelling, as
  // Podcast does, and are listed in sorted order, so "podcast","events" is reported as "events,
  // podcast".
  const std::vector<row> rows{
      {"/ok", 200, R"({"id":"x","version":"2.0","name":"X","resources":["stream"],"types":["movie","series"]})",
       {"healthy", "2.0", ""}},
      {"/mixed", 200, R"({"id":"x","version":"2.1","name":"X","resources":["stream"],"types":["movie","Podcast"]})",
       {"degraded", "2.1", "Some of this addon's content types are not supported here: Podcast."}},
      {"/podcast", 200, R"({"id":"x","version":"3","name":"X","resources":["stream"],"types":["podcast","events"]})",
       {"degraded", "3", "This addon only serves content types Vesk.It cannot show: events, podcast."}},
      {"/other", 200, R"({"id":"x","version":"4","name":"X","resources":["stream"],"types":["other"]})",
       {"degraded", "4",
        "This addon answers, but none of the content types it serves map onto anything Vesk.It can show."}},
      {"/missing", 404, "{}", {"incompatible", "1.0.0", "No manifest at that address. Check the URL ends in /manifest.json."}},
      {"/broken", 500, "{}", {"unreachable", "1.0.0", "This addon answered 500."}},
      {"/locked", 403, "{}",
       {"auth_failed", "1.0.0", "This addon refused the request. It probably needs a configured URL of its own."}},
      {"/notjson", 200, "<html>", {"incompatible", "1.0.0", "That address answers, but not with an addon manifest."}},
      {"/notmanifest", 200, R"({"ok":true})",
       {"incompatible", "1.0.0", "That address answers, but not with an addon manifest."}},
  };
  for (const row& r : rows) srv.reply(r.path + "/manifest.json", r.status, r.body);
  for (const row& r : rows) {
    addonProvider p(client(), srv.url() + r.path + "/manifest.json", manifest(kStored));
    Health h = p.Health(Context::background());
    EXPECT_EQ(h.State, r.want.State) << r.path;
    EXPECT_EQ(h.Version, r.want.Version) << r.path;
    EXPECT_EQ(h.Detail, r.want.Detail) << r.path;
  }
  // Refused by the policy: the policy's sentence.
  addonProvider strict(NewAddonClientWith(addonPolicy{}, nullptr), srv.url() + "/ok/manifest.json", manifest(kStored));
  // The same path is healthy with the permissive client, so the refusal comes from the policy and
  // not from the server's answer.
  Health refused = strict.Health(Context::background());
  EXPECT_EQ(refused.State, "unreachable");
  EXPECT_TRUE(refused.Detail.starts_with("That address points back at the Vesk.It server itself.")) << refused.Detail;
  // An error with no status and no known kind falls through to the last sentence.
  EXPECT_EQ(addonHealthFromError(Error("something else"), "9").Detail, "Could not reach this addon.");
}

TEST(AddonProvider, AnAddonThatNeedsConfiguringIsNotAsked) {
  FakeServer srv;
  addonProvider p(client(), srv.url() + "/manifest.json",
                  manifest(R"({"id":"c","version":"0.9","name":"C","resources":["stream"],"types":["movie"],)"
                           R"("behaviorHints":{"configurationRequired":true}})"));
  Health h = p.Health(Context::background());
  EXPECT_EQ(h.State, "not_configured");
  EXPECT_EQ(h.Version, "0.9");
  EXPECT_EQ(h.Detail, "This addon needs to be configured on its own site before it will answer.");
  // The state alone would not show that the network was left alone; the empty request list does.
  EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(AddonProvider, SearchAsksTheSearchableCatalogsOfTheDomain) {
  FakeServer srv;
  // The four metas are a complete one, one without a type, one without a name and one whose type
  // has no domain. The first two survive.
  srv.reply("/catalog/movie/films/search=dune.json", 200,
            R"({"metas":[{"id":"tt1","type":"movie","name":"Dune","releaseInfo":"2021"},)"
            R"({"id":"tt2","name":"Dune Part Two"},{"id":"tt3","type":"movie"},{"id":"p1","type":"podcast","name":"Pod"}]})");
  srv.reply("/catalog/series/shows/search=dune.json", 200, R"({"metas":[{"id":"s1","name":"Dune: Prophecy"}]})");
  // Failing this catalog lets the same setup show both a partial success and, further down, a
  // search in which nothing succeeded.
  srv.reply("/catalog/book/books/search=dune.json", 500, "{}");
  addonProvider p(client(), srv.url() + "/manifest.json", manifest(kStored));

  struct row {
    std::string domain;
    strings asked;
    size_t items;
  };
  // The count is 3 in every row: two items from films, one from shows and none from the failing
  // books. An alias such as "movies" selects the same catalogs as "video", while an unknown or
  // empty domain selects all the searchable ones.
  for (const row& r : std::vector<row>{
           {"movies", {"films", "shows"}, 3},
           {"video", {"films", "shows"}, 3},
           {"no such domain", {"books", "films", "shows"}, 3},
           {"", {"books", "films", "shows"}, 3},
       }) {
    // Requests accumulate on the server, so each row starts from an empty list.
    srv.clearRequests();
    auto items = p.Search(Context::background(), "dune", r.domain);
    ASSERT_TRUE(items.has_value()) << r.domain << ": " << items.error().text();
    strings asked;
    for (const auto& req : srv.requests()) {
      for (std::string id : {"films", "shows", "books"}) {
        // The slashes on both sides make the id match as a whole path segment.
        if (req.path.find("/" + id + "/") != std::string::npos) asked.push_back(id);
      }
    }
    // Catalogs are asked concurrently, so the order of arrival is not fixed.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, r.asked) << r.domain;
    ASSERT_EQ(items->size(), r.items) << r.domain;
  }

  auto items = *p.Search(Context::background(), "dune", "video");
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.CanonicalID);
  // One catalog's items stay together, in the addon's order; a meta without a
  // type takes its catalog's, one without a name or domain is dropped.
  auto films = std::find(ids.begin(), ids.end(), "addon:org.example:movie:tt1");
  ASSERT_NE(films, ids.end());
  // Has to stop the test here, because the next line dereferences this position.
  ASSERT_NE(films + 1, ids.end());
  EXPECT_EQ(*(films + 1), "addon:org.example:movie:tt2");
  EXPECT_NE(std::find(ids.begin(), ids.end(), "addon:org.example:series:s1"), ids.end());
  // The year is taken from the "releaseInfo" text of the meta.
  EXPECT_EQ(items[films - ids.begin()].Year, 2021);
  EXPECT_EQ(items[films - ids.begin()].ProviderID, "addon:org.example");

  auto books = p.Search(Context::background(), "dune", "books");  // the only catalog failed
  ASSERT_FALSE(books.has_value());
  // The catalog's error comes through the search intact, so its HTTP status can still be read from
  // it.
  EXPECT_EQ(addonHTTPStatus(books.error()), 500);

  srv.clearRequests();
  auto blank = p.Search(Context::background(), "   ", "");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());
  EXPECT_EQ(srv.requests().size(), 0u);
  auto music = p.Search(Context::background(), "dune", "music");  // no catalog of that domain
  ASSERT_TRUE(music.has_value());
  EXPECT_TRUE(music->empty());
  // The list was last cleared before the blank query, so this covers both that search and the
  // music one.
  EXPECT_EQ(srv.requests().size(), 0u);
}

// The threads of this process, as the kernel counts them.
size_t threadsNow() {
  // Each entry of this directory is one thread, which ties the count to Linux.
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// As many searchable catalogs as the largest manifest holds, in their
// smallest form: one search asks every one and answers every item, with a
// bounded number of requests and threads at any moment.
TEST(AddonProvider, AHugeManifestIsSearchedWithBoundedThreads) {
  // Written by hand up to the opening bracket, so that the catalogs can be added one at a time
  // while the size is watched.
  std::string text = R"({"id":"org.huge","version":"1","name":"Huge","resources":["catalog"],"types":["movie"],)"
                     R"("catalogs":[)";
  size_t catalogs = 0;
  for (;; ++catalogs) {
    const std::string one = fmt::format(R"({}{{"type":"movie","id":"{}","extraSupported":["search"]}})",
                                        catalogs == 0 ? "" : ",", catalogs);
    // The 2 leaves room for the closing "]}", so the finished text never exceeds the limit.
    // Leaving before the increment keeps the count equal to the catalogs added, with ids from 0 to
    // one less than that.
    if (text.size() + one.size() + 2 > kAddonManifestMaxBytes) break;
    text += one;
  }
  text += "]}";
  // Guards the test itself: with a much smaller manifest the bounds below would prove little.
  ASSERT_GT(catalogs, 4000u);

  FakeServer srv;
  srv.reply("/huge/manifest.json", 200, text);
  std::mutex mu;
  size_t inFlight = 0, peakInFlight = 0, peakThreads = 0;
  // Threads of the process but the fake server's handlers: the server's
  // elastic pool grows on its own when a request comes in before the thread
  // that answered the last one is idle again.
  auto threadsOutsideTheServer = [&] { return threadsNow() - srv.handlerThreads(); };
  // Each catalog answers one item named after its id. For
  // "/huge/catalog/movie/12/search=dune.json" the prefix is 20 characters long and the last slash
  // is at 22, so the id is the 2 characters between them.
  srv.fallback([&](http::ResponseWriter& w, http::Request& r) {
    {
      // Held only while counting, so that handlers can overlap while they write their answers.
      std::lock_guard<std::mutex> lock(mu);
      peakInFlight = std::max(peakInFlight, ++inFlight);
      peakThreads = std::max(peakThreads, threadsOutsideTheServer());
    }
    // /catalog/movie/<id>/search=dune.json
    const std::string id = r.url.path.substr(std::string_view("/huge/catalog/movie/").size(),
                                             r.url.path.rfind('/') - std::string_view("/huge/catalog/movie/").size());
    w.header().set("Content-Type", "application/json");
    (void)w.write(fmt::format(R"({{"metas":[{{"id":"tt{}","type":"movie","name":"T{}"}}]}})", id, id));
    std::lock_guard<std::mutex> lock(mu);
    --inFlight;
  });

  auto c = client();
  // Fetching the manifest, instead of decoding the text directly, shows that the client accepts
  // one this large.
  auto fetched = c->FetchManifest(Context::background(), srv.url() + "/huge/manifest.json");
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text();
  ASSERT_EQ(fetched->catalogs.size(), catalogs);
  // Moves the manifest out of the result, so its catalogs had to be counted before this.
  addonProvider p(c, srv.url() + "/huge/manifest.json", std::make_shared<const AddonManifest>(std::move(*fetched)));

  // Measured after the fetch, so that threads already running by then belong to the baseline and
  // are not charged to the search.
  const size_t before = threadsOutsideTheServer();
  // The deadline is generous because a catalog left unasked would make the item count below wrong.
  auto items = p.Search(Context::withTimeout(Context::background(), std::chrono::minutes(5)), "dune", "");
  ASSERT_TRUE(items.has_value()) << items.error().text();
  // One item per catalog, so this also relies on the catalog count staying within
  // kAddonSearchMaxItems.
  EXPECT_EQ(items->size(), catalogs);
  EXPECT_LE(peakInFlight, kAddonCatalogsAtOnce);
  // The search's helpers, plus a few the client keeps.
  EXPECT_LE(peakThreads, before + kAddonCatalogsAtOnce + 4) << "threads before the search: " << before;
}

// An addon of `n` searchable movie catalogs with the ids 0 to n-1.
std::shared_ptr<const AddonManifest> catalogsManifest(std::string_view id, size_t n) {
  // Doubled braces are literal ones in a format string; only the single pair takes the id.
  std::string text = fmt::format(
      R"({{"id":"{}","version":"1","name":"N","resources":["catalog"],"types":["movie"],"catalogs":[)", id);
  for (size_t i = 0; i < n; ++i) {
    text += fmt::format(R"({}{{"type":"movie","id":"{}","extraSupported":["search"]}})", i == 0 ? "" : ",", i);
  }
  return manifest(text + "]}");
}

// As many catalogs as are asked at once, each of which answers only once all
// of them have been asked: a search in smaller batches would see none of the
// later ones before its deadline.
TEST(AddonProvider, AnOrdinaryManifestIsAskedAllAtOnce) {
  // Taken from the constant, so the test follows when the limit changes.
  constexpr size_t kCatalogs = kAddonCatalogsAtOnce;
  FakeServer srv;
  std::mutex mu;
  std::condition_variable cv;
  size_t inFlight = 0, peak = 0;
  srv.fallback([&](http::ResponseWriter& w, http::Request& r) {
    {
      std::unique_lock<std::mutex> lock(mu);
      // The wait below tests the peak and not the current count. The peak never falls, so a
      // handler that wakes after others have left still goes on. The wait is timed because the end
      // of the request's context does not signal the condition variable.
      peak = std::max(peak, ++inFlight);
      cv.notify_all();
      while (peak < kCatalogs && !r.ctx->done()) cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    w.header().set("Content-Type", "application/json");
    (void)w.write(R"({"metas":[{"id":"tt1","type":"movie","name":"T"}]})");
    std::lock_guard<std::mutex> lock(mu);
    --inFlight;
  });
  addonProvider p(client(), srv.url() + "/manifest.json", catalogsManifest("org.many", kCatalogs));
  auto items = p.Search(Context::withTimeout(Context::background(), std::chrono::seconds(20)), "dune", "");
  ASSERT_TRUE(items.has_value()) << items.error().text();
  // All the answers carry the same id, so a full count also shows that the search does not merge
  // duplicates.
  EXPECT_EQ(items->size(), kCatalogs);
  EXPECT_EQ(peak, kCatalogs);
}

// More catalogs than are asked at once, all too slow for the deadline: the
// first batch is asked and times out, the rest are not asked, and the log says how many.
TEST(AddonProvider, CatalogsLeftOutByTheDeadlineAreLogged) {
  // Several times the limit of 8, so that 32 catalogs are still waiting their turn when the
  // context ends.
  constexpr size_t kCatalogs = 40;
  FakeServer srv;
  std::atomic<size_t> asked{0};
  // Sends no answer of its own, so a slot stays taken until the caller gives up.
  srv.fallback([&](http::ResponseWriter&, http::Request& r) {
    ++asked;
    r.ctx->waitFor(std::chrono::seconds(60));  // until the caller gives up
  });
  // Must exist before the search starts, or the line it logs would be missed.
  testing::LogCapture logs;
  addonProvider p(client(), srv.url() + "/manifest.json", catalogsManifest("org.slow", kCatalogs));
  // The deadline passes once the first batch has been asked, however long
  // asking took.
  auto ctx = Context::withCancel(Context::background());
  // Written by the search thread and read only after the join, so it needs no lock.
  std::optional<Result<std::vector<MediaItem>>> searched;
  std::thread search([&] { searched = p.Search(ctx, "dune", ""); });
  // The outcome is kept and asserted after the join. An assertion failing here would return while
  // the thread is still joinable, and destroying it would end the whole process.
  const bool batchAsked = testing::eventually([&] { return asked.load() >= kAddonCatalogsAtOnce; });
  // Ends the context as a passed deadline would, at a moment the test chooses.
  ctx->expire();
  search.join();
  ASSERT_TRUE(batchAsked) << asked.load() << " catalogs asked";
  ASSERT_TRUE(searched.has_value());
  const auto& items = *searched;
  ASSERT_FALSE(items.has_value());
  // The first error may come from a catalog that was asked or from one that was not; the text is
  // expected to be the same.
  EXPECT_EQ(items.error().text(), "That addon did not answer in time.");
  // Checked again after the join: the slots that came free must not have led to further requests.
  EXPECT_EQ(asked.load(), kAddonCatalogsAtOnce);
  const std::string line = fmt::format("addon search of N (org.slow): {} of {} catalogs were not asked before the deadline",
                                       kCatalogs - kAddonCatalogsAtOnce, kCatalogs);
  // The text is looked for inside each line, so anything the logger puts around it does not
  // matter.
  const auto lines = logs.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(line) != std::string::npos; }),
            lines.end())
      << "logged: " << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace tq::search
