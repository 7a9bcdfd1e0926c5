// The address judgement for real: inside a network and mount namespace of
// its own, lo carries private, link-local and public-looking addresses, a
// hosts file names them, and one server listens on every address. The test
// runs itself again inside `unshare`; without it (or without the rights to
// make namespaces) it skips.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/testing/recorder.h"
#include "platform/testing/temp_dir.h"
#include "search/addon/api.h"
#include "search/addon/client.h"

namespace tq::search {
namespace {

// Only the presence of this variable matters. The rerun command sets it, and a test that finds it
// goes straight to its body instead of making another namespace, which would otherwise recurse.
constexpr const char* kInside = "TQ_ADDON_NETNS_INSIDE";

constexpr std::string_view kManifest =
    R"({"id":"org.netns","version":"1","name":"N","resources":["stream"],"types":["movie"]})";

// mixed.test stands on two lines, so it resolves to a private and a public address at once. The
// lookup matches ASCII forms, so names in other scripts are listed here under their xn-- spelling.
constexpr std::string_view kHosts =
    "127.0.0.1 localhost\n"
    "10.0.0.1 mixed.test\n"
    "203.0.113.7 mixed.test\n"
    "169.254.1.1 linklocal.test\n"
    "192.168.1.5 home.test\n"
    "203.0.113.7 pub.test\n"
    "192.168.1.5 xn--e1afmkfd.test\n"
    "203.0.113.7 xn--fsqu00a.xn--0zwm56d\n";

// home.test in enclosed alphanumerics: IDNA mapping gives home.test.
constexpr std::string_view kMappedHome = "\u24D7\u24DE\u24DC\u24D4.\u24E3\u24D4\u24E2\u24E3";
// Names in other scripts, whose lookup forms the hosts file names: a
// private address (Cyrillic) and a public one (Chinese).
constexpr std::string_view kCyrillicHome = "\u043F\u0440\u0438\u043C\u0435\u0440.test";
constexpr std::string_view kChinesePublic = "\u4F8B\u5B50.\u6D4B\u8BD5";

// Runs the current test of this binary again inside fresh namespaces; false
// when namespaces cannot be made here.
bool runInside(std::string* output) {
  // The setup needs both tools: unshare makes the namespaces, and ip puts the addresses on lo.
  // Returning false makes the caller skip.
  if (std::system("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) return false;
  // A trial run that does nothing but make the namespaces. It tells missing rights, which skip,
  // from a nonzero status of the real run below, which is reported as a failure.
  if (std::system("unshare -n -m true >/dev/null 2>&1") != 0) return false;
  // The two files written here are the sources of the bind mounts, and the log lands here as well,
  // so dir has to stay in scope until the log has been read.
  testing::TempDir dir("tq-addon-netns");
  const std::string hosts = dir.write("hosts", std::string(kHosts));
  // Names the hosts file lacks are asked of a name server on lo, where none
  // listens: the lookup fails at once and nothing leaves the namespace.
  const std::string resolver = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
  const std::string log = dir.path() + "/out.txt";
  // In a new network namespace lo starts down, so without this step nothing on it could be
  // reached, not even 127.0.0.1.
  std::string setup = "ip link set lo up";
  for (const char* a : {"10.0.0.1/32", "203.0.113.7/32", "169.254.1.1/32", "192.168.1.5/32", "100.64.0.1/32",
                        "100.128.0.1/32"}) {
    setup += std::string(" && ip addr add ") + a + " dev lo";
  }
  // The mounts happen in the mount namespace that -m gives, so the /etc files outside stay as they
  // are. The steps are chained with &&, so if one fails the test binary is not started and the
  // nonzero status shows up below.
  setup += " && mount --bind " + hosts + " /etc/hosts && mount --bind " + resolver + " /etc/resolv.conf";
  char self[4096] = {0};
  // readlink writes no terminator. Reading at most 4095 bytes into the zeroed buffer leaves at
  // least one zero at the end.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  // The rerun is narrowed to the test that is running now, so each test gets namespaces of its own
  // and its output holds no other test.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  // exec replaces the shell with the test binary, so the binary's exit status is what system
  // returns. The redirection stands outside the single quotes, so the outer shell opens the log
  // before any mount. Nothing placed between the quotes may contain a single quote.
  const std::string command = "unshare -n -m sh -c '" + setup + " && exec env " + kInside + "=1 " + std::string(self) +
                              " --gtest_filter=" + filter + "' >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(log);
  output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A run ended by a signal fails the first check, a failed test the second. ADD_FAILURE records
  // the failure without returning, and the result is still true, because false would make the
  // caller skip.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "inside the namespace:\n" << *output;
  }
  return true;
}

struct everyAddressServer {
  std::unique_ptr<http::Server> server;
  std::thread thread;
  int port = 0;
  // Guards hops, which the test thread extends through hopTo while the handler reads it on the
  // server's side.
  std::mutex mu;
  std::vector<std::string> hops;  // /hop/N/manifest.json redirects to hops[N]

  // A path that redirects to location.
  std::string hopTo(std::string location) {
    // Entries are appended and never removed, so a returned address stays valid as long as the
    // server lives. The first call yields /hop/0/manifest.json, because the index is the size
    // after the push minus one.
    std::lock_guard<std::mutex> lock(mu);
    hops.push_back(std::move(location));
    return fmt::format("http://203.0.113.7:{}/hop/{}/manifest.json", port, hops.size() - 1);
  }

  // The order matters: the port is known only after listen, and the thread starts last, so the
  // handler finds port already set. The handler can be built earlier because it reads port through
  // this on each request.
  everyAddressServer() {
    http::ServerOptions o;
    o.addr = ":0";
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      size_t n = 0;
      // sscanf returns 1 as soon as the number is read. For /hop/manifest.json there is no number,
      // so the result is 0 and the fixed redirect below answers it.
      if (std::sscanf(r.url.path.c_str(), "/hop/%zu/manifest.json", &n) == 1) {
        std::lock_guard<std::mutex> lock(mu);
        // An index beyond the list still gets a 302, but one without a Location.
        if (n < hops.size()) w.header().set("Location", hops[n]);
        w.writeHeader(302);
        return;
      }
      if (r.url.path == "/hop/manifest.json") {
        w.header().set("Location", fmt::format("http://10.0.0.1:{}/manifest.json", port));
        w.writeHeader(302);
        return;
      }
      if (r.url.path == "/mapped-hop/manifest.json") {
        // The host goes into the header as raw UTF-8, so the client has to map it to home.test
        // itself when it follows the redirect.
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
    // The port follows the last colon, since an IPv6 address has colons of its own: [::]:4321
    // gives 4321.
    port = std::stoi(bound.substr(bound.rfind(':') + 1));
    thread = std::thread([this] { (void)server->serve(); });
  }
  ~everyAddressServer() {
    // close has to come first: the thread is inside serve, and join waits until serve returns.
    server->close();
    thread.join();
  }
  std::string at(std::string_view host) const { return fmt::format("http://{}:{}/manifest.json", host, port); }
};

// A listener on a port no addon may use, on every address, counting the
// connections it is asked for.
class portWatch {
 public:
  explicit portWatch(uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    // If any step fails, listening_ stays false and no thread is started. The constructor reports
    // nothing itself, so the user has to ask listening() before relying on the count.
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (listening_) thread_ = std::thread([this] { acceptAll(); });
  }
  ~portWatch() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
    // The thread must be gone before the descriptor is closed, otherwise accept could run on a
    // number the system has already given to another file.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // The thread holds this and the destructor closes fd_, so the object has to stay where it was
  // built. Declaring the copy operations also rules out moves.
  portWatch(const portWatch&) = delete;
  portWatch& operator=(const portWatch&) = delete;

  bool listening() const { return listening_; }
  int connections() const { return connections_.load(); }

 private:
  void acceptAll() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // An interrupted accept is tried again. Other errors end the loop, including the one that
        // follows the destructor's shutdown.
        if (errno == EINTR) continue;
        return;
      }
      // Being accepted is enough to count: the connection is closed without reading, so even a
      // client that sends nothing is noticed.
      ++connections_;
      ::close(c);
    }
  }

  int fd_ = -1;
  bool listening_ = false;
  // Atomic because the accepting thread adds to it while the test thread reads it.
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Every byte beyond ASCII as %XX, as a Location header may carry a host.
std::string percentEscaped(std::string_view s) {
  std::string out;
  // The byte must be unsigned: with a signed char, bytes from 0x80 up would be negative and pass
  // as ASCII. U+FF1A, stored as EF BC 9A, becomes %EF%BC%9A. ASCII, including a percent sign, is
  // copied unchanged.
  for (unsigned char c : s) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

TEST(AddonNetns, AddressesAreJudgedWhereTheyAreConnected) {
  // The outer run only starts the inner one and returns. Everything below this block runs inside
  // the namespaces.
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
           {byDefault, std::string(kCyrillicHome), ""},
           {denyPrivate, std::string(kCyrillicHome), privateSentence},
           {denyPrivate, std::string(kChinesePublic), ""},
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
    // The policy is fixed when a client is made, so each row gets its own, and no connection
    // opened under another policy can be reused.
    auto client = NewAddonClientWith(r.policy, nullptr);
    auto m = client->FetchManifest(ctx, srv.at(r.host));
    if (r.sentence.empty()) {
      // error() may be asked only when there is no value, hence the condition inside the message.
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
  // Taken before the store is moved into the API, so that the list can be checked afterwards. It
  // is valid only while api lives.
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

TEST(AddonNetns, HostsThatMapOntoDelimitersReachNoPort) {
  if (std::getenv(kInside) == nullptr) {
    std::string output;
    if (!runInside(&output)) GTEST_SKIP() << "network namespaces are not available here";
    return;
  }
  portWatch ssh(22);
  portWatch redis(6379);
  // Without this check, a port that could not be bound would also count zero connections, and the
  // last two expectations would prove nothing.
  ASSERT_TRUE(ssh.listening() && redis.listening());
  everyAddressServer srv;
  const addonPolicy byDefault{.AllowLoopback = false, .AllowPrivate = true};
  const addonPolicy loopbackOn{.AllowLoopback = true, .AllowPrivate = true};
  const std::string notAURL = "That is not a URL.";
  const std::string loopback =
      "That address points back at the Vesk.It server itself. Set VESKIT_ADDON_ALLOW_LOOPBACK=1 if the addon "
      "really does run on the same machine.";

  struct row {
    addonPolicy policy;
    std::string url;
    std::string sentence;
  };
  std::vector<row> rows;
  // Code points that IDNA maps onto URL delimiters, each inside a host: typed,
  // and named by a redirect in raw UTF-8 and percent-escaped.
  for (const char* cp : {"\uFF1A", "\uFF0F", "\uFF1F", "\uFF03", "\uFF20", "\uFF05", "\uFF3C"}) {
    // The loopback target uses a policy that allows loopback, so that rule cannot be what refuses
    // it. Seven code points, three targets and three ways of naming each make 63 rows.
    for (const auto& [policy, host, port] : {std::tuple{byDefault, "pub.test", 22}, std::tuple{byDefault, "pub.test", 6379},
                                             std::tuple{loopbackOn, "127.0.0.1", 6379}}) {
      // For the first code point and target this is pub.test, a fullwidth colon and 22, which
      // mapping would turn into pub.test:22.
      const std::string url = fmt::format("http://{}{}{}/manifest.json", host, cp, port);
      rows.push_back({policy, url, notAURL});
      rows.push_back({policy, srv.hopTo(url), notAURL});
      rows.push_back({policy, srv.hopTo(percentEscaped(url)), notAURL});
    }
  }
  // The same ports written plainly keep their own sentences.
  rows.push_back({byDefault, "http://pub.test:22/manifest.json",
                  "Port 22 is SSH, not a web server. No addon is served there."});
  // Here the port is written plainly in the redirect target, so the refusal has to name Redis
  // rather than call the address malformed.
  rows.push_back({loopbackOn, srv.hopTo("http://127.0.0.1:6379/manifest.json"),
                  "Port 6379 is Redis, not a web server. No addon is served there."});
  // Names that map onto loopback hosts still get the loopback sentence.
  rows.push_back({byDefault, srv.at("\u24DB\u24DE\u24D2\u24D0\u24DB\u24D7\u24DE\u24E2\u24E3"), loopback});
  rows.push_back({byDefault, srv.at("\uFF11\uFF12\uFF17\u3002\uFF10\u3002\uFF10\u3002\uFF11"), loopback});
  rows.push_back({byDefault, srv.hopTo(srv.at("\uFF11\uFF12\uFF17\u3002\uFF10\u3002\uFF10\u3002\uFF11")), loopback});

  for (const row& r : rows) {
    // A store and an API for each row, so an addon wrongly stored by one row cannot blur the check
    // of the next.
    auto [store, err] = addonStore::open("");
    ASSERT_TRUE(store) << (err ? err->text() : "");
    const addonStore* stored = store.get();
    addonAPI api(std::move(store), NewAddonClientWith(r.policy, nullptr));
    testing::ResponseRecorder w;
    http::Request install = testing::makeRequest("POST", "/api/addons", fmt::format(R"({{"url":"{}"}})", r.url));
    api.handleAddons(w, install, "owner");
    EXPECT_EQ(w.status(), 400) << r.url << ": " << w.body();
    EXPECT_EQ(w.body(), fmt::format("{{\"error\":\"{}\"}}\n", r.sentence)) << r.url;
    EXPECT_TRUE(stored->List().empty()) << r.url;
  }

  // Addons an earlier build stored with such an address are refused at every
  // use; the list shows why.
  testing::TempDir dir("tq-addon-stored");
  std::string entries;
  for (const auto& [id, url] : {std::pair{"org.ssh", "http://pub.test\uFF1A22/manifest.json"},
                                std::pair{"org.redis", "http://127.0.0.1\uFF1A6379/manifest.json"}}) {
    if (!entries.empty()) entries += ",";
    // The manifest offers a catalog with a search extra, so the search further down has a reason
    // to ask both addons. Doubled braces are literal braces to fmt.
    entries += fmt::format(R"({{"url":"{}","addonId":"{}","manifest":{{"id":"{}","version":"1","name":"{}",)"
                           R"("resources":["catalog","meta","stream"],"types":["movie"],)"
                           R"("catalogs":[{{"type":"movie","id":"top","extra":[{{"name":"search"}}]}}]}},)"
                           R"("enabled":true,"addedAt":1}})",
                           url, id, id, id);
  }
  const std::string path = dir.write("addons.json", "[" + entries + "]");
  auto [store, err] = addonStore::open(path);
  ASSERT_TRUE(store) << (err ? err->text() : "");
  // Opening the store keeps both entries; the refusal comes only when an address is used.
  ASSERT_EQ(store->List().size(), 2u);
  addonAPI api(std::move(store), NewAddonClientWith(loopbackOn, nullptr));
  // Takes the handlers that expect an owner as third argument. handleMeta and handleSearch have no
  // such parameter, so they are called directly below.
  auto call = [&](void (addonAPI::*h)(http::ResponseWriter&, http::Request&, const std::string&), std::string target) {
    testing::ResponseRecorder w;
    http::Request req = testing::makeRequest("GET", target);
    (api.*h)(w, req, "owner");
    return w;
  };
  auto list = call(&addonAPI::handleAddons, "/api/addons");
  EXPECT_EQ(list.status(), 200);
  const std::string refusedHealth = R"("health":{"state":"unreachable","version":"1","detail":"That is not a URL."})";
  size_t seen = 0;
  // Counts the occurrences by searching again one character past each hit. Two are expected, one
  // for each stored addon.
  for (size_t at = list.body().find(refusedHealth); at != std::string::npos; at = list.body().find(refusedHealth, at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, 2u) << list.body();
  for (const char* id : {"org.ssh", "org.redis"}) {
    for (auto h : {&addonAPI::handleStream, &addonAPI::handleSubtitles}) {
      auto w = call(h, fmt::format("/api/addons/x?id=addon:{}:movie:tt1", id));
      EXPECT_EQ(w.status(), 502) << id << ": " << w.body();
      EXPECT_EQ(w.body(), "{\"error\":\"That is not a URL.\"}\n") << id;
    }
    testing::ResponseRecorder w;
    http::Request meta = testing::makeRequest("GET", fmt::format("/api/addons/meta?id=addon:{}:movie:tt1", id));
    api.handleMeta(w, meta);
    EXPECT_EQ(w.status(), 502) << id << ": " << w.body();
    EXPECT_EQ(w.body(), "{\"error\":\"That is not a URL.\"}\n") << id;
  }
  testing::ResponseRecorder found;
  http::Request search = testing::makeRequest("GET", "/api/addons/search?q=star");
  api.handleSearch(found, search);
  // A search in which every addon fails still answers 200; the failures are told in the body.
  EXPECT_EQ(found.status(), 200) << found.body();
  // Both are reported among the failed, with the refusal.
  for (const char* id : {"org.redis", "org.ssh"}) EXPECT_NE(found.body().find(id), std::string::npos) << found.body();
  EXPECT_NE(found.body().find(notAURL), std::string::npos) << found.body();

  // Checked last, so the counts cover the installs, the redirects and each use of the stored
  // addons.
  EXPECT_EQ(ssh.connections(), 0);
  EXPECT_EQ(redis.connections(), 0);
}

}  // namespace
}  // namespace tq::search
