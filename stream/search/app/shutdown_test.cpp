#include "search/app/shutdown.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/raw_client_for_test.h"
#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thread_starts.h"

namespace tq::search {
namespace {

using tq::testing::readText;
using tq::testing::TempDir;

TEST(ShutdownHooks, RunInOrderAndAFailingOneDoesNotStopTheRest) {
  shutdownSignals s;
  std::string ran;
  s.onShutdown([&] { ran += "a"; });
  s.onShutdown([&] { throw std::runtime_error("hook failed"); });
  s.onShutdown([&] { ran += "c"; });
  s.runHooks();
  EXPECT_EQ(ran, "ac");
}

// In a child process (signals are process-wide): block, register a hook that
// writes a file from a thread started after the block, then receive the
// signals in turn. The child must run the hook and then die by the signal
// that stops it. One started with SIGHUP ignored (nohup) keeps ignoring it:
// the hang-up sent first is dropped, and the termination after it is the
// stop.
TEST(ShutdownSignals, TheHooksRunThenTheProcessEndsByTheSignal) {
  const struct {
    bool hangUpIgnoredAtStart;
    std::vector<int> sent;
    int endsBy;
  } cases[] = {
      {false, {SIGTERM}, SIGTERM},
      {false, {SIGINT}, SIGINT},
      {false, {SIGHUP}, SIGHUP},
      {true, {SIGHUP, SIGTERM}, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "signal " << c.endsBy << (c.hangUpIgnoredAtStart ? ", SIGHUP ignored" : ""));
    TempDir dir;
    const std::string marker = dir.path() + "/flushed";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGHUP, c.hangUpIgnoredAtStart ? SIG_IGN : SIG_DFL);
      auto signals = blockShutdownSignals();
      signals->onShutdown([&] { std::ofstream(marker) << "flushed"; });
      // A thread started later inherits the block, so it never takes the
      // signal with the default action.
      std::thread worker([] { ::pause(); });
      worker.detach();
      for (int sig : c.sent) ::kill(::getpid(), sig);
      // Only reached when the signals did not end the process.
      std::this_thread::sleep_for(std::chrono::seconds(20));
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.endsBy);
    EXPECT_EQ(readText(marker), "flushed");
  }
}

// A request that no handler thread can take (none exists, none can be
// started) when SIGTERM comes: in a child process, the hook start-up adds
// answers it busy, and the process still ends by the signal.
TEST(ShutdownSignals, ARequestWaitingForAHandlerThreadIsAnsweredBusyBeforeTheEnd) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipeFds[0]);
    auto signals = blockShutdownSignals();
    http::ServerOptions opts;
    opts.addr = "127.0.0.1:0";
    opts.handler = [](http::ResponseWriter& w, http::Request&) { (void)w.write("served"); };
    // Only the signal can answer the request.
    opts.handlerThreadWait = std::chrono::hours(1);
    auto server = std::make_shared<http::Server>(std::move(opts));
    answerWaitingAtShutdown(*signals, server);
    if (!server->listen()) ::_exit(3);
    std::thread([server] { (void)server->serve(); }).detach();
    tq::testing::RefuseThreadStarts refuse(0, tq::detail::StartKind::handler);
    const std::string bound = server->boundAddress();
    const std::string port = bound.substr(bound.rfind(':') + 1) + "\n";
    if (::write(pipeFds[1], port.data(), port.size()) != static_cast<ssize_t>(port.size())) ::_exit(4);
    while (refuse.refused() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::write(pipeFds[1], "q", 1) != 1) ::_exit(5);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    ::_exit(6);  // only reached when the signal did not end the process
  }
  ::close(pipeFds[1]);
  // Reads from the child up to and including `last`.
  auto readUntil = [&](char last) {
    std::string got;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1) {
      got += c;
      if (c == last) break;
    }
    return got;
  };
  const std::string port = readUntil('\n');
  ASSERT_FALSE(port.empty());
  http::testclient::RawConn waiting(static_cast<uint16_t>(std::stoi(port)));
  ASSERT_TRUE(waiting.send("GET /waiting HTTP/1.1\r\nHost: test\r\n\r\n"));
  ASSERT_EQ(readUntil('q'), "q") << "the request waits for a thread";
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  http::testclient::RawResponse r = waiting.readResponse();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.get("Retry-After"), "5");
  EXPECT_EQ(r.header.get("Connection"), "close");
  EXPECT_EQ(r.body, "server busy\n");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace tq::search
