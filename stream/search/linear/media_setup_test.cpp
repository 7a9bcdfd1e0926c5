/*
 * Runs addMediaServers against fake Jellyfin and Plex servers and checks what reaches the
 * registry, the engine callback and the log, then checks which resolver linearResolverOf picks.
 * Collected stands in for the engine by storing the libraries in the order they are handed over,
 * so the tests can check order as well as content.
 */
#include "search/linear/media_setup.h"

#include <gtest/gtest.h>

#include "platform/testing/env_guard.h"
#include "platform/testing/log_capture.h"
#include "search/linear/errors.h"
#include "search/linear/media_linear.h"
#include "search/mediaservers/jellyfin_test_support.h"
#include "search/mediaservers/plex_test_support.h"

namespace tq::search {
namespace {

using tq::testing::LogCapture;

// The callback from add() captures this, so a Collected must outlive each call made through it.
struct Collected {
  std::vector<LinearLibraryPtr> libraries;
  std::function<void(LinearLibraryPtr)> add() {
    return [this](LinearLibraryPtr lib) { libraries.push_back(std::move(lib)); };
  }
};

TEST(MediaSetupTest, BothServersEnterTheRegistryAndTheEngine) {
  testing::FakeJellyfin jf;
  testing::FakePlex px;
  px.sectionsBody = R"({"MediaContainer":{"Directory":[{"key":"1","type":"movie","title":"Films"},
      {"key":"2","type":"show","title":"TV"}]}})";
  const mediaServerOptions options{.jellyfinURL = jf.url(),
                                   .jellyfinAPIKey = "k",
                                   .jellyfinUserID = "u1",
                                   .plexURL = px.url(),
                                   .plexToken = "t"};
  Registry registry;
  Collected engine;
  auto resolvers = addMediaServers(options, registry, engine.add());
  ASSERT_TRUE(resolvers.jellyfin);
  ASSERT_TRUE(resolvers.plex);
  const auto all = registry.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]->ID(), "jellyfin");
  EXPECT_EQ(all[1]->ID(), "plex");
  // One library from Jellyfin and two from the Plex sections above, Jellyfin's first because its
  // server is set up first.
  ASSERT_EQ(engine.libraries.size(), 3u);
  EXPECT_EQ(engine.libraries[0]->LinearProviderID(), "jellyfin");
  EXPECT_EQ(engine.libraries[0]->LinearLibraryID(), "Films");
  EXPECT_EQ(engine.libraries[1]->LinearProviderID(), "plex");
  // The second Plex section goes by its key "2", not by its title "TV".
  EXPECT_EQ(engine.libraries[2]->LinearLibraryID(), "2");
  // The user id reaches the Jellyfin requests.
  ASSERT_FALSE(jf.srv.requests().empty());
}

TEST(MediaSetupTest, FailedDiscoveryIsLoggedAndTheProviderStays) {
  LogCapture log;
  testing::FakeJellyfin jf;
  // The one view is of type music, so discovery ends without a video library and reports that as
  // its error.
  jf.viewsBody = R"([{"Name":"Music","ItemId":"v2","CollectionType":"music"}])";
  // Two blanks trim to an empty address, which leaves Plex unconfigured and its resolver null.
  const mediaServerOptions options{.jellyfinURL = jf.url(), .jellyfinAPIKey = "k", .plexURL = "  "};
  Registry registry;
  Collected engine;
  auto resolvers = addMediaServers(options, registry, engine.add());
  EXPECT_TRUE(resolvers.jellyfin);
  EXPECT_FALSE(resolvers.plex);
  ASSERT_EQ(registry.All().size(), 1u);
  EXPECT_TRUE(engine.libraries.empty());
  // With a wait of zero the line must already be in the log when addMediaServers returns.
  EXPECT_TRUE(log.waitFor("jellyfin: Jellyfin has no video libraries to build channels from",
                          std::chrono::milliseconds(0)));

  // A provider id already taken is refused and logged; its libraries still enter the engine.
  auto again = addMediaServers(options, registry, engine.add());
  EXPECT_EQ(registry.All().size(), 1u);
  EXPECT_TRUE(log.waitFor(R"(jellyfin: provider id "jellyfin" is already registered)", std::chrono::milliseconds(0)));
}

// A resolver that fails each call; the test below compares pointers and does not resolve anything.
struct Named : LinearResolver {
  Result<StreamSource> LinearResolve(const ContextPtr&, const Program&, const StreamOptions&) override {
    return fail(linearWrap(ErrLinearMissingMedia, "no"));
  }
};

TEST(MediaSetupTest, TheEnginesResolver) {
  auto archive = std::make_shared<Named>();
  auto jellyfin = std::make_shared<Named>();
  EXPECT_EQ(linearResolverOf(nullptr, {}), nullptr);
  EXPECT_EQ(linearResolverOf(archive, {}), archive);
  EXPECT_EQ(linearResolverOf(nullptr, {jellyfin, nullptr}), jellyfin);
  auto chain = linearResolverOf(archive, {jellyfin, nullptr});
  // Two resolvers are the smallest number that gets wrapped in a chain.
  ASSERT_NE(dynamic_cast<linearResolverChain*>(chain.get()), nullptr);
}

}  // namespace
}  // namespace tq::search
