// The real tq-search with real addons served by the Stremio addon SDK
// (tests/addon_sdk) on loopback: the owner installs two, lists them with
// their health, searches them (directly and through the request search),
// reads a meta record, streams and subtitles, switches one off and on,
// reorders and removes; a restart keeps the installed addons. Broken addons
// are played by fakes; everyone but the owner is told the routes do not exist.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/fake_server.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

// The server receives it as SESSION_SECRET and send() makes session cookies with it, so the tests
// can act as any user without going through a login.
constexpr const char* kSecret = "addon-e2e-session-secret";

// One addon process of the SDK, on a port of its choosing.
struct SdkAddon {
  Child child;
  std::string base;  // http://127.0.0.1:PORT
  // Starts the script under node with the given id and name, its log going to the test's
  // directory. Returns false if the process does not start or does not report its port in time.
  bool start(const TempDir& dir, const std::string& id, const std::string& name) {
    const std::string node = findProgram("node");
    const std::string script = std::string(TQ_SOURCE_DIR) + "/tests/addon_sdk/addon.js";
    if (!child.start({node, script, id, name}, {}, dir.path() + "/" + id + ".log")) return false;
    // The addon's first line is expected to be "port " and a number. Waiting for it also keeps the
    // tests from calling the addon before it has a port.
    auto line = child.readLine(20s);
    if (!line || !line->starts_with("port ")) return false;
    // Skips the five characters of "port ", so "port 41234" gives a base address ending in :41234.
    base = "http://127.0.0.1:" + line->substr(5);
    return true;
  }
};

class AddonE2E : public ::testing::Test {
 protected:
  // The two outside requirements, node and the SDK package, are checked before any process starts.
  // The addons come up before the server, and a failure at any of these steps keeps the test body
  // from running.
  void SetUp() override {
    struct stat st {};
    TQ_REQUIRE_PEER(!findProgram("node").empty(), "node");
    TQ_REQUIRE_PEER(::stat((std::string(TQ_SOURCE_DIR) + "/tests/addon_sdk/node_modules/stremio-addon-sdk").c_str(),
                           &st) == 0,
                    "the stremio-addon-sdk package (tests/addon_sdk/node_modules)");
    ASSERT_TRUE(films_.start(dir_, "org.tq.films", "Test Films")) << films_.child.log();
    ASSERT_TRUE(more_.start(dir_, "org.tq.more", "More Films")) << more_.child.log();
    // Must be set before startServer, which passes it to the server in its environment.
    statePath_ = dir_.path() + "/state/addons.json";
    ASSERT_TRUE(startServer(search_));
  }

  // Takes the process to start as a parameter so that a test can launch a second server on the
  // same state file. It overwrites `addr_`, so later requests go to the newest server.
  bool startServer(Child& child) {
    // The owner's sub given here must equal the one owner() sends, or the owner would be answered
    // 404 like a visitor.
    addr_ = startSearch(child, dir_,
                        {"SSO_BASE=http://127.0.0.1:9", "SSO_APP_SLUG=tq", "SSO_CLIENT_ID=addon-e2e",
                         "SSO_CLIENT_SECRET=secret", "SSO_REDIRECT_URI=http://127.0.0.1/auth/callback",
                         std::string("SESSION_SECRET=") + kSecret, "AUTH_SCOPE=all", "VESKIT_OWNER_SUB=owner-sub",
                         "VESKIT_OWNER_EMAIL=", "VESKIT_ADDON_ALLOW_LOOPBACK=1", "ADDON_STATE_PATH=" + statePath_});
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_FALSE(addr_.empty()) << child.log();
    return !addr_.empty();
  }

  // An empty `sub` sends no cookie at all, which makes the request anonymous. When no response
  // arrives, the failure is recorded and an empty response returned, so the caller goes on.
  http::ClientResponse send(const std::string& method, const std::string& target, const std::string& sub,
                            const std::string& body = {}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr_ + target;
    req.body = body;
    if (!sub.empty()) req.header.set("Cookie", "veskit_session=" + sessionToken(kSecret, "alice", sub));
    auto resp = client_.send(Context::withTimeout(Context::background(), 60s), req, tq::testing::kTestBodyLimit);
    EXPECT_TRUE(resp.has_value()) << target << ": " << resp.error().text();
    return resp ? std::move(*resp) : http::ClientResponse{};
  }
  // Besides the status, checks on every owner request, refused ones included, that the answer may
  // not be cached and is valid JSON. Unreadable JSON is recorded as a failure and gives a default
  // value.
  json::Value owner(const std::string& method, const std::string& target, const std::string& body = {},
                    int want = 200) {
    auto resp = send(method, target, "owner-sub", body);
    EXPECT_EQ(resp.status, want) << method << " " << target << ": " << resp.body;
    EXPECT_EQ(resp.header.get("Cache-Control"), "no-store, private") << target;
    auto v = json::parseWhole(resp.body);
    EXPECT_TRUE(v.has_value()) << resp.body;
    return v ? *v : json::Value();
  }
  // Gives an empty string when the answer has no error text, which then fails the comparison with
  // the expected sentence.
  std::string ownerError(const std::string& method, const std::string& target, const std::string& body, int want) {
    json::Value v = owner(method, target, body, want);
    const json::Value* e = v.find("error");
    return e != nullptr && e->isString() ? e->str() : "";
  }
  std::vector<std::string> installedIds(const std::string& field = "id") {
    std::vector<std::string> out;
    json::Value list = owner("GET", "/api/addons");
    for (const auto& a : list.find("addons")->items()) out.push_back(a.find(field)->str());
    return out;
  }

  // Declared first and so destroyed last, after the child processes that keep their logs in it.
  TempDir dir_;
  SdkAddon films_, more_;
  std::string statePath_;
  std::string addr_;
  Child search_;
  http::HttpClient client_{http::ClientOptions{.timeout = 60s}};
};

TEST_F(AddonE2E, TheOwnerManagesAndReadsRealAddons) {
  // Install both, the first by its base address, the second by its manifest.
  json::Value added = owner("POST", "/api/addons", R"({"url":")" + films_.base + R"(/"})");
  const json::Value& view = *added.find("addon");
  EXPECT_EQ(view.find("id")->str(), "org.tq.films");
  // The install request gave the bare address with a trailing slash; the server must turn it into
  // the manifest address without doubling the slash.
  EXPECT_EQ(view.find("url")->str(), films_.base + "/manifest.json");
  EXPECT_EQ(view.find("safeUrl")->str(), films_.base + "/manifest.json");
  EXPECT_FALSE(view.find("configured")->boolean());
  EXPECT_TRUE(view.find("p2p")->boolean());
  EXPECT_EQ(view.find("health")->find("state")->str(), "healthy");
  owner("POST", "/api/addons", R"({"url":")" + more_.base + R"(/manifest.json"})");

  // The list, with live health.
  json::Value list = owner("GET", "/api/addons");
  ASSERT_EQ(list.find("addons")->items().size(), 2u);
  for (const auto& a : list.find("addons")->items()) {
    EXPECT_EQ(a.find("health")->find("state")->str(), "healthy") << a.find("id")->str();
    EXPECT_EQ(a.find("health")->find("version")->str(), "1.4.2");
  }
  EXPECT_EQ(list.find("domains")->items().size(), 1u);

  // The provider overview sees them as providers.
  auto providers = send("GET", "/api/providers", "owner-sub");
  // The quotes are part of the searched text, so a longer id that merely begins the same way does
  // not match.
  EXPECT_NE(providers.body.find("\"addon:org.tq.films\""), std::string::npos) << providers.body;

  // Search across the addons, grouped in the owner's order.
  json::Value found = owner("GET", "/api/addons/search?q=sky%20harbour&domain=movies");
  const auto& items = found.find("items")->items();
  // Four hits in two groups: index 0 belongs to the addon installed first, and index 2 is already
  // the second addon's.
  ASSERT_EQ(items.size(), 4u) << found.find("items");
  EXPECT_EQ(items[0].find("canonicalId")->str(), "addon:org.tq.films:movie:tt0000001");
  EXPECT_EQ(items[0].find("year")->numberText(), "2019");
  EXPECT_EQ(items[1].find("artwork")->str(), "https://img.example/2.jpg");
  EXPECT_EQ(items[2].find("providerId")->str(), "addon:org.tq.more");
  // The member is left out altogether, not sent empty, when no addon failed.
  EXPECT_EQ(found.find("failed"), nullptr);
  // The request search reaches the addons through the registry.
  json::Value viaRegistry = owner("GET", "/api/arr/search?q=deep%20water");
  // Counts only items whose provider is an addon, so hits from other providers do not disturb the
  // result.
  size_t fromAddons = 0;
  for (const auto& item : viaRegistry.find("items")->items()) {
    if (item.find("providerId")->str().starts_with("addon:")) ++fromAddons;
  }
  EXPECT_EQ(fromAddons, 2u);

  // One item: its meta record, streams and subtitles.
  const std::string item = "addon:org.tq.films:movie:tt0000001";
  json::Value meta = owner("GET", "/api/addons/meta?id=" + item);
  EXPECT_EQ(meta.find("item")->find("title")->str(), "Sky Harbour");
  EXPECT_EQ(meta.find("meta")->find("runtime")->str(), "101 min");
  json::Value streams = owner("GET", "/api/addons/stream?id=" + item);
  ASSERT_EQ(streams.find("streams")->items().size(), 2u);
  EXPECT_EQ(streams.find("streams")->items()[0].find("url")->str(), "https://cdn.example/tt0000001.mp4");
  // Index zero is a real value; if it were dropped as empty, find() would return null here.
  EXPECT_EQ(streams.find("streams")->items()[1].find("fileIdx")->numberText(), "0");
  EXPECT_TRUE(streams.find("p2p")->boolean());
  json::Value subs = owner("GET", "/api/addons/subtitles?id=" + item + "&videoHash=ff00&filename=%20");
  ASSERT_EQ(subs.find("subtitles")->items().size(), 1u);
  // The addon spells the values it received into the id: the hash arrives as ff00, while a
  // filename of one blank counts as none.
  EXPECT_EQ(subs.find("subtitles")->items()[0].find("id")->str(), "tt0000001-ff00-nofile");

  // Switched off: its items are refused, it leaves the search and the registry.
  owner("POST", "/api/addons/enabled", R"({"id":"org.tq.films","enabled":false})");
  // 409 because the addon is still installed; after its removal, further down, the same kind of
  // request gets 404.
  EXPECT_EQ(ownerError("GET", "/api/addons/stream?id=" + item, "", 409), "That addon is turned off.");
  // Only the two hits of the other addon remain.
  EXPECT_EQ(owner("GET", "/api/addons/search?q=sky").find("items")->items().size(), 2u);
  EXPECT_EQ(send("GET", "/api/providers", "owner-sub").body.find("\"addon:org.tq.films\""), std::string::npos);
  owner("POST", "/api/addons/enabled", R"({"id":"org.tq.films","enabled":true})");
  // Switching it on again is enough; the addon does not have to be installed anew.
  EXPECT_EQ(owner("GET", "/api/addons/stream?id=" + item).find("streams")->items().size(), 2u);

  // Reordered, the search follows the new order.
  json::Value order = owner("POST", "/api/addons/order", R"({"ids":["org.tq.more"]})");
  EXPECT_EQ(order.find("order")->items()[0].str(), "org.tq.more");
  EXPECT_EQ(owner("GET", "/api/addons/search?q=sky").find("items")->items()[0].find("providerId")->str(),
            "addon:org.tq.more");

  // Removed.
  EXPECT_EQ(owner("DELETE", "/api/addons?id=org.tq.more").find("removed")->str(), "org.tq.more");
  EXPECT_EQ(ownerError("GET", "/api/addons/meta?id=addon:org.tq.more:movie:tt0000001", "", 404),
            "That addon is not installed here.");
  EXPECT_EQ(installedIds(), (std::vector<std::string>{"org.tq.films"}));

  // A restart keeps the store.
  search_.stop();
  Child again;
  ASSERT_TRUE(startServer(again));
  EXPECT_EQ(installedIds(), (std::vector<std::string>{"org.tq.films"}));
  // A hit shows that the address survived the restart along with the id, since the server has to
  // call the addon to find it.
  EXPECT_EQ(owner("GET", "/api/addons/search?q=deep").find("items")->items().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(statePath_.c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be read and write for the file's owner
  // and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AddonE2E, BrokenAddonsAreRefusedWithASentence) {
  testing::FakeServer fake;
  fake.reply("/locked/manifest.json", 401, "{}");
  fake.reply("/broken/manifest.json", 500, "{}");
  // 256 KiB is 262144 bytes, so this body is one byte over the limit.
  fake.reply("/huge/manifest.json", 200, std::string(262145, ' '));
  fake.reply("/other/manifest.json", 200, R"({"kind":"not an addon"})");
  // The handler copies `to`, since it runs long after this call has returned.
  auto redirect = [&](const std::string& from, const std::string& to) {
    fake.handle(from, [to](http::ResponseWriter& w, http::Request&) {
      w.header().set("Location", to);
      w.writeHeader(302);
    });
  };
  // Three redirects in a row before /other. The expected sentence is about redirects, not about a
  // wrong manifest, so the server must give up before it reads the last address.
  redirect("/r1/manifest.json", "/r2/manifest.json");
  redirect("/r2/manifest.json", "/r3/manifest.json");
  redirect("/r3/manifest.json", "/other/manifest.json");
  // The refusal names the port itself, so the case does not depend on a database running there.
  redirect("/mysql/manifest.json", "http://127.0.0.1:3306/manifest.json");
  // The statuses tell the cases apart: 502 when the addon answered with an error, 400 when the
  // address or the size is refused, 422 when the answer is readable but no manifest.
  struct row {
    std::string path;
    int status;
    std::string sentence;
  };
  for (const row& r : std::vector<row>{
           {"/locked", 502,
            "That addon refused the request. If it needs configuring, install it from its own site first and paste the "
            "configured link."},
           {"/broken", 502, "That address answered 500."},
           {"/huge", 400, "That addon's response is larger than 256.0 KiB and was refused."},
           {"/other", 422, "That address answered, but not with an addon manifest."},
           {"/r1", 400, "That address redirects too many times."},
           {"/mysql", 400, "Port 3306 is MySQL, not a web server. No addon is served there."},
       }) {
    EXPECT_EQ(ownerError("POST", "/api/addons", R"({"url":")" + fake.url() + r.path + R"("})", r.status), r.sentence)
        << r.path;
  }
  // None of the refused addresses may have been stored.
  EXPECT_TRUE(installedIds().empty());
  // The log names the address without its path.
  EXPECT_NE(search_.log().find("addon install refused for " + fake.url() + "/\u2026/manifest.json: addon answered 401"),
            std::string::npos)
      << search_.log();
}

TEST_F(AddonE2E, OnlyTheOwnerSeesTheAddonRoutes) {
  // Installed first so that the routes have something to reveal or change if they let a stranger
  // through.
  owner("POST", "/api/addons", R"({"url":")" + films_.base + R"("})");
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/addons"},
      {"POST", "/api/addons"},
      {"DELETE", "/api/addons?id=org.tq.films"},
      {"POST", "/api/addons/remove?id=org.tq.films"},
      {"POST", "/api/addons/enabled"},
      {"POST", "/api/addons/order"},
      {"GET", "/api/addons/search?q=sky"},
      {"GET", "/api/addons/meta?id=addon:org.tq.films:movie:tt0000001"},
      {"GET", "/api/addons/stream?id=addon:org.tq.films:movie:tt0000001"},
      {"GET", "/api/addons/subtitles?id=addon:org.tq.films:movie:tt0000001"},
  };
  for (const auto& [method, target] : routes) {
    // The empty sub is a caller without a session; visitor-sub has a valid session but is not the
    // owner. Both must get the same answer.
    for (const std::string sub : {"", "visitor-sub"}) {
      // One body serves all routes: if it were accepted, it would switch the addon off or send an
      // empty order.
      auto resp = send(method, target, sub, R"({"id":"org.tq.films","enabled":false,"ids":[]})");
      EXPECT_EQ(resp.status, 404) << method << " " << target << " as " << sub;
      // The body says no more than that nothing was found, so it does not give away that the route
      // exists.
      EXPECT_EQ(resp.body, "{\"error\":\"not found\"}\n") << target;
    }
  }
  // The addon is still there after both removal routes were tried without the right to use them.
  EXPECT_EQ(installedIds(), (std::vector<std::string>{"org.tq.films"}));
  // The owner does learn that the route exists and which methods it takes.
  EXPECT_EQ(ownerError("PUT", "/api/addons", "", 405), "use GET, POST or DELETE");
}

}  // namespace
}  // namespace tq::e2e
