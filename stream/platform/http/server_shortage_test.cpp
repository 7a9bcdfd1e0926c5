// The acceptor under a descriptor shortage, in a child process of its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server_for_test.h"
#include "platform/testing/eventually.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

extern char** environ;

namespace tq::http {
namespace {

using testclient::get;
using testclient::RawConn;
using testclient::TestServer;

// The highest descriptor number open in this process.
int highestOpenDescriptor() {
  int highest = 2;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  return highest;
}

// How many sockets this process holds.
int socketsOpen() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[64];
      const ssize_t len = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target);
      if (len > 7 && std::string_view(target, 7) == "socket:") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// How often `needle` stands in `text`.
size_t countOf(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// The least time `attempts` accepts take under the acceptor's back-off: each
// one after the first waits its pause, 5 ms doubling up to 1 s.
std::chrono::milliseconds backOffBefore(size_t attempts) {
  std::chrono::milliseconds total{0}, pause{5};
  for (size_t i = 1; i < attempts; ++i) {
    total += pause;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
  return total;
}

// Takes every descriptor the limit leaves but `leave`; give() hands them back.
class Hoard {
 public:
  void takeAllBut(int leave) {
    std::lock_guard lock(mu_);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor()) + 16;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < leave; ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  void give() {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

// The child: a server that has served one request, then descriptors taken
// as its mode says. A request for /give-back hands them back, and so does
// the file the give-back marker names once it exists (looked for with
// stat, which needs no descriptor). It writes its port to the file the port
// marker names and serves until it is killed. Modes:
//   one-left   all descriptors but one taken;
//   none-left  all taken: accepting fails with EMFILE.
constexpr const char* kChildMarker = "TQ_ACCEPT_SHORTAGE_PORT_FILE";
constexpr const char* kModeMarker = "TQ_ACCEPT_SHORTAGE_MODE";
constexpr const char* kGiveBackMarker = "TQ_ACCEPT_SHORTAGE_GIVE_BACK";

TEST(ServerAcceptShortageChild, Serve) {
  const char* portFile = std::getenv(kChildMarker);
  if (portFile == nullptr) GTEST_SKIP() << "the child of ServerAcceptShortage only";
  const std::string mode = std::getenv(kModeMarker) != nullptr ? std::getenv(kModeMarker) : "one-left";
  const char* giveBack = std::getenv(kGiveBackMarker);
  static Hoard hoard;
  ServerOptions opts;
  opts.ioThreads = 4;
  TestServer server(
      [](ResponseWriter& w, Request& r) {
        if (r.url.path == "/give-back") hoard.give();
        (void)w.write("served " + r.url.path);
      },
      opts);
  // A first round trip, once serving has begun: the sanitizers of the test
  // build check a type the first time they meet it with a pipe of their
  // own, which the shortage would refuse.
  {
    RawConn warm(server.port());
    (void)warm.send(get("/warm-up", "Connection: close\r\n"));
    (void)warm.readResponse();
  }
  // Only the listener left: the server has let go of the warm-up's socket.
  for (int i = 0; i < 2000 && socketsOpen() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The warm-up's handler thread has ended (after its linger), so no thread
  // meets its end, and the sanitizers' first look at it, in the shortage.
  for (int i = 0; i < 2000 && server.server().handlerThreads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string tmp = std::string(portFile) + ".tmp";
  std::ofstream(tmp) << server.port() << "\n";
  if (mode == "one-left") hoard.takeAllBut(1);
  if (mode == "none-left") hoard.takeAllBut(0);
  ::rename(tmp.c_str(), portFile);
  struct stat st {};
  while (giveBack == nullptr || ::stat(giveBack, &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hoard.give();
  for (;;) ::pause();
}

// The child of a test below, this binary again (the limit is process-wide),
// killed when the test ends.
class ShortageChild {
 public:
  explicit ShortageChild(const std::string& mode)
      : logPath_(dir_.path() + "/child.log"), portFile_(dir_.path() + "/port"), giveBack_(dir_.path() + "/give-back") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildMarker) + "=" + portFile_);
    env.push_back(std::string(kModeMarker) + "=" + mode);
    env.push_back(std::string(kGiveBackMarker) + "=" + giveBack_);
    pid_ = tq::testing::spawnLogged({"/proc/self/exe", "--gtest_filter=ServerAcceptShortageChild.Serve"}, env, logPath_);
  }
  ~ShortageChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The port it serves on once it is short of descriptors; 0 when it did not
  // get there.
  uint16_t port() {
    std::string port;
    for (int i = 0; pid_ > 0 && i < 3000 && port.empty(); ++i) {
      port = tq::testing::readText(portFile_);
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return static_cast<uint16_t>(std::atoi(port.c_str()));
  }
  void giveBack() const { std::ofstream(giveBack_) << "now\n"; }
  // New connections, one after the other, are served.
  void expectLaterConnectionsServed(uint16_t port) const {
    for (const char* path : {"/after", "/again"}) {
      RawConn next(port);
      ASSERT_TRUE(next.send(get(path)));
      EXPECT_EQ(next.readResponse().body, std::string("served ") + path) << log();
    }
  }
  std::string log() const { return tq::testing::readText(logPath_); }

 private:
  tq::testing::TempDir dir_;
  const std::string logPath_, portFile_, giveBack_;
  pid_t pid_ = -1;
};

// With one descriptor free once serving has begun (every I/O context set
// up by then), the first connection takes it. The accept armed after it
// then fails (the kernel wants a free descriptor before it looks at the
// queue) until that request has given the descriptors back; later
// connections are served then.
TEST(ServerAcceptShortage, TheLastDescriptorServesARequestThatGivesTheRestBack) {
  if (std::getenv(kChildMarker) != nullptr) GTEST_SKIP() << "inside the child";
#if defined(__SANITIZE_THREAD__)
  // Its runtime takes descriptors of its own while the program runs, so
  // "one left" cannot be held.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  ShortageChild child("one-left");
  const uint16_t p = child.port();
  ASSERT_NE(p, 0) << child.log();

  {
    RawConn first(p);
    ASSERT_TRUE(first.send(get("/give-back")));
    EXPECT_EQ(first.readResponse().body, "served /give-back") << child.log();
  }
  child.expectLaterConnectionsServed(p);
}

// Accepting fails with EMFILE while every descriptor is taken, the
// connection waiting in the listener's queue: the acceptor backs off and
// tries again, so once the descriptors are back the waiting connection and
// later ones are served. Each failed attempt is a line of the log, and
// there are never more of them than the back-off's pauses leave room for
// since the connection was queued: a timer never fires early, and a slow
// machine only makes fewer, while an acceptor that tries again at once
// makes thousands. The attempts counted reach past the pauses' cap.
TEST(ServerAcceptShortage, AnAcceptFailingForWantOfDescriptorsIsRetriedUntilTheyReturn) {
  if (std::getenv(kChildMarker) != nullptr) GTEST_SKIP() << "inside the child";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "not under ThreadSanitizer";  // as above
#endif
  ShortageChild child("none-left");
  const uint16_t p = child.port();
  ASSERT_NE(p, 0) << child.log();
  // The acceptor tries nothing before a connection waits in the queue.
  const auto queued = std::chrono::steady_clock::now();
  RawConn first(p);
  ASSERT_TRUE(first.send(get("/first")));
  constexpr size_t kPastTheCap = 10;
  size_t attempts = 0;
  ASSERT_TRUE(tq::testing::eventually(
      [&] {
        attempts = countOf(child.log(), "http: Accept error: Too many open files");
        return attempts >= kPastTheCap;
      },
      std::chrono::seconds(60)))
      << child.log();
  const auto since = std::chrono::steady_clock::now() - queued;
  EXPECT_LE(backOffBefore(attempts), since) << attempts << " attempts";
  child.giveBack();
  EXPECT_EQ(first.readResponse().body, "served /first") << child.log();
  child.expectLaterConnectionsServed(p);
}

}  // namespace
}  // namespace tq::http
