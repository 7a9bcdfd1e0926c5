// Helpers of the bridge tests that run the bridge in this process against
// public-looking peers: the bridge's address policy refuses loopback, so
// each such test runs itself again inside a network namespace of its own,
// with lo up and kPeerIp on it; without the rights to make one, it skips.
// Test code only.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/app/flags.h"
#include "bridge/app/run.h"
#include "bridge/app/server.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/sys/flags.h"
#include "platform/testing/temp_dir.h"

namespace tq::bridge::netns {

inline constexpr const char* kInside = "TQ_BRIDGE_NETNS_INSIDE";
inline constexpr const char* kPeerIp = "192.88.99.1";

enum class Where { here, doneElsewhere, unavailable };

// Outside the namespace: runs the current test again inside one (lo up,
// kPeerIp on it) and reports what failed there. Inside: the test goes on.
inline Where runInside() {
  if (std::getenv(kInside) != nullptr) return Where::here;
  if (std::system("command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
    return Where::unavailable;
  }
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return Where::unavailable;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  char self[4096] = {0};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return Where::unavailable;
  tq::testing::TempDir dir("tq-bridge-netns");
  const std::string log = dir.path() + "/inside.txt";
  const std::string command = std::string("unshare -n sh -c 'ip link set lo up && ip addr add ") + kPeerIp +
                              "/32 dev lo && exec env " + kInside + "=1 " + self + " --gtest_filter=" + filter +
                              "' >" + log + " 2>&1";
  const int status = std::system(command.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "inside the namespace:\n" << tq::testing::readText(log);
  }
  return Where::doneElsewhere;
}

#define TQ_RUN_INSIDE_NAMESPACE()                                                                          \
  do {                                                                                                     \
    const ::tq::bridge::netns::Where where = ::tq::bridge::netns::runInside();                         \
    if (where == ::tq::bridge::netns::Where::unavailable) GTEST_SKIP() << "network namespaces are not available here"; \
    if (where == ::tq::bridge::netns::Where::doneElsewhere) return;                                      \
  } while (0)

// The bridge's options from its command line.
inline BridgeOptions parseOptions(const std::vector<std::string>& args) {
  BridgeOptions opts;
  FlagSet fs("tq-bridge");
  defineFlags(fs, opts);
  EXPECT_EQ(fs.parseArgs(args), FlagOutcome::kContinue);
  EXPECT_TRUE(finishOptions(opts).has_value());
  return opts;
}

// The bridge's routes and state served in this process on a free loopback
// port, with the server's settings as the program makes them from `opts`
// and then changed by the caller.
class InProcessBridge {
 public:
  template <class Edit>
  InProcessBridge(const BridgeOptions& opts, Edit edit) : state(opts) {
    registerRoutes(router_, state, opts);
    http::ServerOptions serving = serverOptions(opts, router_.handler());
    edit(serving);
    server_ = std::make_unique<http::Server>(std::move(serving));
    EXPECT_TRUE(server_->listen().has_value());
    const std::string bound = server_->boundAddress();
    port_ = static_cast<uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1)));
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  explicit InProcessBridge(const BridgeOptions& opts) : InProcessBridge(opts, [](http::ServerOptions&) {}) {}
  ~InProcessBridge() {
    server_->close();
    if (serving_.joinable()) serving_.join();
  }
  InProcessBridge(const InProcessBridge&) = delete;
  InProcessBridge& operator=(const InProcessBridge&) = delete;

  uint16_t port() const { return port_; }
  Server state;

 private:
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  std::thread serving_;
};

}  // namespace tq::bridge::netns
