/*
 * Checks the registry's refusals, filters, addon replacement and behaviour under concurrent reads,
 * then the exact JSON of the provider records. The tests build small in-memory providers through
 * make, register them in a Registry local to the test and compare the resulting ids in order.
 * Expected error texts and JSON are compared whole, so a change of wording, member order or
 * escaping fails here.
 */
#include "search/provider/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tq::search {
namespace {

// A provider whose answers are fixed at construction. Nothing changes afterwards, which lets the
// concurrent test call it from two threads without a lock.
class fakeProvider : public Provider {
 public:
  fakeProvider(std::string id, std::string name, std::vector<std::string> domains, std::vector<std::string> roles)
      : id_(std::move(id)), name_(std::move(name)), domains_(std::move(domains)), roles_(std::move(roles)) {}

  std::vector<std::string> Capabilities() const override { return {"health"}; }
  std::vector<std::string> Domains() const override { return domains_; }
  search::Health Health(const ContextPtr&) override { return {std::string(HealthHealthy), "", ""}; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  std::vector<std::string> Roles() const override { return roles_; }

 private:
  std::string id_, name_;
  std::vector<std::string> domains_, roles_;
};

// Adds the optional search interface beside the provider one. The registry holds it as a plain
// Provider, so a cast across to Searcher has to find the second base at run time.
class fakeSearcher : public fakeProvider, public Searcher {
 public:
  using fakeProvider::fakeProvider;
  // An empty list is a successful answer, not an error; the tests need only the type, not any
  // results.
  Result<std::vector<MediaItem>> Search(const ContextPtr&, std::string_view, std::string_view) override {
    return std::vector<MediaItem>{};
  }
};

// The name comes last because few tests care about it; those that do use it to tell apart two
// providers with the same id.
ProviderPtr make(std::string id, std::vector<std::string> domains = {}, std::vector<std::string> roles = {},
                 std::string name = "Name") {
  return std::make_shared<fakeProvider>(std::move(id), std::move(name), std::move(domains), std::move(roles));
}

// Keeps the order of the list, so comparing the result checks order as well as membership.
std::vector<std::string> ids(const std::vector<ProviderPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->ID());
  return out;
}

// Several cases break more than one rule at once, and the expected text then shows which check
// came first. The case "p" with "video" and "Game" shows that a valid first domain does not hide a
// bad second one, and the "Library" case does the same for roles and letter case.
TEST(RegistryAdd, Refusals) {
  struct tc {
    ProviderPtr provider;
    std::string want;
  };
  const std::vector<tc> cases = {
      {make("", {"video"}, {"library"}, "Radarr"), R"(provider "Radarr" has no id)"},
      // The id is checked before the domains, the domains before the roles.
      {make("", {"movies"}, {"bogus"}, "Odd \"one\""), R"(provider "Odd \"one\"" has no id)"},
      {make("p", {"movies"}, {"bogus"}),
       R"(provider "p" claims domain "movies", which is not canonical (did you mean "video"?))"},
      {make("p", {"video", "Game"}),
       R"(provider "p" claims domain "Game", which is not canonical (did you mean "game"?))"},
      {make("p", {"podcast"}), R"(provider "p" claims domain "podcast", which is not canonical (did you mean ""?))"},
      {make("p", {"video"}, {"library", "Library"}), R"(provider "p" claims unknown role "Library")"},
      {make("p", {"video"}, {"seeding"}), R"(provider "p" claims unknown role "seeding")"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case, so that the repeated id "p" can never be refused as a
    // duplicate instead of for the reason under test.
    Registry reg;
    auto st = reg.Add(c.provider);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
    // A refused provider must leave no trace in the list.
    EXPECT_TRUE(reg.All().empty());
  }
}

TEST(RegistryAdd, AcceptsAndRefusesDuplicateIDs) {
  Registry reg;
  ASSERT_TRUE(reg.Add(make("jellyfin", {"video", "music"}, {"library", "stream"}, "First")));
  ASSERT_TRUE(reg.Add(make("bare")));  // no domains or roles is fine
  auto st = reg.Add(make("jellyfin", {"video"}, {"library"}, "Second"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), R"(provider id "jellyfin" is already registered)");
  const auto all = reg.All();
  ASSERT_EQ(ids(all), (std::vector<std::string>{"jellyfin", "bare"}));
  // The first registration wins: the refused second one must not have replaced the stored
  // provider.
  EXPECT_EQ(all[0]->Name(), "First");
  // A null pointer is refused before anything is called on it.
  EXPECT_FALSE(reg.Add(nullptr).has_value());
}

// Covers each filter alone, both together and neither. "audio" with "library" leaves only
// jellyfin, because lidarr covers music but lacks the role, while radarr and romm have the role
// but not the domain.
TEST(RegistryFor, DomainAndRoleFilters) {
  Registry reg;
  ASSERT_TRUE(reg.Add(make("radarr", {"video"}, {"acquisition", "library"})));
  ASSERT_TRUE(reg.Add(make("lidarr", {"music"}, {"acquisition"})));
  ASSERT_TRUE(reg.Add(make("romm", {"game"}, {"library", "play"})));
  ASSERT_TRUE(reg.Add(make("jellyfin", {"video", "music"}, {"library", "stream"})));
  // A provider with no domains or roles appears only when neither filter applies, which the
  // "podcast" and the all-empty cases show.
  ASSERT_TRUE(reg.Add(make("empty")));

  struct tc {
    std::string domain, role;
    std::vector<std::string> want;
  };
  const std::vector<tc> cases = {
      {"", "library", {"radarr", "romm", "jellyfin"}},
      {"", "LIBRARY", {"radarr", "romm", "jellyfin"}},
      {"Movies", "", {"radarr", "jellyfin"}},
      {"audio", "library", {"jellyfin"}},
      {"podcast", "", {"radarr", "lidarr", "romm", "jellyfin", "empty"}},
      {"", "", {"radarr", "lidarr", "romm", "jellyfin", "empty"}},
      {"game", "acquisition", {}},
      {"", "indexer", {}},
  };
  for (const auto& c : cases) {
    // The message carries both filter words, since a failure inside the loop would not otherwise
    // tell which case it was.
    EXPECT_EQ(ids(reg.For(c.domain, c.role)), c.want) << c.domain << " / " << c.role;
  }
}

TEST(RegistryDomains, SortedUnion) {
  Registry reg;
  EXPECT_TRUE(reg.Domains().empty());
  // No providers must give an empty JSON array, not null.
  EXPECT_EQ(json::toJson(reg.Domains()).value(), "[]");
  ASSERT_TRUE(reg.Add(make("a", {"video"})));
  ASSERT_TRUE(reg.Add(make("b", {"game"})));
  ASSERT_TRUE(reg.Add(make("c", {"video"})));
  // "game" comes before "video" although it was registered later, and "video" appears once
  // although two providers claim it.
  EXPECT_EQ(reg.Domains(), (std::vector<std::string>{"game", "video"}));
}

TEST(RegistryReplaceAddons, SwapsTheAddonSet) {
  Registry reg;
  ASSERT_TRUE(reg.Add(make("radarr", {"video"}, {"acquisition"})));
  // Registered between two ordinary providers, to show that removal closes the gap and keeps the
  // order of the others.
  ASSERT_TRUE(reg.Add(make("addon:old", {"video"}, {"discovery"})));
  ASSERT_TRUE(reg.Add(make("jellyfin", {"video"}, {"library"})));

  // One call mixes acceptable addons with entries to be skipped, so it also shows that a skipped
  // entry does not stop the ones after it.
  reg.ReplaceAddons({
      make("addon:b", {"video"}, {"discovery"}, "B"),
      make("addon:b", {"video"}, {"discovery"}, "B again"),  // already appended
      make("", {"video"}),                                    // no id
      make("addon:c", {"movies"}),                            // not canonical
      make("addon:d", {"music"}, {"Not A Role"}),             // roles are not checked
      make("radarr", {"video"}),                              // an id the registry already holds
      nullptr,
  });
  const auto all = reg.All();
  EXPECT_EQ(ids(all), (std::vector<std::string>{"radarr", "jellyfin", "addon:b", "addon:d"}));
  // Of two addons with the same id in one set the earlier is kept.
  EXPECT_EQ(all[2]->Name(), "B");

  // Replacing again does not grow the list; an empty set removes every addon.
  reg.ReplaceAddons({make("addon:b", {"video"}), make("addon:e", {"game"})});
  EXPECT_EQ(ids(reg.All()), (std::vector<std::string>{"radarr", "jellyfin", "addon:b", "addon:e"}));
  reg.ReplaceAddons({});
  EXPECT_EQ(ids(reg.All()), (std::vector<std::string>{"radarr", "jellyfin"}));

  // Providers added after the addons stay ahead of the next set.
  reg.ReplaceAddons({make("addon:x", {"video"})});
  // At this moment romm stands behind addon:x. The next replacement takes addon:x out and appends
  // addon:y at the end, which leaves romm ahead.
  ASSERT_TRUE(reg.Add(make("romm", {"game"})));
  reg.ReplaceAddons({make("addon:y", {"video"})});
  EXPECT_EQ(ids(reg.All()), (std::vector<std::string>{"radarr", "jellyfin", "romm", "addon:y"}));
}

// Registration keeps only Provider pointers, so this checks that the real type survives the list
// and that a cast to an interface the provider lacks gives null.
TEST(Registry, OptionalCapabilitiesAreTestedByCast) {
  Registry reg;
  ASSERT_TRUE(reg.Add(std::make_shared<fakeSearcher>("addon:s", "S", std::vector<std::string>{"video"},
                                                     std::vector<std::string>{"discovery"})));
  ASSERT_TRUE(reg.Add(make("plain", {"video"})));
  const auto all = reg.All();
  EXPECT_NE(dynamic_cast<Searcher*>(all[0].get()), nullptr);
  EXPECT_EQ(dynamic_cast<Searcher*>(all[1].get()), nullptr);
  EXPECT_EQ(dynamic_cast<Requester*>(all[0].get()), nullptr);
}

// One thread looks up providers while another keeps replacing the addons. The reader must at no
// time find the list empty or half built.
TEST(Registry, ReadersRunBesideReplacement) {
  Registry reg;
  ASSERT_TRUE(reg.Add(make("radarr", {"video"}, {"library"})));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto found = reg.For("video", "library");
      // A fatal assertion here ends only the reader's lambda, not the test, so the join below
      // still returns.
      ASSERT_FALSE(found.empty());
      // The addons cover only music, so the video filter leaves radarr as the first match
      // whichever set is in place.
      EXPECT_EQ(found.front()->ID(), "radarr");
      (void)reg.Domains();
    }
  });
  // The ids cycle through three values. The last round has i = 199, and 199 % 3 is 1, hence
  // addon:1 in the final check.
  for (int i = 0; i < 200; ++i) reg.ReplaceAddons({make("addon:" + std::to_string(i % 3), {"music"}, {"library"})});
  // Must be set before the join, because the reader loops until it sees it.
  stop = true;
  reader.join();
  EXPECT_EQ(ids(reg.All()), (std::vector<std::string>{"radarr", "addon:1"}));
}

// Each record is written once with optional members set and once with them empty, which pins down
// which members may be absent.
TEST(ProviderJson, Records) {
  MediaItem full{.CanonicalID = "tmdb:603",
                 .Domain = "video",
                 .Type = "movie",
                 .Title = "The Matrix",
                 .Subtitle = "1999",
                 .Year = 1999,
                 .Overview = "A <hacker>",
                 .Artwork = "https://img/x.jpg",
                 .ProviderID = "radarr",
                 .ProviderItemID = "42",
                 .State = std::string(StateAvailable),
                 .Season = 1,
                 .Episode = 2};
  EXPECT_EQ(json::toJson(full).value(),
            R"({"canonicalId":"tmdb:603","domain":"video","type":"movie","title":"The Matrix","subtitle":"1999",)"
            R"("year":1999,"overview":"A \u003chacker\u003e","artwork":"https://img/x.jpg","providerId":"radarr",)"
            R"("providerItemId":"42","state":"available","season":1,"episode":2})");
  // An empty item still carries its required members as empty strings.
  EXPECT_EQ(json::toJson(MediaItem{}).value(), R"({"canonicalId":"","domain":"","type":"","title":"","providerId":""})");

  EXPECT_EQ(json::toJson(search::Health{std::string(HealthAuthFailed), "", "Radarr refused the API key."}).value(),
            R"({"state":"auth_failed","detail":"Radarr refused the API key."})");
  EXPECT_EQ(json::toJson(search::Health{std::string(HealthHealthy), "5.2", ""}).value(),
            R"({"state":"healthy","version":"5.2"})");

  ActivityItem a{.CanonicalID = "tmdb:1", .Title = "T", .Domain = "video", .ProviderID = "radarr",
                 .Stage = "downloading", .Progress = 0.25};
  EXPECT_EQ(json::toJson(a).value(),
            R"({"canonicalId":"tmdb:1","title":"T","domain":"video","providerId":"radarr","stage":"downloading","progress":0.25})");
  // With progress at zero and a detail set, the first member must vanish and the other appear.
  a.Progress = 0;
  a.Detail = "stalled";
  EXPECT_EQ(json::toJson(a).value(),
            R"({"canonicalId":"tmdb:1","title":"T","domain":"video","providerId":"radarr","stage":"downloading","detail":"stalled"})");

  EXPECT_EQ(json::toJson(RequestOptions{}).value(), "{}");
  // Episode 0 counts as unset and is dropped, while season and monitor stay.
  EXPECT_EQ(json::toJson(RequestOptions{.Season = 2, .Episode = 0, .Monitor = true}).value(),
            R"({"season":2,"monitor":true})");
  // A refusal is written out as false, unlike the monitor option, which is dropped when false.
  EXPECT_EQ(json::toJson(RequestResult{}).value(), R"({"accepted":false})");
  EXPECT_EQ(json::toJson(RequestResult{true, "Added."}).value(), R"({"accepted":true,"detail":"Added."})");
}

}  // namespace
}  // namespace tq::search
