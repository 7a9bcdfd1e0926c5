// The acceptor under a descriptor shortage, in a child process of its own.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Takes every descriptor the limit leaves but one; give() hands them back.
class Hoard {
 public:
  void takeAllButOne() {
    std::lock_guard lock(mu_);
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = static_cast<rlim_t>(highestOpenDescriptor()) + 16;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    ::close(fds_.back());
    fds_.pop_back();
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

// The child: a server with four I/O threads that has served one request,
// then every descriptor but one taken; a request for /give-back hands them
// back. It writes its port to the file the marker names and serves until it
// is killed.
constexpr const char* kChildMarker = "TQ_ACCEPT_SHORTAGE_PORT_FILE";

TEST(ServerAcceptShortageChild, Serve) {
  const char* portFile = std::getenv(kChildMarker);
  if (portFile == nullptr) GTEST_SKIP() << "the child of ServerAcceptShortage only";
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
  const std::string tmp = std::string(portFile) + ".tmp";
  std::ofstream(tmp) << server.port() << "\n";
  hoard.takeAllButOne();
  ::rename(tmp.c_str(), portFile);
  for (;;) ::pause();
}

// With one descriptor free, the first connection takes it; the accept after
// it is the first on another I/O context, whose set-up needs descriptors of
// its own. Once the first request has given the descriptors back, the
// server must accept again. The child is this binary again: the limit is
// process-wide.
TEST(ServerAcceptShortage, AContextThatCannotBeSetUpIsRetriedUntilDescriptorsReturn) {
  if (std::getenv(kChildMarker) != nullptr) GTEST_SKIP() << "inside the child";
#if defined(__SANITIZE_THREAD__)
  // Its runtime takes descriptors of its own while the program runs, so
  // "one left" cannot be held.
  GTEST_SKIP() << "not under ThreadSanitizer";
#endif
  tq::testing::TempDir dir;
  const std::string logPath = dir.path() + "/child.log";
  const std::string portFile = dir.path() + "/port";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildMarker) + "=" + portFile);
  const pid_t pid =
      tq::testing::spawnLogged({"/proc/self/exe", "--gtest_filter=ServerAcceptShortageChild.Serve"}, env, logPath);
  ASSERT_GT(pid, 0);
  struct KillChild {
    pid_t pid;
    ~KillChild() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } killChild{pid};
  std::string port;
  for (int i = 0; i < 3000 && port.empty(); ++i) {
    port = tq::testing::readText(portFile);
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(port.empty()) << tq::testing::readText(logPath);
  const auto p = static_cast<uint16_t>(std::atoi(port.c_str()));

  {
    RawConn first(p);
    ASSERT_TRUE(first.send(get("/give-back")));
    EXPECT_EQ(first.readResponse().body, "served /give-back") << tq::testing::readText(logPath);
  }
  for (const char* path : {"/after", "/again"}) {
    RawConn next(p);
    ASSERT_TRUE(next.send(get(path)));
    EXPECT_EQ(next.readResponse().body, std::string("served ") + path) << tq::testing::readText(logPath);
  }
}

}  // namespace
}  // namespace tq::http
