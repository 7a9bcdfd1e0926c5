#include "platform/testing/own_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"

namespace tq::testing {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1:port (0: any free port) held by this
// process: the foreign listener.
class Listener {
 public:
  explicit Listener(uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Child processes that listen on the port they are given, as a server told
// its port does: when it is taken they log "Address already in use" and
// exit 1. Every child is killed and reaped at the end.
class Servers {
 public:
  explicit Servers(const TempDir& dir) : log_(dir.path() + "/server.log") {}
  ~Servers() {
    for (pid_t pid : pids_) reap(pid);
  }

  pid_t start(uint16_t port) {
    if (!pids_.empty()) reap(pids_.back());  // as a start function must
    int closed[2];
    if (::pipe(closed) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls here: the test process has threads.
      // The test's own sockets stay with the test; the child says when it
      // has let go of its copies.
      ::dup2(closed[1], STDIN_FILENO);
      ::close_range(3, ~0U, 0);
      (void)!::write(STDIN_FILENO, "c", 1);
      ::close(STDIN_FILENO);
      const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(port);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        const char said[] = "listen tcp: Address already in use\n";
        (void)!::write(log, said, sizeof said - 1);
        ::_exit(1);
      }
      for (;;) ::pause();
    }
    ::close(closed[1]);
    char c;
    (void)!::read(closed[0], &c, 1);
    ::close(closed[0]);
    pids_.push_back(pid);
    return pid;
  }
  std::string log() const { return readText(log_); }
  size_t started() const { return pids_.size(); }

 private:
  static void reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string log_;
  std::vector<pid_t> pids_;
};

// A port handed to a child must not be one the kernel may give, in the
// meantime, to a socket bound to port 0: a child whose own helper listener
// got it would look like a server that came up, while its server failed to
// bind it and ended.
TEST(OwnListener, FreePortsLieOutsideTheRangeTheKernelHandsOut) {
  const PortRange ephemeral = ephemeralPorts();
  ASSERT_LT(ephemeral.first, ephemeral.last);
  for (int i = 0; i < 200; ++i) {
    const uint16_t port = freePort();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port < ephemeral.first || port > ephemeral.last) << port;
    Listener held(port);
    EXPECT_EQ(held.port(), port) << "not free";
  }
}

TEST(OwnListener, AForeignListenerOnThePortIsNotTheChilds) {
  TempDir dir;
  Listener foreign;
  ASSERT_NE(foreign.port(), 0);
  Servers servers(dir);
  const pid_t child = servers.start(foreign.port());
  // A connect would succeed (the foreign listener answers); the child has
  // no socket of its own there, and ends.
  EXPECT_EQ(waitUntilListening(child, foreign.port(), 20s), ListenWait::exited) << servers.log();
  EXPECT_FALSE(listensOn(child, foreign.port()));
  EXPECT_TRUE(listensOn(::getpid(), foreign.port()));
}

TEST(OwnListener, AChildListeningElsewhereDoesNotOwnTheForeignPort) {
  TempDir dir;
  Listener foreign;
  Servers servers(dir);
  const uint16_t own = freePort();
  const pid_t child = servers.start(own);
  ASSERT_EQ(waitUntilListening(child, own, 20s), ListenWait::listening) << servers.log();
  EXPECT_FALSE(listensOn(child, foreign.port()));
  EXPECT_FALSE(hasExited(child));
}

TEST(OwnListener, StartingRetriesOnAnotherPortWhenTheFirstWasTaken) {
  TempDir dir;
  Listener foreign;
  Servers servers(dir);
  bool first = true;
  const uint16_t port = startListening({
      .start = [&](uint16_t p) { return servers.start(p); },
      .log = [&] { return servers.log(); },
      .pickPort = [&] { return std::exchange(first, false) ? foreign.port() : freePort(); },
  });
  EXPECT_NE(port, 0) << servers.log();
  EXPECT_NE(port, foreign.port());
  EXPECT_EQ(servers.started(), 2u);
}

TEST(OwnListener, AChildEndingForAnotherReasonIsNotStartedAgain) {
  TempDir dir;
  int starts = 0;
  pid_t child = -1;
  const uint16_t port = startListening({
      .start =
          [&](uint16_t) {
            ++starts;
            child = ::fork();
            if (child == 0) ::_exit(1);
            return child;
          },
      .log = [] { return std::string("vimm catalogue: unreadable"); },
  });
  EXPECT_EQ(port, 0);
  EXPECT_EQ(starts, 1);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tq::testing
