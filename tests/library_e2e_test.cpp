// The real tq-search binary keeps the owner's library across a restart: what
// was written just before SIGTERM is on disk when the process has ended, and
// the next process reads it back.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/value.h"
#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/spawn.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;
using tq::testing::readText;

// The tests run the server as a child process, write to it over HTTP, end it with a signal and
// then compare the library file, the log and the wait status with what it had answered. Server
// owns the child and the fixture's send() makes the requests, with session cookies signed here
// under the secret the child is given, so no login takes place. The file is read only after
// signalAndWait has reaped the child, when nothing can still be writing it.
constexpr const char* kSessionSecret = "library-e2e-session-secret";
// Given to the server as the owner and used by send() unless a test names another; a session with
// a different sub is refused.
constexpr const char* kOwnerSub = "owner-sub-1";

// The qualified call is needed: inside this unnamed namespace the plain name finds only this
// two-argument overload.
std::string sessionToken(const std::string& user, const std::string& sub) {
  return e2e::sessionToken(kSessionSecret, user, sub);
}

// tq-search as a child whose end the test observes: how it ended matters here.
class Server {
 public:
  // Does not report a failed start itself; a test that needs the server must check started()
  // first. An empty `libraryPath` is passed on as an empty variable.
  Server(const std::string& dir, const std::string& libraryPath) : dir_(dir) {
    std::vector<std::string> env = {
        "LIBRARY_PATH=" + libraryPath,
        "SSO_BASE=http://127.0.0.1:9",  // nobody answers: bearer checks fail fast
        "SSO_CLIENT_ID=veskit-web",
        "SSO_CLIENT_SECRET=client-secret",
        std::string("SESSION_SECRET=") + kSessionSecret,
        std::string("VESKIT_OWNER_SUB=") + kOwnerSub,
        "AUTH_SCOPE=all",
        "PROWLARR_API_KEY=",
        "TMDB_API_KEY=",
        "TQ_ARCHIVE_BASE=http://127.0.0.1:9/",
        "VIMM_PATH=" + dir + "/vimm.json",
        "THEROMDEPOT_CATALOG=" + dir + "/depot.json",
        "PATH=/usr/bin:/bin",
    };
    // The start function may run more than once, with another port each time, so spawn takes its
    // own copy of `env` and the list here stays whole.
    port_ = tq::testing::startListening({
        .start = [&](uint16_t port) { return spawn(env, port); },
        .log = [&] { return log(); },
    });
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  // A copy would hold the same pid, and both destructors would kill and wait for it.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends a child still running with SIGKILL, which gives it no chance to save. A test that cares
  // about the file calls signalAndWait first.
  ~Server() { reap(); }

  // Listening on its own port; false when it never did or has ended.
  bool started() const { return port_ != 0 && !tq::testing::hasExited(pid_); }
  std::string base() const { return "http://" + addr_; }
  // Read anew on each call, from the log of the latest start attempt.
  std::string log() const { return readText(logPath_); }

  // Sends the signal and waits (at most 20 s) for the process to end; the
  // wait status, or -1 when it did not end.
  int signalAndWait(int sig) {
    // Without a child there must be no kill: pid -1 would signal every process the user may
    // signal, and 0 the test's own group.
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      // With WNOHANG the call returns 0 while the child still runs, so only its end matches the
      // pid.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the number may go to another process, which the destructor must not kill.
        pid_ = -1;
        // The raw wait status, so that callers can tell an exit from a death by signal.
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    // pid_ is kept here, so the destructor still kills the process that would not end.
    return -1;
  }

 private:
  // Starts the server told to listen on `port`, after reaping the one
  // started before (ended because its port was taken).
  pid_t spawn(std::vector<std::string> env, uint16_t port) {
    reap();
    // One log for each port, so the message of an attempt that lost its port is not read as the
    // running server's.
    logPath_ = dir_ + "/server-" + std::to_string(port) + ".log";
    pid_ = tq::testing::spawnLogged(
        {TQ_SEARCH_BIN, "-addr", "127.0.0.1:" + std::to_string(port), "-prowlarr", "http://127.0.0.1:9/"},
        std::move(env), logPath_);
    return pid_;
  }
  void reap() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // This wait has no limit; it ends because SIGKILL cannot be caught or ignored.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  std::string dir_;
  // 0 means that no attempt ended in a listening server.
  int port_ = 0;
  std::string addr_;
  std::string logPath_;
  // Positive only while there is a child not yet reaped.
  pid_t pid_ = -1;
};

class LibraryE2E : public ::testing::Test {
 protected:
  // An empty `sub` sends no cookie at all, which makes the request anonymous.
  http::ClientResponse send(const Server& server, const std::string& method, const std::string& path,
                            const std::string& body = {}, const std::string& sub = kOwnerSub) {
    http::ClientRequest req;
    req.method = method;
    req.url = server.base() + path;
    req.body = body;
    if (!sub.empty()) req.header.set("Cookie", "veskit_session=" + sessionToken("alice", sub));
    if (!body.empty()) req.header.set("Content-Type", "application/json");
    auto resp = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
    if (!resp) {
      // Marks the test failed but lets it go on with an empty response: the fatal assertions
      // cannot be used in a function that returns a value.
      ADD_FAILURE() << method << " " << path << ": " << resp.error().text();
      return {};
    }
    return *resp;
  }

  // Servers are locals of the test bodies, so each child is gone before this directory is.
  TempDir dir;
  // Static, because it runs while the fixture is still being constructed. The proxy is off so that
  // a proxy set in the environment does not receive the loopback requests.
  static http::ClientOptions options() {
    http::ClientOptions o;
    o.timeout = 10s;
    o.proxy = http::ProxyMode::None;
    return o;
  }
  http::HttpClient client{options()};
};

TEST_F(LibraryE2E, ProgressWrittenJustBeforeSIGTERMSurvivesARestart) {
  const std::string libraryPath = dir.path() + "/state/library.json";
  {
    Server server(dir.path(), libraryPath);
    ASSERT_TRUE(server.started()) << server.log();

    // Owner-only: anyone else, signed in or not, gets the plain 404.
    for (const std::string& sub : {std::string(), std::string("someone-else")}) {
      auto refused = send(server, "GET", "/api/v1/progress?key=tt1", "", sub);
      EXPECT_EQ(refused.status, 404);
      EXPECT_EQ(refused.body, "{\"error\":\"not found\"}\n");
    }

    // The key is sent in upper case and comes back in lower case, the form used from here on.
    auto added = send(server, "POST", "/api/v1/library", R"({"key":"TT1","title":"One"})");
    EXPECT_EQ(added.status, 200);
    EXPECT_EQ(added.body, "{\"key\":\"tt1\",\"ok\":true}\n");
    auto put = send(server, "PUT", "/api/v1/progress", R"({"key":"tt1","position":125.5,"duration":5400})");
    EXPECT_EQ(put.status, 200);
    EXPECT_EQ(put.body, "{\"finished\":false,\"ok\":true}\n");
    EXPECT_EQ(put.header.get("Cache-Control"), "no-store, private");

    // Straight away, well inside one flush interval.
    const int status = server.signalAndWait(SIGTERM);
    ASSERT_NE(status, -1) << "the server did not end on SIGTERM\n" << server.log();
    // The server must die of the signal itself after saving; a plain exit with 0 would fail here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status << "\n" << server.log();
  }
  // Read before the second server starts, so this is what the first one left.
  const std::string saved = readText(libraryPath);
  EXPECT_NE(saved.find(R"("position":125.5,"duration":5400)"), std::string::npos) << saved;

  Server again(dir.path(), libraryPath);
  ASSERT_TRUE(again.started()) << again.log();
  auto progress = send(again, "GET", "/api/v1/progress?key=tt1");
  EXPECT_EQ(progress.status, 200);
  // The pattern stops at updatedAt, whose value changes on each run.
  EXPECT_NE(progress.body.find(R"("key":"tt1","position":125.5,"duration":5400,"updatedAt":)"), std::string::npos)
      << progress.body;
  // Joins the two writes: the title comes from the library entry, the position from the progress,
  // both under tt1.
  auto watching = send(again, "GET", "/api/v1/continue");
  EXPECT_NE(watching.body.find(R"({"items":[{"key":"tt1","title":"One","position":125.5)"), std::string::npos)
      << watching.body;
  auto listed = send(again, "GET", "/api/v1/library");
  EXPECT_NE(listed.body.find(R"("key":"tt1","title":"One")"), std::string::npos) << listed.body;

  EXPECT_EQ(again.signalAndWait(SIGINT) != -1, true) << again.log();
}

// A hang-up is an orderly stop like SIGTERM: nothing re-reads configuration,
// so there is nothing to reload, and the last changes are written first.
TEST_F(LibraryE2E, AWriteAnswered200BeforeASIGHUPIsInTheFile) {
  const std::string libraryPath = dir.path() + "/state/library.json";
  Server server(dir.path(), libraryPath);
  ASSERT_TRUE(server.started()) << server.log();
  // tt7 was never added to the library; progress is stored without an entry there.
  auto put = send(server, "PUT", "/api/v1/progress", R"({"key":"tt7","position":61,"duration":600})");
  ASSERT_EQ(put.status, 200) << put.body;
  const int status = server.signalAndWait(SIGHUP);
  ASSERT_NE(status, -1) << "the server did not end on SIGHUP\n" << server.log();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status << "\n" << server.log();
  const std::string saved = readText(libraryPath);
  EXPECT_NE(saved.find(R"("position":61,"duration":600)"), std::string::npos) << saved;
}

// Writers keep going while the server is told to stop: whatever it answered
// 200 is in the file it leaves behind (later writes are refused or find the
// server gone).
TEST_F(LibraryE2E, EveryWriteAnswered200AroundASIGTERMIsInTheFile) {
  // Where the signal falls among the writes differs from round to round; each round has its own
  // file, so no key is left over from an earlier one.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string libraryPath = dir.path() + "/round-" + std::to_string(round) + "/library.json";
    Server server(dir.path(), libraryPath);
    ASSERT_TRUE(server.started()) << server.log();

    std::mutex mu;
    // Guarded by `mu` while the writers run; read without it once they are joined.
    std::vector<std::string> stored;  // keys answered 200
    std::atomic<int> answered{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 5000; ++i) {
          // Unique across rounds, threads and steps, such as r0-t2-17, so no write replaces
          // another and each can be looked up alone.
          const std::string key = fmt::format("r{}-t{}-{}", round, t, i);
          http::ClientRequest req;
          req.method = "PUT";
          req.url = server.base() + "/api/v1/progress";
          // Doubled braces are literal ones to fmt: the body becomes
          // {"key":"r0-t2-17","position":40}.
          req.body = fmt::format(R"({{"key":"{}","position":40}})", key);
          req.header.set("Content-Type", "application/json");
          req.header.set("Cookie", "veskit_session=" + sessionToken("alice", kOwnerSub));
          auto resp = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
          // Such a write may or may not have been stored, so its key is not recorded and nothing
          // is claimed about it.
          if (!resp) return;  // the server has gone
          if (resp->status == 200) {
            std::lock_guard lock(mu);
            stored.push_back(key);
          } else {
            EXPECT_EQ(resp->status, 503) << resp->body;
          }
          ++answered;
        }
      });
    }
    // Waits up to 10 s for 40 answers, out of at most 20000 writes, so that the signal arrives
    // with the writers in full flow.
    for (int i = 0; i < 1000 && answered < 40; ++i) std::this_thread::sleep_for(10ms);
    const int status = server.signalAndWait(SIGTERM);
    // Must come before the assertion below: a fatal one returns from the test, and destroying a
    // thread not yet joined ends the whole program.
    for (auto& w : writers) w.join();
    ASSERT_NE(status, -1) << server.log();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << server.log();

    auto saved = json::parseWhole(readText(libraryPath));
    ASSERT_TRUE(saved.has_value()) << readText(libraryPath);
    // The file is keyed by the session's user name, not by its sub.
    const json::Value* progress = saved->find("alice") ? saved->find("alice")->find("progress") : nullptr;
    ASSERT_NE(progress, nullptr);
    // With no write answered 200 the loop below would pass without checking anything.
    ASSERT_FALSE(stored.empty());
    for (const std::string& key : stored) EXPECT_NE(progress->find(key), nullptr) << key << " was answered 200";
  }
}

TEST_F(LibraryE2E, WithoutAPathTheLibraryLivesInMemory) {
  // An empty LIBRARY_PATH counts as not set, as the log line checked below shows.
  Server server(dir.path(), "");
  ASSERT_TRUE(server.started()) << server.log();
  auto put = send(server, "POST", "/api/v1/progress", R"({"key":"k","position":40})");
  EXPECT_EQ(put.status, 200);
  EXPECT_NE(send(server, "GET", "/api/v1/progress?key=k").body.find("\"position\":40"), std::string::npos);
  EXPECT_NE(server.log().find("LIBRARY_PATH not set; watchlist and resume are in-memory only"), std::string::npos)
      << server.log();
  const int status = server.signalAndWait(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << server.log();
}

TEST_F(LibraryE2E, AnUnreadableLibraryFileEndsStartUpAndIsKept) {
  const std::string libraryPath = dir.write("library.json", "{broken");
  // started() is not asserted, since this server is expected to end during start-up.
  Server server(dir.path(), libraryPath);
  int status = -1;
  for (int i = 0; i < 2000 && status == -1; ++i) {
    // The process ends by itself; a signal only if it does not.
    std::this_thread::sleep_for(10ms);
    // Signal 0 delivers nothing, so this call only waits for the process and reaps it; the status
    // is that of its own exit. The log line comes first because it shows the start got as far as
    // the library.
    if (!server.log().empty() && server.log().find("library: ") != std::string::npos) status = server.signalAndWait(0);
  }
  ASSERT_NE(status, -1) << server.log();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << server.log();
  EXPECT_NE(server.log().find("library: library file " + libraryPath + " is unreadable: "), std::string::npos)
      << server.log();
  // The broken text is still there, not replaced by an empty library.
  EXPECT_EQ(readText(libraryPath), "{broken");
}

}  // namespace
}  // namespace tq::e2e
