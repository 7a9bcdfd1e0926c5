// Helpers of the relay bridge's end-to-end tests. The whole test process runs
// inside a network namespace of its own, entered before main (while it has a
// single thread), with loopback up and a public-looking address on it: the
// bridge's address policy refuses loopback, so its "public" peers live at
// kPeerIp, which exists only in this namespace: the bridge under test, HTTP
// origins and a TCP echo there. Test code only.
#pragma once

#include <sched.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../auth_e2e_support.h"
#include "../public_origin.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/http/tcp.h"
#include "platform/json/value.h"
#include "platform/sys/ip.h"
#include "platform/testing/body_limit.h"

namespace tq::e2e {

inline constexpr const char* kPeerIp = "192.88.99.1";

inline bool enterTestNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  if (std::system("ip link set lo up") != 0) return false;
  return std::system("ip addr add 192.88.99.1/32 dev lo") == 0;
}

// Evaluated during static initialisation, before any thread exists.
inline const bool kInNamespace = enterTestNamespace();

#define TQ_REQUIRE_NAMESPACE()                                                            \
  do {                                                                                    \
    if (!::tq::e2e::kInNamespace) {                                                       \
      if (::tq::e2e::inCI()) FAIL() << "cannot create a network namespace (needs root)"; \
      GTEST_SKIP() << "cannot create a network namespace (needs root)";                  \
    }                                                                                     \
  } while (0)

// The real tq-bridge on a free loopback port with its state in `dir`.
class Bridge {
 public:
  // `launcher` goes before the program (a command that ends by running it,
  // such as one that enters a mount namespace first); the bridge listens on
  // `host` (its port answers on loopback too when that is 0.0.0.0).
  bool start(const TempDir& dir, std::vector<std::string> flags = {}, const std::vector<std::string>& launcher = {},
             const std::string& host = "127.0.0.1") {
    auto argvFor = [&](int port) {
      std::vector<std::string> argv = launcher;
      for (std::string a : {std::string(TQ_BRIDGE_BIN), std::string("-addr"), host + ":" + std::to_string(port),
                            std::string("-state"), dir.path() + "/state/budget.json"}) {
        argv.push_back(std::move(a));
      }
      argv.insert(argv.end(), flags.begin(), flags.end());
      return argv;
    };
    port_ = startOnFreePort(child_, argvFor, {}, dir.path() + "/bridge-" + std::to_string(++starts_) + ".log");
    return port_ != 0;
  }
  void stop() { child_.stop(); }
  bool terminate() const { return child_.signal(SIGTERM); }
  bool signal(int sig) const { return child_.signal(sig); }
  std::optional<int> waitExit(std::chrono::milliseconds limit) { return child_.waitExit(limit); }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string socketUrl() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/bridge/socket"; }
  std::string log() const { return child_.log(); }

  // The health report, parsed.
  json::Value health() const {
    http::ClientOptions o;
    o.proxy = http::ProxyMode::None;
    http::HttpClient c(o);
    auto r = c.get(Context::background(), base() + "/bridge/health", {}, tq::testing::kTestBodyLimit);
    if (!r) return {};
    auto v = json::parseWhole(r->body);
    return v ? *v : json::Value{};
  }
  int64_t healthNumber(std::string_view key) const {
    auto v = health();
    const json::Value* m = v.find(key);
    return m && m->isNumber() ? std::stoll(std::string(m->numberText())) : -1;
  }
  // The counter once it reaches `want` (a handler may charge its last bytes
  // just after the client has them), or its value after a few seconds.
  int64_t healthNumberWhen(std::string_view key, int64_t want) const {
    int64_t got = healthNumber(key);
    for (int i = 0; i < 250 && got != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      got = healthNumber(key);
    }
    return got;
  }

 private:
  Child child_;
  int port_ = 0;
  int starts_ = 0;
};

// An HTTP origin at the public-looking address.
class Origin : public PublicOrigin {
 public:
  explicit Origin(http::Handler h) : PublicOrigin(std::string(kPeerIp) + ":0", std::move(h)) {}
};

// A TCP echo at the public-looking address; it closes a connection that sends "quit".
class TcpEcho {
 public:
  TcpEcho() {
    auto l = http::TcpListener::listen(*parseIp(kPeerIp), 0);
    if (!l) return;
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_.accept(Context::background());
        if (!c) return;
        std::thread([conn = std::make_shared<http::TcpStream>(std::move(*c))] {
          std::vector<char> buf(64 * 1024);
          for (;;) {
            auto n = conn->read(Context::background(), buf.data(), buf.size());
            if (!n || *n == 0) return;
            if (std::string_view(buf.data(), *n) == "quit") return;
            if (!conn->writeAll(Context::background(), std::string_view(buf.data(), *n))) return;
          }
        }).detach();
      }
    });
  }
  ~TcpEcho() {
    listener_.close();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  http::TcpListener listener_;
  std::thread thread_;
};

}  // namespace tq::e2e
