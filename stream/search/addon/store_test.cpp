/*
 * Runs the addon store against real files in temporary folders and checks the list in memory
 * together with the file, often by opening the same path again, as a restart would. entry() builds
 * an addon, ids() reduces a store to its order and openOK() opens one that must report no error.
 * SyncLog holds or fails the sync of a chosen path, to show what readers get during a write and
 * what becomes of a change whose folder cannot be synced. One test goes through addonAPI, where
 * store, registry, answers and log must agree.
 */
#include "search/addon/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/sys/file.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/log_capture.h"
#include "platform/testing/recorder.h"
#include "platform/testing/sync_log.h"
#include "platform/testing/temp_dir.h"
#include "search/addon/api.h"

namespace tq::search {
namespace {

using strings = std::vector<std::string>;
using testing::TempDir;

// The URL is derived from the id unless one is given, so a test can recognise a replaced entry by
// passing its own URL.
installedAddon entry(std::string id, bool enabled = true, int64_t addedAt = 100, std::string url = "") {
  auto m = std::make_shared<AddonManifest>();
  m->id = id;
  m->name = "Addon " + id;
  m->resources = {AddonResource{.name = "stream"}};
  m->types = {"movie"};
  return installedAddon{.url = url.empty() ? "https://" + id + ".example/manifest.json" : url,
                        .addonId = id,
                        .manifest = m,
                        .enabled = enabled,
                        .addedAt = addedAt};
}

strings ids(const addonStore& s) {
  strings out;
  for (const auto& e : s.List()) out.push_back(e.addonId);
  return out;
}

// err->text() is evaluated only when the expectation fails, so an empty optional is not read. The
// move is spelled out because returning a structured binding does not move from it by itself.
addonStorePtr openOK(const std::string& path) {
  auto [store, err] = addonStore::open(path);
  EXPECT_FALSE(err.has_value()) << err->text();
  return std::move(store);
}

TEST(AddonStore, FileRoundTripKeepsOnlyEntriesWithURLAndManifest) {
  TempDir dir;
  const std::string path = dir.write("addons.json", R"([
    {"url": "https://a/manifest.json", "addonId": "a", "manifest": {"id": "a", "name": "A"}, "enabled": true, "addedAt": 5},
    {"url": "https://b/manifest.json", "addonId": "b", "enabled": true},
    {"url": "", "addonId": "c", "manifest": {"id": "c", "name": "C"}},
    {"url": "https://d/manifest.json", "addonId": "d", "manifest": null}
  ])");
  // b has no manifest, c has no URL and d has a null manifest: only a is taken over, and opening
  // still reports no error.
  auto store = openOK(path);
  EXPECT_EQ(ids(*store), (strings{"a"}));
  ASSERT_TRUE(store->Add(entry("e", false, 7)).has_value());

  // open() leaves the file's mode alone; the save made by Add() sets it, whatever mode the file
  // was created with.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = readFile(path);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"url\": \"https://a/manifest.json\",\n    \"addonId\": \"a\",")) << *text;

  auto again = openOK(path);
  auto list = again->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].addonId, "e");
  EXPECT_FALSE(list[1].enabled);
  EXPECT_EQ(list[1].addedAt, 7);
  EXPECT_EQ(list[1].manifest->types, (strings{"movie"}));
  EXPECT_EQ(list[0].addedAt, 5);
}

TEST(AddonStore, OpeningMissingNullAndNestedPaths) {
  TempDir dir;
  // Opening creates the folders but not the file, which appears with the first Add().
  auto missing = openOK(dir.path() + "/deeper/still/addons.json");
  EXPECT_TRUE(missing->List().empty());
  ASSERT_TRUE(missing->Add(entry("a")).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/deeper/still/addons.json"));
  // A JSON null reads as an empty list, not as a broken file.
  auto null = openOK(dir.write("null.json", "null"));
  EXPECT_TRUE(null->List().empty());
  auto memory = openOK("   ");
  EXPECT_TRUE(memory->path().empty());
  ASSERT_TRUE(memory->Add(entry("a")).has_value());
  EXPECT_EQ(ids(*memory), (strings{"a"}));
}

TEST(AddonStore, AddingAnInstalledIdReplacesItInPlace) {
  auto store = openOK("");
  ASSERT_TRUE(store->Add(entry("a", true, 1)).has_value());
  ASSERT_TRUE(store->Add(entry("b", false, 2)).has_value());
  ASSERT_TRUE(store->Add(entry("c", true, 3)).has_value());
  struct row {
    bool oldEnabled, newEnabled, after;
  };
  // Each row sets the old state of b, then adds b again with the new one. In the third row an
  // enabled addon stays enabled although the new entry is disabled.
  for (const row& r : std::vector<row>{{false, false, false}, {false, true, true}, {true, false, true}}) {
    ASSERT_TRUE(store->SetEnabled("b", r.oldEnabled).value());
    ASSERT_TRUE(store->Add(entry("b", r.newEnabled, 99, "https://new.example/x/manifest.json")).has_value());
    auto b = store->Get("b");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->enabled, r.after);
    // The new entry carries addedAt 99, but the time of the first installation stays.
    EXPECT_EQ(b->addedAt, 2);
    EXPECT_EQ(b->url, "https://new.example/x/manifest.json");
    EXPECT_EQ(ids(*store), (strings{"a", "b", "c"}));
  }
}

TEST(AddonStore, HoldsAtMost64Addons) {
  auto store = openOK("");
  // id0 to id63 fill the store exactly: the next new id is refused, while id10, already present,
  // can still be replaced.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(store->Add(entry("id" + std::to_string(i))).has_value());
  auto full = store->Add(entry("one-more"));
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is(kAddonStoreFull));
  EXPECT_EQ(full.error().text(), "this instance already has the maximum of 64 addons installed");
  EXPECT_EQ(store->List().size(), 64u);
  EXPECT_TRUE(store->Add(entry("id10", true, 5, "https://replaced/manifest.json")).has_value());
  EXPECT_EQ(store->Get("id10")->url, "https://replaced/manifest.json");
}

TEST(AddonStore, ReorderRemoveAndSwitch) {
  TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto store = openOK(path);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(store->Add(entry(id)).has_value());
  ASSERT_TRUE(store->Reorder({"c", "a", "a", "x"}).has_value());
  EXPECT_EQ(ids(*store), (strings{"c", "a", "b"}));
  // With no ids every entry has the same rank, so the order stays, c, a, b.
  ASSERT_TRUE(store->Reorder({}).has_value());
  EXPECT_EQ(ids(*store), (strings{"c", "a", "b"}));

  auto before = std::filesystem::last_write_time(path);
  // The file is deleted so that a write would show: a change to an unknown id must not bring it
  // back.
  std::filesystem::remove(path);
  EXPECT_FALSE(store->Remove("nope").value());
  EXPECT_FALSE(store->SetEnabled("nope", false).value());
  EXPECT_FALSE(std::filesystem::exists(path));  // nothing was written
  (void)before;

  // Changes start from the list in memory and each save writes it whole, so the deleted file comes
  // back complete.
  EXPECT_TRUE(store->SetEnabled("a", false).value());
  EXPECT_FALSE(store->Get("a")->enabled);
  EXPECT_TRUE(store->Remove("c").value());
  EXPECT_EQ(ids(*store), (strings{"a", "b"}));
  EXPECT_EQ(ids(*openOK(path)), (strings{"a", "b"}));
}

TEST(AddonStore, AChangeThatCannotBeWrittenIsUndone) {
  TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto store = openOK(path);
  for (auto id : {"a", "b"}) ASSERT_TRUE(store->Add(entry(id)).has_value());
  // A directory where the temporary file would go makes every write fail.
  std::filesystem::create_directory(path + ".tmp");
  // Reopening reads path itself, which the blocked temporary name does not affect, so memory and
  // file are both checked.
  auto expectUnchanged = [&](const char* what) {
    EXPECT_EQ(ids(*store), (strings{"a", "b"})) << what;
    EXPECT_TRUE(store->Get("a")->enabled) << what;
    EXPECT_EQ(ids(*openOK(path)), (strings{"a", "b"})) << what;
  };
  auto added = store->Add(entry("c"));
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().is(kAddonStoreWrite));
  expectUnchanged("add");
  // Replacing a leaves the ids the same, so the URL is compared to show that the old entry is
  // still there.
  EXPECT_FALSE(store->Add(entry("a", false, 1, "https://other/manifest.json")).has_value());
  EXPECT_EQ(store->Get("a")->url, "https://a.example/manifest.json");
  auto removed = store->Remove("a");
  ASSERT_FALSE(removed.has_value());
  EXPECT_TRUE(removed.error().is(kAddonStoreWrite));
  expectUnchanged("remove");
  EXPECT_FALSE(store->SetEnabled("a", false).has_value());
  expectUnchanged("switch");
  EXPECT_FALSE(store->Reorder({"b", "a"}).has_value());
  expectUnchanged("reorder");
  std::filesystem::remove(path + ".tmp");
  // With the obstacle gone the same store works again: a failed change leaves nothing behind that
  // blocks the next.
  EXPECT_TRUE(store->Remove("a").value());
  EXPECT_EQ(ids(*openOK(path)), (strings{"b"}));
}

TEST(AddonStore, EveryChangeSyncsTheFileAndItsFolder) {
  TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto store = openOK(path);
  ASSERT_TRUE(store->Add(entry("a")).has_value());
  // The order matters: add brings in the b that reorder and remove rely on. value_or(false) turns
  // both a failed write and an id that was not found into false.
  const std::vector<std::pair<std::string, std::function<bool()>>> changes = {
      {"add", [&] { return store->Add(entry("b")).has_value(); }},
      {"replace", [&] { return store->Add(entry("a", false, 1, "https://other/manifest.json")).has_value(); }},
      {"switch", [&] { return store->SetEnabled("a", false).value_or(false); }},
      {"reorder", [&] { return store->Reorder({"b", "a"}).has_value(); }},
      {"remove", [&] { return store->Remove("b").value_or(false); }},
  };
  for (const auto& [what, change] : changes) {
    // A new log for each change, so that the syncs of an earlier one cannot satisfy the check.
    tq::testing::SyncLog syncs;
    ASSERT_TRUE(change()) << what;
    EXPECT_TRUE(syncs.syncedWithFolder(path)) << what << ": " << ::testing::PrintToString(syncs.paths());
  }
}

TEST(AddonStore, TheFileIsTheIndentedListAtAnySize) {
  TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto store = openOK(path);
  for (auto id : {"a", "b", "c"}) {
    installedAddon e = entry(id);
    // The manifest in an entry is const, so the test fills a copy and puts that in its place.
    auto m = std::make_shared<AddonManifest>(*e.manifest);
    // Far more than the file layer's buffer, nested a few levels deep.
    for (int c = 0; c < 30; ++c) {
      AddonExtra genre;
      genre.name = "genre";
      // The line break ending each option must come out escaped; a raw one would be taken for
      // layout and get two spaces added inside the text.
      for (int o = 0; o < 200; ++o) genre.options.push_back("Genre <" + std::to_string(o) + "> \u00e9\n");
      AddonCatalog cat;
      cat.type = "movie";
      cat.id = "cat" + std::to_string(c);
      cat.extra = {genre};
      m->catalogs.push_back(std::move(cat));
    }
    e.manifest = m;
    ASSERT_TRUE(store->Add(std::move(e)).has_value());
  }
  auto expected = json::toJson(store->List(), json::Layout::Indented);
  ASSERT_TRUE(expected.has_value());
  // 3 << 17 is 393216 bytes, a lower bound that keeps the test from passing on a small list.
  ASSERT_GT(expected->size(), size_t{3} << 17);
  // The file is written entry by entry, yet must equal the encoding of the whole list byte for
  // byte.
  EXPECT_EQ(readFile(path).value(), *expected);
  for (auto id : {"a", "b", "c"}) ASSERT_TRUE(store->Remove(id).value());
  EXPECT_EQ(readFile(path).value(), "[]");
}

TEST(AddonStore, ReadersDoNotWaitForTheFileWrite) {
  TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto store = openOK(path);
  for (auto id : {"a", "b"}) ASSERT_TRUE(store->Add(entry(id)).has_value());
  tq::testing::SyncLog syncs;
  // New content goes to the .tmp file first; holding its sync stops the change while it has
  // saveMu_ but not yet mu_.
  syncs.holdSyncOf(path + ".tmp");
  std::jthread change([&] { EXPECT_TRUE(store->Reorder({"b", "a"}).has_value()); });
  ASSERT_TRUE(syncs.waitUntilHeld());
  // The write is held: readers still get the list as it was, at once.
  EXPECT_EQ(ids(*store), (strings{"a", "b"}));
  EXPECT_TRUE(store->Get("b").has_value());
  // Still held after both reads, so neither of them waited for the write to finish.
  EXPECT_TRUE(syncs.holding());
  syncs.releaseHold();
  // The swap comes after the file write, so the thread must end before the new order can be
  // checked.
  change.join();
  EXPECT_EQ(ids(*store), (strings{"b", "a"}));
  EXPECT_EQ(ids(*openOK(path)), (strings{"b", "a"}));
}

// Only the folder's sync fails: the file holds the change, so the change is
// made. The list, the registry, the file (what a restart reads) and the
// answers agree, and only the log tells of the unsynced folder.
TEST(AddonRoutes, AChangeWhoseFolderCannotBeSyncedIsMadeAndAnsweredSo) {
  TempDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto store = openOK(path);
  ASSERT_TRUE(store->Add(entry("a")).has_value());
  tq::testing::FakeServer srv;
  srv.reply("/b/manifest.json", 200,
            R"({"id":"b","version":"1","name":"B","resources":["stream"],"types":["movie"],"catalogs":[]})");
  Registry reg;
  // The manifest comes from a fake server on this machine, so the client must accept loopback and
  // private addresses. The store moves into the API and is reached through api.store() from here
  // on.
  addonAPI api(std::move(store), NewAddonClientWith(addonPolicy{.AllowLoopback = true, .AllowPrivate = true}, nullptr));
  api.attach(reg);
  auto registered = [&reg] {
    strings out;
    for (const auto& p : reg.All()) out.push_back(p->ID());
    return out;
  };
  // Calls a handler directly through a member pointer, without a router, so its last argument is
  // supplied here.
  auto call = [&api](void (addonAPI::*h)(http::ResponseWriter&, http::Request&, const std::string&),
                     std::string_view target, std::string body = {}) {
    tq::testing::ResponseRecorder w;
    http::Request r = tq::testing::makeRequest("POST", target, std::move(body));
    (api.*h)(w, r, "owner");
    return w;
  };

  tq::testing::SyncLog syncs;
  // Set after a was stored, so only the changes below meet the failing folder sync; syncing the
  // file itself still works.
  syncs.failSyncOf(dir.path(), EIO);
  tq::testing::LogCapture log;
  auto added = call(&addonAPI::handleAdd, "/api/addons", R"({"url":")" + srv.url() + R"(/b/manifest.json"})");
  EXPECT_EQ(added.status(), 200) << added.body();
  EXPECT_EQ(ids(api.store()), (strings{"a", "b"}));
  EXPECT_EQ(registered(), (strings{"addon:a", "addon:b"}));
  EXPECT_EQ(ids(*openOK(path)), (strings{"a", "b"}));

  auto removed = call(&addonAPI::handleRemove, "/api/addons/remove?id=a");
  EXPECT_EQ(removed.status(), 200) << removed.body();
  EXPECT_EQ(removed.body(), "{\"removed\":\"a\"}\n");
  EXPECT_EQ(ids(api.store()), (strings{"b"}));
  EXPECT_EQ(registered(), (strings{"addon:b"}));
  EXPECT_EQ(ids(*openOK(path)), (strings{"b"}));
  // a is gone by now, so nothing is saved, and the count below stays at two: one line for the add,
  // one for the first remove.
  EXPECT_EQ(call(&addonAPI::handleRemove, "/api/addons/remove?id=a").status(), 404);

  EXPECT_EQ(log.count("addon store: " + path + " holds the change, but its folder could not be synced"), 2u)
      << ::testing::PrintToString(log.lines());
}

TEST(AddonStore, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
  TempDir dir;
  const std::string garbage = R"([{"url": "https://precious/manifest.json", "addonId": "p", "manifest": {)";
  const std::string path = dir.write("addons.json", garbage);
  auto [store, err] = addonStore::open(path);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->text().starts_with("addon store is not valid JSON, starting empty: ")) << err->text();
  EXPECT_TRUE(store->List().empty());
  EXPECT_EQ(*readFile(path), garbage);  // untouched until something is saved

  ASSERT_TRUE(store->Add(entry("a")).has_value());
  std::vector<std::string> aside;
  // The name ends in the time of the save, so the file is found by its prefix.
  for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = f.path().filename().string();
    if (name.starts_with("addons.json.unreadable-")) aside.push_back(f.path().string());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(*readFile(aside[0]), garbage);
  EXPECT_EQ(ids(*openOK(path)), (strings{"a"}));
  ASSERT_TRUE(store->Add(entry("b")).has_value());  // set aside once only
  // Setting aside again within the same second would use the same name and replace this content,
  // which the comparison would show.
  EXPECT_EQ(*readFile(aside[0]), garbage);
}

TEST(AddonStore, RedactedAndConfiguredURLs) {
  struct row {
    std::string_view url, redacted;
    bool configured;
  };
  // Host and port stay, while user information, query and path contents go. "%zz" cannot be
  // parsed, so it gets the fixed form and does not count as configured.
  for (const row& r : std::vector<row>{
           {"https://addon.example/secret-token/manifest.json", "https://addon.example/\u2026/manifest.json", true},
           {"https://addon.example:8443/a/b/manifest.json?key=1", "https://addon.example:8443/\u2026/manifest.json", true},
           {"https://addon.example/manifest.json", "https://addon.example/manifest.json", false},
           {"https://addon.example", "https://addon.example/manifest.json", false},
           {"https://user:pw@addon.example/manifest.json?token=x", "https://addon.example/manifest.json", false},
           {"not a url", "(addon)", true},  // a bare path: no host to show, yet a path
           {"%zz", "(addon)", false},
       }) {
    EXPECT_EQ(redactAddonURL(r.url), r.redacted) << r.url;
    EXPECT_EQ(addonIsConfigured(r.url), r.configured) << r.url;
  }
}

}  // namespace
}  // namespace tq::search
