/*
 * Tests the resolver chain twice over: with stubs, to fix the order and the choice of error, and
 * with the real Jellyfin and Plex resolvers against fake servers. The stubs count their calls and
 * the fakes record their requests, which lets the tests check who was asked as well as what came
 * back.
 */
#include "search/linear/media_linear.h"

#include <atomic>

#include <gtest/gtest.h>

#include "search/linear/errors.h"
#include "search/linear/jellyfin_linear.h"
#include "search/linear/plex_linear.h"
#include "search/mediaservers/jellyfin_test_support.h"
#include "search/mediaservers/plex_test_support.h"

namespace tq::search {
namespace {

using testing::FakeJellyfin;
using testing::FakePlex;
using testing::plexMovieJson;

// A resolver that owns the ids beginning with its prefix: others are missing
// media without any work; its own answer `reply` or fail with `failure`.
struct StubResolver : LinearResolver {
  std::string prefix;
  std::optional<Error> failure;
  std::atomic<int> calls{0};
  explicit StubResolver(std::string p, std::optional<Error> f = std::nullopt)
      : prefix(std::move(p)), failure(std::move(f)) {}
  Result<StreamSource> LinearResolve(const ContextPtr&, const Program& program, const StreamOptions&) override {
    // Counted before the prefix check, so calls includes programmes this stub turns down.
    ++calls;
    if (!program.canonicalId.starts_with(prefix)) return fail(linearWrap(ErrLinearMissingMedia, "not mine"));
    if (failure) return fail(*failure);
    return StreamSource{"http://" + prefix + "/play", "", true, true};
  }
};

// The default title matches the movie that Servers sets up; tests of vanished items pass their
// own, to find it again in the message.
Program programOf(std::string id, std::string title = "Alien") {
  Program p;
  p.channelId = "c1";
  p.canonicalId = std::move(id);
  p.title = std::move(title);
  return p;
}

TEST(MediaLinearTest, ChainAsksEachResolverInTurn) {
  const auto ctx = Context::background();
  auto archive = std::make_shared<StubResolver>("archive:");
  auto busy = std::make_shared<StubResolver>("busy:", Error("connection reset"));
  // It owns the same prefix as busy but fails with other text, so the test notices if a later
  // failure replaces the first.
  auto busy2 = std::make_shared<StubResolver>("busy:", Error("second failure"));
  auto other = std::make_shared<StubResolver>("other:");
  linearResolverChain chain({archive, busy, busy2, other});

  // The resolver that owns this id is last, so three missing-media answers must be passed over to
  // reach it.
  auto hit = chain.LinearResolve(ctx, programOf("other:1"), {});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->url, "http://other:/play");

  auto failed = chain.LinearResolve(ctx, programOf("busy:1"), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "connection reset");  // the first failure that is not missing media

  // No stub owns the prefix, so the chain drops their "not mine" texts and gives its own message
  // with the programme's id.
  auto nobody = chain.LinearResolve(ctx, programOf("nobody:1"), {});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(),
            R"(the media for this programme is missing: no configured media server has "nobody:1")");
  EXPECT_TRUE(nobody.error().is(ErrLinearMissingMedia));

  linearResolverChain empty({});
  auto none = empty.LinearResolve(ctx, programOf("x"), {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrLinearNoResolver));
}

// The fakes are declared first and therefore destroyed last, after the chain and the resolvers
// that point at them.
struct Servers {
  FakeJellyfin jf;
  FakePlex px;
  mediaLinear jellyfin, plex;
  std::shared_ptr<StubResolver> archive = std::make_shared<StubResolver>("archive:");
  std::unique_ptr<linearResolverChain> chain;

  explicit Servers(std::string jellyfinBase = "") {
    jf.playback["m1"] = R"({"MediaSources":[{"Id":"a","Container":"mp4","SupportsDirectPlay":true}]})";
    px.metadata["10"] = plexMovieJson("10", "Alien");
    jellyfinConfig jc;
    // A base address given by the test replaces the fake's, so Jellyfin can be made unreachable
    // while Plex keeps working.
    jc.BaseURL = jellyfinBase.empty() ? jf.url() : jellyfinBase;
    jc.APIKey = "k";
    jellyfin = newJellyfinLinear(Context::background(), jc);
    plexConfig pc;
    pc.BaseURL = px.url();
    pc.Token = "t";
    plex = newPlexLinear(Context::background(), pc);
    // Setting up the two servers sends discovery requests; clearing them lets the tests count only
    // what resolving causes.
    jf.srv.clearRequests();
    px.srv.clearRequests();
    // The order is archive, Jellyfin, Plex, and the request counts below depend on it.
    chain = std::make_unique<linearResolverChain>(
        std::vector<LinearResolverPtr>{archive, jellyfin.resolver, plex.resolver});
  }
};

TEST(MediaLinearTest, ChainOfTheArchiveJellyfinAndPlexResolvers) {
  Servers s;
  const auto ctx = Context::background();

  // A Plex programme passes the archive and Jellyfin without a request to Jellyfin.
  auto plex = s.chain->LinearResolve(ctx, programOf("plex:movie:10"), {});
  ASSERT_TRUE(plex) << plex.error().text();
  EXPECT_TRUE(plex->url.starts_with(s.px.url() + "/library/parts/10/"));
  EXPECT_EQ(s.archive->calls.load(), 1);
  EXPECT_TRUE(s.jf.srv.requests().empty());

  auto jellyfin = s.chain->LinearResolve(ctx, programOf("jellyfin:movie:m1"), {});
  ASSERT_TRUE(jellyfin) << jellyfin.error().text();
  // Jellyfin comes before Plex in the chain, so its success ends the walk and the Plex count stays
  // where it was.
  EXPECT_TRUE(jellyfin->url.starts_with(s.jf.url() + "/Videos/m1/stream.mp4?"));
  EXPECT_TRUE(s.px.srv.requests().size() == 1u);  // only the Plex programme above

  // Items gone from their server: missing media naming the programme's title
  // at the resolver, and the chain's own missing media at the end.
  auto gone = s.jellyfin.resolver->LinearResolve(ctx, programOf("jellyfin:movie:removed", "Old Film"), {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), R"(the media for this programme is missing: Jellyfin no longer has "Old Film")");
  // Plex has no metadata for 77, and the two resolvers before it do not own the id, so all three
  // report missing media.
  auto goneThroughChain = s.chain->LinearResolve(ctx, programOf("plex:movie:77", "Old Film"), {});
  ASSERT_FALSE(goneThroughChain);
  EXPECT_TRUE(goneThroughChain.error().is(ErrLinearMissingMedia));
  EXPECT_EQ(goneThroughChain.error().text(),
            R"(the media for this programme is missing: no configured media server has "plex:movie:77")");

  auto unknown = s.chain->LinearResolve(ctx, programOf("romm:game:1"), {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            R"(the media for this programme is missing: no configured media server has "romm:game:1")");
}

// Plex is still asked after Jellyfin fails and reports missing media, yet the transport error is
// what the chain returns.
TEST(MediaLinearTest, ChainReportsAServerThatDoesNotAnswer) {
  Servers s("http://127.0.0.1:1");
  auto r = s.chain->LinearResolve(Context::background(), programOf("jellyfin:movie:m1"), {});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(ErrLinearMissingMedia));
  EXPECT_TRUE(r.error().is(kMediaTransportError));
}

}  // namespace
}  // namespace tq::search
