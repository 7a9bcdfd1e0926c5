/*
 * Checks the game handlers against real Romarr and RomM providers that talk to fake servers.
 * gameRig scripts the fakes, builds the providers, registers them and points a gameAPI at the
 * registry; a test may then add stubProvider objects that fail, throw or hang. Handlers are called
 * directly on a recorder, so neither the router nor the owner check takes part. Many expectations
 * compare the whole body, which pins field order, null against absent fields and the closing
 * newline. Registration order matters, since it decides the order of merged items and who is tried
 * first.
 */
#include "search/arr/game_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/json/value.h"
#include "platform/testing/recorder.h"
#include "search/games/game_test_fakes.h"
#include "search/games/romarr_ids.h"
#include "search/games/romarr_provider.h"
#include "search/games/romm_provider.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// A provider whose every operation behaves one way: answers, fails, crashes
// or hangs until its context ends.
class stubProvider : public Provider, public Searcher, public LibraryProvider, public gameDetailer {
 public:
  // crash throws out of the call instead of returning an error, and hang needs a context that
  // ends, or the call does not return.
  enum class Mode { answer, fail, crash, hang };
  stubProvider(std::string id, Mode mode, std::string domain = "game")
      : id_(std::move(id)), mode_(mode), domain_(std::move(domain)) {}

  std::vector<std::string> Capabilities() const override { return {"search", "library", "libraryStatus", "details"}; }
  // With a domain other than "game" the stub is registered but should stay out of the game routes'
  // reach.
  std::vector<std::string> Domains() const override { return {domain_}; }
  search::Health Health(const ContextPtr&) override { return {"healthy", "", ""}; }
  std::string ID() const override { return id_; }
  std::string Name() const override { return id_; }
  std::vector<std::string> Roles() const override { return {"library"}; }

  Result<std::vector<MediaItem>> Search(const ContextPtr& ctx, std::string_view, std::string_view) override {
    if (auto bad = misbehave(ctx)) return tq::fail(*bad);
    return std::vector<MediaItem>{item()};
  }
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view) override {
    if (auto bad = misbehave(ctx)) return tq::fail(*bad);
    return std::vector<MediaItem>{item()};
  }
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view) override {
    if (auto bad = misbehave(ctx)) return tq::fail(*bad);
    // The id is ignored, so an answering stub claims to have whatever it is asked about.
    return std::string("available");
  }
  // The stub does not refuse foreign ids: in answer mode it describes any id, which lets a test
  // see whether it was reached at all.
  Result<gameDetails> Details(const ContextPtr& ctx, std::string_view) override {
    if (auto bad = misbehave(ctx)) return tq::fail(*bad);
    return gameDetails{item(), {}};
  }

  // Atomic because the fan-out routes call providers from separate tasks.
  std::atomic<int> calls{0};

 private:
  MediaItem item() const {
    MediaItem out;
    // Id, title and provider all derive from id_, so an item found in an answer shows which stub
    // it came from.
    out.CanonicalID = id_ + ":1";
    out.Domain = domain_;
    out.Title = id_;
    out.ProviderID = id_;
    return out;
  }
  // Returns the error the operation should fail with, or nothing when it should answer. The four
  // operations call it first, so one mode governs them alike.
  std::optional<Error> misbehave(const ContextPtr& ctx) {
    // Counted before the mode is looked at, so calls that crash or hang count too.
    ++calls;
    switch (mode_) {
      case Mode::answer:
        return std::nullopt;
      case Mode::fail:
        return Error(id_ + " is down");
      case Mode::crash:
        throw std::runtime_error(id_ + " crashed");
      case Mode::hang:
        // Blocks until the handler's deadline ends the context, which is why a test with this mode
        // shortens the timeout.
        ctx->wait();
        return Error(id_ + " gave up");
    }
    // Reached only if mode_ holds none of the listed values; each case above leaves the function.
    return std::nullopt;
  }

  std::string id_;
  Mode mode_;
  std::string domain_;
};

// RomM and Romarr fakes entered in a registry in start-up order, with a
// Romarr game in the queue and a RomM title present.
struct gameRig {
  // The fakes are declared before the registry and the providers, so they are destroyed after
  // them. api.reg points at the reg member of the same object, so a rig must not be copied or
  // moved.
  testing::FakeRomarr romarr;
  testing::FakeRomm romm;
  Registry reg;
  std::shared_ptr<romarrProvider> romarrP;
  std::shared_ptr<rommProvider> rommP;
  gameAPI api;

  explicit gameRig(bool playOK = true) {
    romarr.srv.reply("/api/v1/queue", 200,
                     R"({"items":[{"game":"Zelda","platform":"SNES","state":"downloading","detail":"10%"}]})");
    romarr.srv.reply("/api/v1/release", 200, R"({"found":1,"accepted":1,"items":[
        {"id":"c1","title":"Zelda [USA]","indexer":"Nyaa","accepted":true,"reasons":[]}]})");
    romm.set([playOK](testing::FakeRomm& f) {
      f.roms["7"] = R"({"id":7,"name":"Zelda","platform_slug":"snes"})";
      f.romsPage = R"({"items":[{"id":7,"name":"Zelda","platform_slug":"snes"}]})";
      // Stands for whether the browser player can be reached: with 404, details must come without
      // a play address.
      f.loaderStatus = playOK ? 200 : 404;
    });
    romarrP = newRomarrProvider(romarr.config());
    rommP = newRommProvider(romm.config());
    // PlayURL makes no request of its own, so whether playing works has to be found out here,
    // after the fake has been given its loaderStatus.
    rommP->verifyPlay(Context::background());
    // Romarr goes in before RomM, as in gameProvidersFromEnv. Library items then come in that
    // order, and details and request try Romarr first.
    EXPECT_TRUE(reg.Add(romarrP));
    EXPECT_TRUE(reg.Add(rommP));
    api.reg = &reg;
  }

  // Takes the handler as a member pointer and runs it on the rig's api, so changes a test makes to
  // rig.api, such as a shorter timeout, take effect.
  ResponseRecorder call(void (gameAPI::*handler)(http::ResponseWriter&, http::Request&) const,
                        std::string_view method, std::string_view target, std::string body = {}) {
    ResponseRecorder w;
    http::Request r = makeRequest(method, target, std::move(body));
    (api.*handler)(w, r);
    return w;
  }
  ResponseRecorder get(void (gameAPI::*handler)(http::ResponseWriter&, http::Request&) const, std::string_view target) {
    return call(handler, "GET", target);
  }
};

// The member of an object, or null.
const json::Value& at(const json::Value& v, std::string_view name) {
  // Static because a reference to it is returned; a local value would be gone by the time the
  // caller reads it.
  static const json::Value null;
  const json::Value* m = v.find(name);
  return m ? *m : null;
}

json::Value parse(const ResponseRecorder& w) {
  auto v = json::parseWhole(w.body());
  EXPECT_TRUE(v) << w.body();
  // A body that does not parse is reported above, and the null value returned lets the test run on
  // to its other checks.
  return v ? *v : json::Value{};
}

std::vector<std::string> titles(const json::Value& answer) {
  std::vector<std::string> out;
  for (const auto& item : at(answer, "items").items()) {
    // Keeps the order of the answer, so comparing the list also checks the order of the providers.
    // An entry reads "romarr/Zelda [USA]".
    out.push_back(at(item, "providerId").str() + "/" + at(item, "title").str());
  }
  return out;
}

TEST(GameRoutesTest, SearchFansOutOverGameProviders) {
  gameRig rig;
  auto crash = std::make_shared<stubProvider>("addon:crashy", stubProvider::Mode::crash);
  auto down = std::make_shared<stubProvider>("addon:down", stubProvider::Mode::fail);
  auto video = std::make_shared<stubProvider>("radarr", stubProvider::Mode::answer, "video");
  ASSERT_TRUE(rig.reg.Add(crash));
  ASSERT_TRUE(rig.reg.Add(down));
  ASSERT_TRUE(rig.reg.Add(video));

  // The first q counts and is trimmed: " Zelda " wins over "Mario", and Romarr is asked for
  // game=Zelda.
  auto w = rig.get(&gameAPI::handleSearch, "/api/game/search?q=%20Zelda%20&q=Mario");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = parse(w);
  EXPECT_EQ(titles(v), std::vector<std::string>({"romarr/Zelda [USA]"}));
  EXPECT_EQ(rig.romarr.srv.requests().back().rawQuery, "game=Zelda");
  ASSERT_TRUE(at(v, "failed").isArray());
  // The ids come sorted, so the crashed provider precedes the failed one; a throw and a returned
  // error are listed alike.
  EXPECT_EQ(at(v, "failed").items()[0].str(), "addon:crashy");
  EXPECT_EQ(at(v, "failed").items()[1].str(), "addon:down");
  EXPECT_EQ(video->calls, 0) << "a provider outside the game domain is not asked";

  // A provider filter that matches nothing is not an error: the answer is 200 with an empty list
  // and no "failed" field.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/game/search?q=%20%20", 400, "{\"error\":\"missing q\"}\n"},
      {"/api/game/search", 400, "{\"error\":\"missing q\"}\n"},
      {"/api/game/search?q=zelda&provider=nobody", 200, "{\"items\":[]}\n"},
      {"/api/game/search?q=zelda&provider=Romarr", 200, "{\"items\":[]}\n"},  // letter case counts
      {"/api/game/search?q=zelda&provider=radarr", 200, "{\"items\":[]}\n"},
      {"/api/game/search?q=zelda&provider=romm", 200, "{\"items\":[]}\n"},  // RomM does not search
  };
  for (const auto& c : cases) {
    auto got = rig.get(&gameAPI::handleSearch, c.target);
    EXPECT_EQ(got.status(), c.status) << c.target;
    EXPECT_EQ(got.body(), c.body) << c.target;
  }
  // Even when the one provider asked fails, the status stays 200 and the failure shows in the
  // list.
  auto only = rig.get(&gameAPI::handleSearch, "/api/game/search?q=zelda&provider=addon:down");
  EXPECT_EQ(only.body(), "{\"items\":[],\"failed\":[\"addon:down\"]}\n");
}

TEST(GameRoutesTest, AProviderPastItsDeadlineIsListedAsFailed) {
  gameRig rig;
  // The deadline only has to outlast the fakes' answers; the hanging
  // provider waits for it, so it also sets how long this test takes.
  rig.api.timeout = 3s;
  ASSERT_TRUE(rig.reg.Add(std::make_shared<stubProvider>("addon:slow", stubProvider::Mode::hang)));
  auto w = rig.get(&gameAPI::handleLibrary, "/api/game/library");
  ASSERT_EQ(w.status(), 200);
  json::Value v = parse(w);
  // The lists of the two providers that answered survive the one that ran out of time.
  EXPECT_EQ(titles(v), std::vector<std::string>({"romarr/Zelda", "romm/Zelda"}));
  ASSERT_EQ(at(v, "failed").items().size(), 1u);
  EXPECT_EQ(at(v, "failed").items()[0].str(), "addon:slow");
}

TEST(GameRoutesTest, LibraryListsEveryGameLibrary) {
  gameRig rig;
  auto w = rig.get(&gameAPI::handleLibrary, "/api/game/library");
  ASSERT_EQ(w.status(), 200) << w.body();
  json::Value v = parse(w);
  EXPECT_EQ(titles(v), std::vector<std::string>({"romarr/Zelda", "romm/Zelda"}));
  // find is used instead of at, because at would give null both for an absent field and for one
  // written as null.
  EXPECT_EQ(v.find("failed"), nullptr);
  EXPECT_EQ(rig.romm.srv.requests().back().rawQuery, "limit=72&order_by=name&order_dir=asc");

  rig.romarr.srv.reply("/api/v1/queue", 500, "down");
  // Of two provider parameters the first counts. RomM is working, yet its title is missing from
  // the answer, so it was not asked.
  v = parse(rig.get(&gameAPI::handleLibrary, "/api/game/library?provider=romarr&provider=romm"));
  EXPECT_TRUE(titles(v).empty());
  EXPECT_EQ(at(v, "failed").items()[0].str(), "romarr");
}

TEST(GameRoutesTest, StatusTakesTheBestState) {
  gameRig rig;
  // The queue spells the platform "SNES" while this id is built from "snes"; the first case
  // expects the two to match.
  const std::string zelda = romarrGameID("snes", "Zelda");
  // Each id goes to both providers. For the Zelda id Romarr's downloading outranks what RomM says,
  // and for tmdb:movie:1 neither raises the state above unknown. "failed" stays null throughout,
  // so an id of another scheme is no failure here.
  struct Case {
    std::string id;
    std::string body;
  } cases[] = {
      {zelda, "{\"canonicalId\":\"" + zelda + "\",\"state\":\"downloading\",\"failed\":null}\n"},
      {"romm:release:7", "{\"canonicalId\":\"romm:release:7\",\"state\":\"available\",\"failed\":null}\n"},
      {"romm:release:8", "{\"canonicalId\":\"romm:release:8\",\"state\":\"missing\",\"failed\":null}\n"},
      {"tmdb:movie:1", "{\"canonicalId\":\"tmdb:movie:1\",\"state\":\"unknown\",\"failed\":null}\n"},
  };
  for (const auto& c : cases) {
    // The blanks around the id must not show up in canonicalId, which repeats the trimmed id.
    auto w = rig.get(&gameAPI::handleStatus, "/api/game/status?id=" + url::queryEscape(" " + c.id + " "));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), c.body);
  }
  // A plus sign in a query decodes to a blank, so this id is empty after trimming.
  auto missing = rig.get(&gameAPI::handleStatus, "/api/game/status?id=+");
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(missing.body(), "{\"error\":\"missing id\"}\n");

  // A Romarr out of reach is listed; the state comes from the others.
  {
    // The server dies at the end of this block while the provider stays registered, so later calls
    // go to an address where it no longer listens.
    tq::testing::FakeServer gone;
    romarrConfig cfg;
    cfg.ID = "romarr-2";
    cfg.BaseURL = gone.url();
    cfg.APIKey = "k";
    rig.reg.Add(newRomarrProvider(cfg));
  }
  auto w = rig.get(&gameAPI::handleStatus, "/api/game/status?id=" + url::queryEscape(zelda));
  EXPECT_EQ(w.body(), "{\"canonicalId\":\"" + zelda + "\",\"state\":\"downloading\",\"failed\":[\"romarr-2\"]}\n");
  // Now both Romarr providers fail. RomM still answers but does not know the id, so the state
  // falls back to unknown and both ids are listed in sorted order.
  rig.romarr.srv.reply("/api/v1/queue", 500, "down");
  w = rig.get(&gameAPI::handleStatus, "/api/game/status?id=" + url::queryEscape(zelda));
  EXPECT_EQ(w.body(), "{\"canonicalId\":\"" + zelda + "\",\"state\":\"unknown\",\"failed\":[\"romarr\",\"romarr-2\"]}\n");
}

TEST(GameRoutesTest, DetailsTriesEveryDetailerInTurn) {
  const std::string zelda = romarrGameID("snes", "Zelda");
  {
    gameRig rig;
    auto w = rig.get(&gameAPI::handleDetails, "/api/game/details?id=romm:release:7");
    ASSERT_EQ(w.status(), 200) << w.body();
    json::Value v = parse(w);
    EXPECT_EQ(at(v, "providerId").str(), "romm");
    EXPECT_EQ(at(at(v, "item"), "title").str(), "Zelda");
    EXPECT_TRUE(at(v, "children").isArray());
    // Romarr is asked first and refuses the id as foreign, so the walk goes on to RomM, which also
    // supplies the play address.
    EXPECT_EQ(at(v, "playUrl").str(), rig.romm.srv.url() + "/console/rom/7/play");

    v = parse(rig.get(&gameAPI::handleDetails, "/api/game/details?id=" + url::queryEscape(zelda)));
    EXPECT_EQ(at(v, "providerId").str(), "romarr");
    // The one child is the release candidate in the rig's scripted reply.
    EXPECT_EQ(at(v, "children").items().size(), 1u);
    EXPECT_EQ(v.find("playUrl"), nullptr);
  }
  {
    // A RomM without a working player still describes the title; the field is left out instead of
    // being written as null.
    gameRig rig(/*playOK=*/false);
    json::Value v = parse(rig.get(&gameAPI::handleDetails, "/api/game/details?id=romm:release:7"));
    EXPECT_EQ(at(v, "providerId").str(), "romm");
    EXPECT_EQ(v.find("playUrl"), nullptr);
  }
  gameRig rig;
  // This stub would describe any id, so the 404 for tmdb:movie:1 and the one for provider=radarr
  // show that the domain filter keeps it out.
  ASSERT_TRUE(rig.reg.Add(std::make_shared<stubProvider>("radarr", stubProvider::Mode::answer, "video")));
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/api/game/details?id=%20", 400, "{\"error\":\"missing id\"}\n"},
      // No game provider takes an id of another scheme: nobody was asked.
      {"/api/game/details?id=tmdb:movie:1", 404,
       "{\"error\":\"no configured game provider can describe tmdb:movie:1\"}\n"},
      {"/api/game/details?id=romm:release:7&provider=radarr", 404,
       "{\"error\":\"no configured game provider can describe romm:release:7\"}\n"},
      {"/api/game/details?id=romm:release:7&provider=romarr", 404,
       "{\"error\":\"no configured game provider can describe romm:release:7\"}\n"},
      // Romarr refuses the RomM id; RomM's own failure is the answer.
      {"/api/game/details?id=romm:release:99", 502, "{\"error\":\"RomM knows nothing about romm:release:99\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = rig.get(&gameAPI::handleDetails, c.target);
    EXPECT_EQ(w.status(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

TEST(GameRoutesTest, DetailsAfterAFailureGoesOnAndAnswersTheLastError) {
  gameRig rig;
  // Breaks RomM so that the walk meets three outcomes in turn: a foreign id at Romarr, a failure
  // at RomM and a throw at the stub. The last of them is the error reported.
  rig.romm.set([](testing::FakeRomm& f) { f.romStatus = 503; });
  ASSERT_TRUE(rig.reg.Add(std::make_shared<stubProvider>("addon:crashy", stubProvider::Mode::crash)));
  auto w = rig.get(&gameAPI::handleDetails, "/api/game/details?id=romm:release:7");
  EXPECT_EQ(w.status(), 502);
  EXPECT_EQ(at(parse(w), "error").str(), "panic: addon:crashy crashed");

  // Registered last, so it is reached after both failures; one success is enough to drop the
  // errors kept so far.
  ASSERT_TRUE(rig.reg.Add(std::make_shared<stubProvider>("addon:fine", stubProvider::Mode::answer)));
  json::Value v = parse(rig.get(&gameAPI::handleDetails, "/api/game/details?id=romm:release:7"));
  EXPECT_EQ(at(v, "providerId").str(), "addon:fine");
}

TEST(GameRoutesTest, RequestAsksTheFirstRequester) {
  gameRig rig;
  // Two endpoints are scripted because the id decides which one is used: a release id leads to a
  // grab that succeeds, a game id to a request that is declined.
  rig.romarr.srv.reply("/api/v1/release/grab", 200, R"({"ok":true,"release":"Zelda [USA]"})");
  rig.romarr.srv.reply("/api/request", 200, R"({"ok":false})");
  // The same RomM id fails in two ways. Narrowed to romm there is no provider that takes requests,
  // hence 404; without the filter Romarr is chosen and cannot use the id, hence 502.
  struct Case {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "", 405, "{\"error\":\"POST only\"}\n"},
      {"POST", "", 400, "{\"error\":\"body is not JSON\"}\n"},
      {"POST", "{\"canonicalId\":7}", 400, "{\"error\":\"body is not JSON\"}\n"},
      {"POST", "{\"canonicalId\":\"  \"}", 400, "{\"error\":\"missing canonicalId\"}\n"},
      {"POST", "{\"canonicalId\":\"romm:release:7\",\"providerId\":\"romm\"}", 404,
       "{\"error\":\"no configured provider can obtain romm:release:7\"}\n"},
      {"POST", "{\"canonicalId\":\" romarr:release:c1 \",\"extra\":[1]}", 200,
       "{\"accepted\":true,\"detail\":\"grabbed Zelda [USA]\",\"providerId\":\"romarr\"}\n"},
      {"POST", "{\"canonicalId\":\"" + romarrGameID("snes", "Zelda") + "\",\"providerId\":\"romarr\"}", 200,
       "{\"accepted\":false,\"detail\":\"Romarr did not accept the request\",\"providerId\":\"romarr\"}\n"},
      {"POST", "{\"canonicalId\":\"romm:release:7\"}", 502,
       "{\"accepted\":false,\"providerId\":\"romarr\",\"error\":\"Romarr needs a game and a platform to obtain "
       "\\\"romm:release:7\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    auto w = rig.call(&gameAPI::handleRequest, c.method, "/api/game/request", c.body);
    EXPECT_EQ(w.status(), c.status) << c.body;
    EXPECT_EQ(w.body(), c.answer) << c.body;
  }
  // The last case ran after this request and yet this is still the latest one, so Romarr's
  // provider refused the RomM id without contacting its server.
  EXPECT_EQ(rig.romarr.srv.requests().back().body, "{\"game\":\"Zelda\",\"platform\":\"snes\"}");

  // A JSON value that ends only past 65,536 bytes is not read.
  const std::string longBody = "{\"canonicalId\":\"romarr:release:c1\",\"pad\":\"" + std::string(70000, 'x') + "\"}";
  auto w = rig.call(&gameAPI::handleRequest, "POST", "/api/game/request", longBody);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"body is not JSON\"}\n");
}

TEST(GameRoutesTest, NoRegistryMeansNoProviders) {
  // reg keeps its null default, which gameProviders turns into an empty list, so the search
  // succeeds with no items.
  gameAPI api;
  ResponseRecorder w;
  http::Request r = makeRequest("GET", "/api/game/search?q=zelda");
  api.handleSearch(w, r);
  EXPECT_EQ(w.body(), "{\"items\":[]}\n");
}

}  // namespace
}  // namespace tq::search
