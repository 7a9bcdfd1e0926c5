// The address judgement for real: inside a network and mount namespace of
// its own, lo carries private, link-local and public-looking addresses, a
// hosts file names them, and one server listens on every address. The test
// runs itself again inside `unshare`; without it (or without the rights to
// make namespaces) it skips.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/testing/recorder.h"
#include "platform/testing/temp_dir.h"
#include "search/addon/api.h"
#include "search/addon/client.h"

namespace tq::search {
namespace {

constexpr const char* kInside = "TQ_ADDON_NETNS_INSIDE";

constexpr std::string_view kManifest =
    R"({"id":"org.netns","version":"1","name":"N","resources":["stream"],"types":["movie"]})";

constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "10.0.0.1 mixed.test\n"
    "203.0.113.7 mixed.test\n"
    "169.254.1.1 linklocal.test\n"
    "192.168.1.5 home.test\n";

// home.test in enclosed alphanumerics: IDNA mapping gives home.test.
constexpr std::string_view kMappedHome = "\u24D7\u24DE\u24DC\u24D4.\u24E3\u24D4\u24E2\u24E3";

// Runs this test binary's namespace tests inside fresh namespaces; false
// when namespaces cannot be made here.
bool runInside(std::string* output) {
  if (std::system("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) return false;
  if (std::system("unshare -n -m true >/dev/null 2>&1") != 0) return false;
  testing::TempDir dir("tq-addon-netns");
  const std::string hosts = dir.write("hosts", std::string(kHosts));
  // Names the hosts file lacks are asked of a name server on lo, where none
  // listens: the lookup fails at once and nothing leaves the namespace.
  const std::string resolver = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  const std::string log = dir.path() + "/out.txt";
  std::string setup = "ip link set lo up";
  for (const char* a : {"10.0.0.1/32", "203.0.113.7/32", "169.254.1.1/32", "192.168.1.5/32", "100.64.0.1/32",
                        "100.128.0.1/32"}) {
    setup += std::string(" && ip addr add ") + a + " dev lo";
  }
  setup += " && mount --bind " + hosts + " /etc/hosts && mount --bind " + resolver + " /etc/resolv.conf";
  char self[4096] = {0};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  const std::string command = "unshare -n -m sh -c '" + setup + " && exec env " + kInside + "=1 " + std::string(self) +
                              " --gtest_filter=AddonNetns.*' >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "inside the namespace:\n" << *output;
  }
  return true;
}

struct everyAddressServer {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  int port = 0;
  everyAddressServer() {
    http::ServerOptions o;
    o.addr = ":0";
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      if (r.url.path == "/hop/manifest.json") {
        w.header().set("Location", fmt::format("http://10.0.0.1:{}/manifest.json", port));
        w.writeHeader(302);
        return;
      }
      if (r.url.path == "/mapped-hop/manifest.json") {
        w.header().set("Location", fmt::format("http://{}:{}/manifest.json", kMappedHome, port));
        w.writeHeader(302);
        return;
      }
      w.header().set("Content-Type", "application/json");
      (void)w.write(kManifest);
    };
    server = std::make_unique<http::Server>(std::move(o));
    EXPECT_TRUE(server->listen().has_value());
    const std::string bound = server->boundAddress();
    port = std::stoi(bound.substr(bound.rfind(':') + 1));
    thread = std::thread([this] { (void)server->serve(); });
  }
  ~everyAddressServer() {
    server->close();
    thread.join();
  }
  std::string at(std::string_view host) const { return fmt::format("http://{}:{}/manifest.json", host, port); }
};

TEST(AddonNetns, AddressesAreJudgedWhereTheyAreConnected) {
  if (std::getenv(kInside) == nullptr) {
    std::string output;
    if (!runInside(&output)) GTEST_SKIP() << "network namespaces are not available here";
    return;
  }
  everyAddressServer srv;
  const auto ctx = Context::background();
  const addonPolicy byDefault{.AllowLoopback = false, .AllowPrivate = true};
  const addonPolicy denyPrivate{.AllowLoopback = false, .AllowPrivate = false};
  const std::string privateSentence = "This instance does not allow addons on private addresses.";
  struct row {
    addonPolicy policy;
    std::string host;
    std::string sentence;  // empty: fetched
  };
  for (const row& r : std::vector<row>{
           {byDefault, "192.168.1.5", ""},
           {byDefault, "home.test", ""},
           {denyPrivate, "192.168.1.5", privateSentence},
           {denyPrivate, "home.test", privateSentence},
           {byDefault, std::string(kMappedHome), ""},
           {denyPrivate, std::string(kMappedHome), privateSentence},
           {byDefault, "100.64.0.1", ""},
           {denyPrivate, "100.64.0.1", privateSentence},
           {denyPrivate, "100.128.0.1", ""},
           {denyPrivate, "203.0.113.7", ""},
           // Resolves to 10.0.0.1 and 203.0.113.7: reached through the public one.
           {denyPrivate, "mixed.test", ""},
           {byDefault, "linklocal.test", "Link-local addresses cannot be used for addons."},
           {byDefault, "169.254.1.1", "Link-local addresses cannot be used for addons."},
           {byDefault, "nowhere.invalid", "That host name could not be resolved."},
           {byDefault, "[::ffff:127.0.0.1]",
            "That address points back at the Vesk.It server itself. Set VESKIT_ADDON_ALLOW_LOOPBACK=1 if the addon "
            "really does run on the same machine."},
       }) {
    auto client = NewAddonClientWith(r.policy, nullptr);
    auto m = client->FetchManifest(ctx, srv.at(r.host));
    if (r.sentence.empty()) {
      EXPECT_TRUE(m.has_value()) << r.host << ": " << (m ? "" : m.error().text());
    } else {
      ASSERT_FALSE(m.has_value()) << r.host;
      EXPECT_EQ(m.error().text(), r.sentence) << r.host;
    }
  }
  // A redirect to a private address is judged again when connecting.
  const std::string hop = fmt::format("http://203.0.113.7:{}/hop/manifest.json", srv.port);
  auto refused = NewAddonClientWith(denyPrivate, nullptr)->FetchManifest(ctx, hop);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), privateSentence);
  EXPECT_TRUE(NewAddonClientWith(byDefault, nullptr)->FetchManifest(ctx, hop).has_value());
  // So is a redirect to a name that maps onto a private host.
  const std::string mappedHop = fmt::format("http://203.0.113.7:{}/mapped-hop/manifest.json", srv.port);
  auto mappedRefused = NewAddonClientWith(denyPrivate, nullptr)->FetchManifest(ctx, mappedHop);
  ASSERT_FALSE(mappedRefused.has_value());
  EXPECT_EQ(mappedRefused.error().text(), privateSentence);
  EXPECT_TRUE(NewAddonClientWith(byDefault, nullptr)->FetchManifest(ctx, mappedHop).has_value());

  // Installing from a name nobody resolves says so, and stores nothing.
  auto [store, err] = addonStore::open("");
  ASSERT_TRUE(store) << (err ? err->text() : "");
  const addonStore* stored = store.get();
  addonAPI api(std::move(store), NewAddonClientWith(byDefault, nullptr));
  testing::ResponseRecorder w;
  http::Request install = testing::makeRequest("POST", "/api/addons",
                                               fmt::format(R"({{"url":"{}"}})", srv.at("nowhere.invalid")));
  api.handleAddons(w, install, "owner");
  EXPECT_EQ(w.status(), 400) << w.body();
  EXPECT_EQ(w.body(), "{\"error\":\"That host name could not be resolved.\"}\n");
  EXPECT_TRUE(stored->List().empty());
}

}  // namespace
}  // namespace tq::search
