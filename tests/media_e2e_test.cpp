// The real tq-search with a Jellyfin and a Plex server played by fakes: the
// owner sees both among the providers and in the request routes' library,
// builds a private channel from a Jellyfin library and one from a Plex
// section and tunes in to each through the resolver chain; a visitor sees
// neither channel and no address that carries a server credential.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "search/mediaservers/jellyfin_test_support.h"
#include "search/mediaservers/plex_test_support.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

// One value serves both sides: SetUp hands it to the child as SESSION_SECRET, and call passes it
// to callSearch for owner requests.
constexpr const char* kSecret = "media-e2e-session-secret";
// This key and the Plex token double as search strings in holdsCredential, so they must stay
// distinctive enough never to turn up in a response by chance.
constexpr const char* kJellyfinKey = "jf-e2e-key";
constexpr const char* kPlexToken = "plex-e2e-token";

// Each test gets its own pair of fake servers, state directory and tq-search process. SetUp fills
// the fakes first and starts the process last, because their addresses and keys reach it only
// through its environment.
class MediaE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    jf_.viewsBody = R"([{"Name":"Films","ItemId":"v1","CollectionType":"movies"},
                        {"Name":"Music","ItemId":"v2","CollectionType":"music"}])";
    // Jellyfin counts run time in ticks of 100 ns, so 36000000000 ticks make 3600 seconds, a film
    // of one hour. The playback answer below repeats the same length.
    jf_.items["v1"] = {search::testing::jellyfinItemJson("m1", "Alien", "Movie",
                                                         R"("RunTimeTicks":36000000000,"ImageTags":{"Primary":"p"})")};
    jf_.items[""] = jf_.items["v1"];
    // The source offers both direct play and an HLS address. That address is relative, so a player
    // can use it only once the server's base is put in front, which the tune-in check on the URL
    // prefix relies on.
    jf_.playback["m1"] = R"({"MediaSources":[{"Id":"ms1","Container":"mkv","SupportsDirectPlay":true,
        "RunTimeTicks":36000000000,"TranscodingUrl":"/videos/m1/master.m3u8?MediaSourceId=ms1",
        "TranscodingSubProtocol":"hls"}]})";
    // The section's key, not its title, is what the px-films channel later names as its library.
    px_.sectionsBody = R"({"MediaContainer":{"Directory":[{"key":"1","type":"movie","title":"Films"}]}})";
    const std::string film = search::testing::plexMovieJson("10", "Heat", R"("thumb":"/t/10")");
    // The same film JSON backs the section page and the single-item lookup, so the two answers
    // cannot disagree.
    px_.pages["1/1"] = {film};
    px_.metadata["10"] = film;
    // PLEX_URL ends in a slash and JELLYFIN_URL does not, so both spellings of a base address are
    // exercised. LINEAR_STATE_DIR lies in the test's own directory, which keeps saved channels
    // apart from other runs.
    addr_ = startSearch(child_, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=media-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=tv", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "JELLYFIN_URL=" + jf_.url(),
                         std::string("JELLYFIN_API_KEY=") + kJellyfinKey, "JELLYFIN_USER_ID=",
                         "PLEX_URL=" + px_.url() + "/", std::string("PLEX_TOKEN=") + kPlexToken,
                         "LINEAR_STATE_DIR=" + dir_.path() + "/linear"});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to an empty
    // address; the child's log becomes the message.
    ASSERT_FALSE(addr_.empty()) << child_.log();
  }

  // Owner and visitor requests differ only in the secret given to callSearch: a visitor's is
  // empty.
  http::ClientResponse call(const std::string& method, const std::string& target, bool owner,
                            const std::string& body = "") {
    return callSearch(client_, addr_, owner ? kSecret : "", method, target, body);
  }

  // A plain substring search. Both credentials consist of letters, digits and hyphens, which URL
  // encoding leaves unchanged, so they are also found inside an encoded query.
  static bool holdsCredential(const std::string& body) {
    return body.find(kJellyfinKey) != std::string::npos || body.find(kPlexToken) != std::string::npos;
  }

  // Members are destroyed in reverse order, so the child goes before its directory and before the
  // fakes it talks to. Keep the fakes and the directory declared above it.
  search::testing::FakeJellyfin jf_;
  search::testing::FakePlex px_;
  TempDir dir_;
  Child child_;
  std::string addr_;
  http::HttpClient client_;
};

// The order matters: the channels must be saved and shown to play for the owner before the visitor
// checks, or a 404 and a missing name would prove nothing.
TEST_F(MediaE2E, OwnerTunesInThroughBothServersAndVisitorsSeeNeither) {
  // Both servers are providers of the owner's overview.
  auto providers = call("GET", "/api/providers", true);
  ASSERT_EQ(providers.status, 200) << providers.body;
  auto pv = json::parseWhole(providers.body);
  ASSERT_TRUE(pv) << providers.body;
  std::map<std::string, std::string> health;
  if (const json::Value* list = pv->find("providers")) {
    for (const auto& p : list->items()) {
      const json::Value* id = p.find("id");
      const json::Value* h = p.find("health");
      const json::Value* state = h ? h->find("state") : nullptr;
      if (id && state) health[id->str()] = state->str();
    }
  }
  // An entry without an id or a state was skipped above, and operator[] then yields an empty
  // string, so a missing provider fails the comparison instead of crashing.
  EXPECT_EQ(health["jellyfin"], "healthy") << providers.body;
  EXPECT_EQ(health["plex"], "healthy") << providers.body;

  // The owner's library lists both servers' films; artwork addresses carry
  // the token and are for the owner only.
  auto library = call("GET", "/api/arr/library", true);
  ASSERT_EQ(library.status, 200) << library.body;
  EXPECT_NE(library.body.find("jellyfin:movie:m1"), std::string::npos) << library.body;
  EXPECT_NE(library.body.find("plex:movie:10"), std::string::npos) << library.body;
  // The id printed by the library is handed back as it stands, which shows that the status route
  // understands it.
  auto status = call("GET", "/api/arr/status?id=plex:movie:10", true);
  EXPECT_EQ(status.status, 200) << status.body;
  auto visitorLibrary = call("GET", "/api/arr/library", false);
  EXPECT_EQ(visitorLibrary.status, 404);
  EXPECT_FALSE(holdsCredential(visitorLibrary.body));

  // Two private channels, one per server.
  for (const auto& [id, number, provider, library] :
       std::vector<std::tuple<std::string, int, std::string, std::string>>{{"jf-films", 201, "jellyfin", "Films"},
                                                                          {"px-films", 202, "plex", "1"}}) {
    // Doubled braces are fmt's escape for single ones. Jellyfin's library goes in by name,
    // "Films", and Plex's by section key, "1". The id also fills the name, so one search string
    // per channel covers both fields in the visitor's rows.
    const std::string def = fmt::format(
        R"({{"id":"{}","number":{},"name":"{}","enabled":true,"sourceProvider":"{}","sourceLibraries":["{}"],)"
        R"("rules":{{"match":"all"}}}})",
        id, number, id, provider, library);
    auto saved = call("POST", "/api/v1/linear/channels", true, def);
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // Tune in: each channel plays from its own server through the chain.
  auto jfTune = call("GET", "/api/v1/linear/stream?channel=jf-films", true);
  ASSERT_EQ(jfTune.status, 200) << jfTune.body;
  auto jv = json::parseWhole(jfTune.body);
  ASSERT_TRUE(jv);
  const json::Value* jsrc = jv->find("source");
  ASSERT_NE(jsrc, nullptr) << jfTune.body;
  // The two fakes have different addresses, so the prefix tells which server the programme came
  // from.
  EXPECT_TRUE(jsrc->find("url")->str().starts_with(jf_.url() + "/")) << jfTune.body;
  // The owner's address does carry the key, so the visitor checks below look for something that
  // really is in circulation.
  EXPECT_NE(jsrc->find("url")->str().find(std::string("api_key=") + kJellyfinKey), std::string::npos);

  auto pxTune = call("GET", "/api/v1/linear/stream?channel=px-films", true);
  ASSERT_EQ(pxTune.status, 200) << pxTune.body;
  auto xv = json::parseWhole(pxTune.body);
  ASSERT_TRUE(xv);
  const json::Value* xsrc = xv->find("source");
  ASSERT_NE(xsrc, nullptr) << pxTune.body;
  EXPECT_TRUE(xsrc->find("url")->str().starts_with(px_.url() + "/")) << pxTune.body;
  EXPECT_NE(xsrc->find("url")->str().find(std::string("X-Plex-Token=") + kPlexToken), std::string::npos);

  // A visitor sees neither channel, nor any of their programmes or addresses.
  auto rows = call("GET", "/api/v1/linear/channels", false);
  // The channel list itself is open to visitors: it answers 200 and just leaves the private rows
  // out, unlike the library's 404.
  EXPECT_EQ(rows.status, 200);
  EXPECT_EQ(rows.body.find("jf-films"), std::string::npos) << rows.body;
  EXPECT_EQ(rows.body.find("px-films"), std::string::npos) << rows.body;
  for (const std::string target :
       {"/api/v1/linear/guide", "/api/v1/linear/guide?channels=jf-films,px-films", "/api/v1/linear/now?channel=jf-films",
        "/api/v1/linear/stream?channel=jf-films", "/api/v1/linear/stream?channel=px-films", "/api/providers"}) {
    auto resp = call("GET", target, false);
    EXPECT_FALSE(holdsCredential(resp.body)) << target << ": " << resp.body;
    EXPECT_EQ(resp.body.find("Alien"), std::string::npos) << target << ": " << resp.body;
    EXPECT_EQ(resp.body.find("Heat"), std::string::npos) << target << ": " << resp.body;
    // Only targets naming a single channel must give 404. The guide's "channels=jf-films,px-films"
    // does not contain "channel=", since an s comes before the equals sign, so its status is left
    // unchecked.
    if (target.find("channel=") != std::string::npos) EXPECT_EQ(resp.status, 404) << target;
  }
}

}  // namespace
}  // namespace tq::e2e
