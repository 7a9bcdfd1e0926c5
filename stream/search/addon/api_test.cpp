/*
 * Calls the addon handlers directly, with a fake addon server on one side and a real registry on
 * the other. Requests pass through Fixture::call into a recorder, and the tests then compare the
 * answer, the store and the registry's provider ids, whose order counts. The router and its owner
 * check take no part. The last two tests run handlers on several threads to show that the registry
 * ends on the store's latest state.
 */
#include "search/addon/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "platform/json/decode.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "platform/testing/temp_dir.h"

namespace tq::search {
namespace {

using testing::FakeServer;
using testing::makeRequest;
using testing::ResponseRecorder;
using strings = std::vector<std::string>;

// Stands for a provider that is not an addon. It has to survive each replacement of the addon
// providers and stay ahead of them.
class plainProvider : public Provider {
 public:
  explicit plainProvider(std::string id) : id_(std::move(id)) {}
  std::vector<std::string> Capabilities() const override { return {"health"}; }
  std::vector<std::string> Domains() const override { return {"video"}; }
  search::Health Health(const ContextPtr&) override { return {"healthy", "", ""}; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return id_; }
  std::vector<std::string> Roles() const override { return {}; }

 private:
  std::string id_;
};

// Doubled braces are literal ones for fmt. The types argument goes in unquoted, so it must itself
// be a JSON array. The one catalog offers the search extra, which makes the addon searchable.
std::string manifestJSON(std::string_view id, std::string_view types = R"(["movie"])") {
  return fmt::format(
      R"({{"id":"{}","version":"1.2","name":"Addon {}","resources":["catalog","stream"],"types":{},)"
      R"("catalogs":[{{"type":"movie","id":"top","extra":[{{"name":"search"}}]}}]}})",
      id, id, types);
}

// Returns a null value after a failed parse, since an ASSERT cannot be used in a function that
// returns something.
json::Value parse(const std::string& body) {
  auto v = json::parseWhole(body);
  EXPECT_TRUE(v.has_value()) << body;
  return v ? *v : json::Value();
}

// The registry is declared before the API, so it is destroyed after it; the callback the API holds
// refers to that registry.
struct Fixture {
  FakeServer srv;
  Registry reg;
  std::unique_ptr<addonAPI> api;
  addonRateLimiterPtr limiter;
  const std::string user = "owner";

  explicit Fixture(std::string storePath = "", addonRateLimiterPtr budget = nullptr) : limiter(std::move(budget)) {
    EXPECT_TRUE(reg.Add(std::make_shared<plainProvider>("radarr")).has_value());
    auto [store, err] = addonStore::open(storePath);
    // The fake server is on a loopback address, so the client's policy has to allow it for
    // installs to work.
    api = std::make_unique<addonAPI>(std::move(store),
                                     NewAddonClientWith(addonPolicy{.AllowLoopback = true, .AllowPrivate = true}, limiter));
    api->attach(reg);
  }

  // An addon served at /<id>/manifest.json.
  std::string serve(std::string_view id, std::string_view types = R"(["movie"])") {
    srv.reply("/" + std::string(id) + "/manifest.json", 200, manifestJSON(id, types));
    return srv.url() + "/" + std::string(id) + "/manifest.json";
  }

  // Takes the handler as a member pointer, so a test can go through handleAddons or straight to
  // the handler of one route.
  ResponseRecorder call(void (addonAPI::*h)(http::ResponseWriter&, http::Request&, const std::string&),
                        std::string_view method, std::string_view target, std::string body = {}) {
    ResponseRecorder w;
    http::Request r = makeRequest(method, target, std::move(body));
    ((*api).*h)(w, r, user);
    return w;
  }
  ResponseRecorder install(const std::string& url) {
    // Goes through handleAddons, so each install also exercises the choice by method.
    return call(&addonAPI::handleAddons, "POST", "/api/addons", fmt::format(R"({{"url":"{}"}})", url));
  }
  strings registryIDs() const {
    strings out;
    for (const auto& p : reg.All()) out.push_back(p->ID());
    return out;
  }
};

// The ASSERT leaves only this helper, which is enough to keep the next line from reading a missing
// field; the calling test goes on.
void expectError(const ResponseRecorder& w, int status, std::string_view sentence) {
  EXPECT_EQ(w.status(), status) << w.body();
  auto v = parse(w.body());
  ASSERT_NE(v.find("error"), nullptr) << w.body();
  EXPECT_EQ(v.find("error")->str(), sentence);
}

TEST(AddonRoutes, InstallAnswersTheViewAndEntersTheRegistry) {
  Fixture f;
  auto w = f.install(f.serve("org.one"));
  ASSERT_EQ(w.status(), 200) << w.body();
  auto addon = *parse(w.body()).find("addon");
  EXPECT_EQ(addon.find("id")->str(), "org.one");
  EXPECT_EQ(addon.find("url")->str(), f.srv.url() + "/org.one/manifest.json");
  // The path segment that could identify a configured addon is replaced by an ellipsis, while url
  // above keeps it.
  EXPECT_EQ(addon.find("safeUrl")->str(), f.srv.url() + "/\u2026/manifest.json");
  EXPECT_TRUE(addon.find("configured")->boolean());
  EXPECT_EQ(addon.find("order")->numberText(), "0");
  EXPECT_EQ(addon.find("resources")->items().size(), 2u);
  EXPECT_TRUE(addon.find("searchable")->boolean());
  EXPECT_EQ(addon.find("health")->find("state")->str(), "healthy");
  EXPECT_EQ(addon.find("health")->find("version")->str(), "1.2");
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:org.one"}));

  // A type that cannot be mapped does not refuse the install: the status is still 200 and only the
  // health says degraded, naming podcast but not movie.
  auto mixed = f.install(f.serve("org.two", R"(["movie","podcast"])"));
  ASSERT_EQ(mixed.status(), 200) << mixed.body();
  auto health = *parse(mixed.body()).find("addon")->find("health");
  EXPECT_EQ(health.find("state")->str(), "degraded");
  EXPECT_EQ(health.find("detail")->str(), "Installed, but these content types are not supported here: podcast.");
}

TEST(AddonRoutes, InstallRefusals) {
  Fixture f;
  f.srv.reply("/missing/manifest.json", 404, "{}");
  f.srv.reply("/json/manifest.json", 200, R"({"hello":"world"})");
  struct row {
    std::string body;
    int status;
    std::string sentence;
  };
  // Each row ends at a different check. The missing manifest is a 404 at the addon's server but
  // 502 here, and its address shows that the suffix may be left out. The last body is 9010 bytes
  // long, over the 8192 allowed, and gets the same sentence as broken JSON.
  for (const row& r : std::vector<row>{
           {fmt::format(R"({{"url":"{}/missing"}})", f.srv.url()), 502,
            "There is no addon manifest at that address. Check the URL ends in /manifest.json."},
           {fmt::format(R"({{"url":"{}/json/manifest.json"}})", f.srv.url()), 422,
            "That address answered, but not with an addon manifest."},
           {R"({"url":"http://127.0.0.1:6379/"})", 400, "Port 6379 is Redis, not a web server. No addon is served there."},
           {R"({"url":"   "})", 400, "No address given."},
           {"not json", 400, "Send a JSON body with a url."},
           {"", 400, "Send a JSON body with a url."},
           {R"({"url":")" + std::string(9000, 'a') + R"("})", 400, "Send a JSON body with a url."},
       }) {
    expectError(f.call(&addonAPI::handleAddons, "POST", "/api/addons", r.body), r.status, r.sentence);
  }
  expectError(f.call(&addonAPI::handleAddons, "PUT", "/api/addons"), 405, "use GET, POST or DELETE");
  // None of the refusals may have entered a provider.
  EXPECT_EQ(f.registryIDs(), (strings{"radarr"}));
}

TEST(AddonRoutes, ReinstallKeepsPositionAndTimeAndTheStoreHoldsAtMost64) {
  Fixture f;
  ASSERT_EQ(f.install(f.serve("a")).status(), 200);
  ASSERT_EQ(f.install(f.serve("b")).status(), 200);
  const int64_t firstAdded = f.api->store().Get("a")->addedAt;
  // Turned off first, so that the check for enabled below proves that a reinstall turns the addon
  // on again.
  ASSERT_EQ(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"a","enabled":false})").status(), 200);
  auto again = f.install(f.serve("a"));
  ASSERT_EQ(again.status(), 200) << again.body();
  auto view = *parse(again.body()).find("addon");
  EXPECT_EQ(view.find("order")->numberText(), "0");
  EXPECT_EQ(view.find("addedAt")->numberText(), std::to_string(firstAdded));
  EXPECT_TRUE(view.find("enabled")->boolean());
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a", "addon:b"}));

  // Adds 62 entries, numbers 2 to 63, to the two installed ones, which makes exactly 64. They go
  // straight into the store, so no manifests need to be served for them.
  for (int i = 2; i < 64; ++i) {
    installedAddon e = *f.api->store().Get("b");
    e.addonId = "filler" + std::to_string(i);
    ASSERT_TRUE(f.api->store().Add(e).has_value());
  }
  // The manifest is served and valid, so the refusal can only come from the full store.
  expectError(f.install(f.serve("sixty-five")), 409, "this instance already has the maximum of 64 addons installed");
}

TEST(AddonRoutes, RemoveSwitchAndOrderKeepTheRegistryInStep) {
  Fixture f;
  for (auto id : {"a", "b", "c"}) ASSERT_EQ(f.install(f.serve(id)).status(), 200);
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a", "addon:b", "addon:c"}));

  auto off = f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"b","enabled":false})");
  // Compared as text, so the order of the fields and the closing newline are fixed too.
  EXPECT_EQ(off.body(), "{\"enabled\":false,\"id\":\"b\"}\n");
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a", "addon:c"}));
  // A missing value for enabled is refused; it must not count as false.
  expectError(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"x"})"), 400,
              "Send both id and enabled.");
  expectError(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":" ","enabled":true})"), 400,
              "Send both id and enabled.");
  expectError(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", "[1"), 400,
              "Send a JSON body with an id and enabled.");
  expectError(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"x","enabled":true})"), 404,
              "No such addon.");
  expectError(f.call(&addonAPI::handleEnabled, "GET", "/api/addons/enabled"), 405, "use POST");

  // The unknown zzz is ignored and a, which was not named, follows the named ones. The answer
  // still lists b, which is off, while the registry leaves it out.
  auto order = f.call(&addonAPI::handleOrder, "POST", "/api/addons/order", R"({"ids":["c","b","zzz"]})");
  EXPECT_EQ(order.body(), "{\"order\":[\"c\",\"b\",\"a\"]}\n");
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:c", "addon:a"}));
  expectError(f.call(&addonAPI::handleOrder, "POST", "/api/addons/order", "{"), 400, "Send a JSON body with ids.");

  // The query's id wins over the body's.
  auto removed = f.call(&addonAPI::handleRemove, "POST", "/api/addons/remove?id=c", R"({"id":"a"})");
  EXPECT_EQ(removed.body(), "{\"removed\":\"c\"}\n");
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a"}));
  // Removing through the DELETE method reads the id from the body and trims the spaces around it.
  EXPECT_EQ(f.call(&addonAPI::handleAddons, "DELETE", "/api/addons", R"({"id":" b "})").body(), "{\"removed\":\"b\"}\n");
  expectError(f.call(&addonAPI::handleRemove, "DELETE", "/api/addons/remove?id=nope"), 404, "No such addon.");
  expectError(f.call(&addonAPI::handleRemove, "POST", "/api/addons/remove"), 400, "No addon id given.");
  expectError(f.call(&addonAPI::handleRemove, "GET", "/api/addons/remove?id=a"), 405, "use POST or DELETE");
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a"}));
}

TEST(AddonRoutes, ListShowsHealthAndLimits) {
  Fixture f;
  ASSERT_EQ(f.install(f.serve("on")).status(), 200);
  ASSERT_EQ(f.install(f.serve("off")).status(), 200);
  ASSERT_EQ(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"off","enabled":false})").status(), 200);
  // Forgets the fetches made by the two installs, so the counts below show only what the list
  // itself asked for.
  f.srv.clearRequests();
  auto w = f.call(&addonAPI::handleAddons, "GET", "/api/addons");
  ASSERT_EQ(w.status(), 200);
  auto v = parse(w.body());
  const auto& addons = v.find("addons")->items();
  ASSERT_EQ(addons.size(), 2u);
  EXPECT_EQ(addons[0].find("health")->find("state")->str(), "healthy");
  EXPECT_EQ(addons[1].find("health")->find("state")->str(), "not_configured");
  EXPECT_EQ(addons[1].find("health")->find("detail")->str(), "Turned off.");
  EXPECT_EQ(f.srv.requestCount("/off/manifest.json"), 0u);
  EXPECT_EQ(f.srv.requestCount("/on/manifest.json"), 1u);
  // Both addons serve the same kind of content and one is off, so a single domain remains.
  EXPECT_EQ(v.find("domains")->items().size(), 1u);
  EXPECT_NE(w.body().find(R"("limits":{"maxInstalled":64,"manifestMaxBytes":262144,"manifestTimeoutSec":8,"responseMaxBytes":4194304})"),
            std::string::npos)
      << w.body();
}

TEST(AddonRoutes, ListBeyondThePrivateBudgetShowsTheExcessAsUnreachable) {
  // The clock stands still, so no event leaves the window and the budget cannot recover during the
  // test. It is declared before the limiter and the fixture because the limiter reads it by
  // reference.
  auto now = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto limiter = std::make_shared<addonRateLimiter>(kAddonPrivateBudget, kAddonPrivateWindow, [&] { return now; });
  Fixture f("", limiter);
  // Entries are put into the store with manifests decoded here, not installed, so the whole budget
  // is left for the list's own checks.
  for (int i = 0; i < 14; ++i) {
    installedAddon e;
    e.addonId = "a" + std::to_string(i);
    e.url = f.serve(e.addonId);  // a loopback literal: every manifest fetch draws on the budget
    auto m = std::make_shared<AddonManifest>();
    ASSERT_TRUE(json::decodeWhole(manifestJSON(e.addonId), *m, json::kUnlimited).has_value());
    e.manifest = m;
    e.enabled = true;
    ASSERT_TRUE(f.api->store().Add(e).has_value());
  }
  auto v = parse(f.call(&addonAPI::handleAddons, "GET", "/api/addons").body());
  int refused = 0;
  for (const auto& a : v.find("addons")->items()) {
    const auto& h = *a.find("health");
    if (h.find("state")->str() == "unreachable") {
      EXPECT_EQ(h.find("detail")->str(), "Too many addon addresses have been tried recently. Wait a minute and try again.");
      ++refused;
    } else {
      EXPECT_EQ(h.find("state")->str(), "healthy");
    }
  }
  EXPECT_GE(refused, 2);  // 14 fetches, each taking at least one of the 12 events
}

TEST(AddonRoutes, AFailedSaveIsUndoneAndAnswered500) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  Fixture f(path);
  ASSERT_EQ(f.install(f.serve("a")).status(), 200);
  ASSERT_EQ(f.install(f.serve("b")).status(), 200);
  // The store writes to this name before it replaces its file, and a directory there cannot be
  // opened for writing.
  std::filesystem::create_directory(path + ".tmp");  // every write fails from here on
  const std::string sentence = "The addon list could not be saved, so nothing was changed.";
  // The manifest itself is fetched without trouble, so the 500 comes from the failed save.
  expectError(f.install(f.serve("c")), 500, sentence);
  expectError(f.call(&addonAPI::handleRemove, "POST", "/api/addons/remove?id=a"), 500, sentence);
  expectError(f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"a","enabled":false})"), 500,
              sentence);
  expectError(f.call(&addonAPI::handleOrder, "POST", "/api/addons/order", R"({"ids":["b","a"]})"), 500, sentence);
  // Marks addons that are off, so one comparison covers the undone removal, switch and reorder
  // together.
  strings stored;
  for (const auto& e : f.api->store().List()) stored.push_back(e.addonId + (e.enabled ? "" : "(off)"));
  EXPECT_EQ(stored, (strings{"a", "b"}));
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a", "addon:b"}));
}

TEST(AddonRoutes, ASyncNeverOvertakesALaterChange) {
  // The first sync is held up until a second change has synced (or a while
  // has passed): a later change must not be able to slip in between a store
  // change and its sync, or the held-up sync would put the older state back.
  Fixture f;
  ASSERT_EQ(f.install(f.serve("a")).status(), 200);
  std::mutex mu;
  std::condition_variable cv;
  int syncs = 0;
  bool armed = false;
  // Attaching again replaces the fixture's callback and syncs at once. That sync comes while armed
  // is still false, so it is neither counted nor held up.
  f.api->attach([&](std::vector<ProviderPtr> providers) {
    std::unique_lock<std::mutex> lock(mu);
    const bool hold = armed && syncs == 0;
    if (armed) ++syncs;
    cv.notify_all();
    // Waiting releases mu, so a second sync could enter if nothing else stopped it. With changeMu_
    // held by the first change it cannot, and the wait runs out after 500 ms.
    if (hold) cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return syncs >= 2; });
    // Unlocked before the replacement, so that if a later sync did overtake, the older list would
    // really be entered last and the test would see it.
    lock.unlock();
    f.reg.ReplaceAddons(std::move(providers));
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    armed = true;
  }
  std::thread off([&] {
    f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"a","enabled":false})");
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return syncs >= 1; });  // the first change is in its sync
  }
  // Starts while the first change is held in its callback, so it has to wait for changeMu_ and
  // becomes the later change.
  f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled", R"({"id":"a","enabled":true})");
  off.join();
  // The later change turned the addon on, and both the store and the registry must show that.
  EXPECT_TRUE(f.api->store().Get("a")->enabled);
  EXPECT_EQ(f.registryIDs(), (strings{"radarr", "addon:a"}));
}

TEST(AddonRoutes, ConcurrentChangesLeaveTheRegistryOnTheStoresLastState) {
  Fixture f;
  for (auto id : {"a", "b", "c", "d"}) ASSERT_EQ(f.install(f.serve(id)).status(), 200);
  std::vector<std::thread> threads;
  // Eight threads make 40 changes each, 320 in all: every third one reorders and the rest switch
  // an addon on or off.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const strings ids{"a", "b", "c", "d"};
      for (int i = 0; i < 40; ++i) {
        // Offsetting by the thread's number spreads threads over different addons at the same
        // step: at i = 2, thread 1 takes d and thread 2 takes a.
        const std::string& id = ids[(t + i) % 4];
        if (i % 3 == 0) {
          f.call(&addonAPI::handleOrder, "POST", "/api/addons/order",
                 fmt::format(R"({{"ids":["{}","{}"]}})", id, ids[(t + i + 1) % 4]));
        } else {
          f.call(&addonAPI::handleEnabled, "POST", "/api/addons/enabled",
                 fmt::format(R"({{"id":"{}","enabled":{}}})", id, (t + i) % 2 == 0 ? "true" : "false"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The final state depends on how the threads interleave, so the expected list is derived from
  // the store after all have ended. Only agreement between store and registry is tested.
  strings want{"radarr"};
  for (const auto& e : f.api->store().List()) {
    if (e.enabled) want.push_back("addon:" + e.addonId);
  }
  EXPECT_EQ(f.registryIDs(), want);
}

}  // namespace
}  // namespace tq::search
