#include "platform/sys/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/eventually.h"
#include "platform/text/strings.h"

namespace tq::sys {
namespace {

using namespace std::chrono_literals;

// True while a process with this id runs (a zombie does not count).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// No child of the test process is left, reaped or not.
bool noChildren() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

Command sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}, .env = {"PATH=/usr/bin:/bin"}};
}

TEST(Process, ArgumentsGoVerbatimAndTheEnvironmentIsReplaced) {
  setenv("TQ_PROCESS_TEST_LEAK", "visible", 1);
  Captured c;
  auto r = runCaptured(Context::background(),
                       Command{.program = "env", .env = {"ONLY=1", "SECOND=two words"}}, c);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(c.out, "ONLY=1\nSECOND=two words\n");

  Captured p;
  r = runCaptured(Context::background(),
                  Command{.program = "printf", .args = {"%s|%s", "$(id) `id`", "; rm -rf /"}}, p);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(p.out, "$(id) `id`|; rm -rf /");

  Captured in;  // standard input is closed: cat ends at once
  r = runCaptured(Context::background(), Command{.program = "cat"}, in);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(in.out, "");
  EXPECT_TRUE(noChildren());
}

TEST(Process, OutcomesAreTold) {
  struct Case {
    std::string script;
    int code;
    std::string text, out, err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", 0, "", "out\n", "err\n"},
      {"echo partial; exit 3", 3, "exit status 3", "partial\n", ""},
      {"kill -TERM $$", -1, "signal: terminated", "", ""},
  };
  for (const auto& c : cases) {
    Captured cap;
    auto r = runCaptured(Context::background(), sh(c.script), cap);
    EXPECT_EQ(cap.out, c.out) << c.script;
    EXPECT_EQ(cap.err, c.err) << c.script;
    if (c.code == 0) {
      ASSERT_TRUE(r.has_value()) << c.script;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_TRUE(r.error().is(kExitFailed));
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_TRUE(noChildren());
}

TEST(Process, MissingProgramsNeverStart) {
  const std::string cases[] = {"tq-no-such-program", "/nonexistent/tq-program", "/etc/hostname"};
  for (const auto& prog : cases) {
    auto r = run(Context::background(), Command{.program = prog});
    ASSERT_FALSE(r.has_value()) << prog;
    EXPECT_TRUE(r.error().is(kStartFailed)) << prog;
  }
  auto r = run(Context::background(), Command{.program = "tq-no-such-program"});
  EXPECT_EQ(r.error().text(), "exec: \"tq-no-such-program\": executable file not found in $PATH");
  auto found = lookPath("sh", "/nonexistent:/bin");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, "/bin/sh");
}

TEST(Process, StartIsToldBeforeAnyOutput) {
  std::vector<std::string> events;
  Command cmd = sh("echo one");
  cmd.onStarted = [&] { events.push_back("started"); };
  cmd.onStdout = [&](std::string_view d) {
    events.push_back(std::string(d));
    return true;
  };
  ASSERT_TRUE(run(Context::background(), cmd).has_value());
  EXPECT_EQ(events, (std::vector<std::string>{"started", "one\n"}));

  bool started = false;
  auto r = run(Context::background(), Command{.program = "tq-no-such-program", .onStarted = [&] { started = true; }});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(started);
}

TEST(Process, DeadlineKillsTheWholeGroup) {
  // The helper in the background holds the output pipe open as well. The
  // deadline passes once the helper's id is out, however long the shell took.
  auto ctx = Context::withCancel(Context::background());
  std::string out;
  std::chrono::steady_clock::time_point expired;
  Command cmd = sh("sleep 30 & echo $!; sleep 30");
  cmd.onStdout = [&](std::string_view d) {
    out += d;
    if (!ctx->done() && out.find('\n') != std::string::npos) {
      expired = std::chrono::steady_clock::now();
      ctx->expire();
    }
    return true;
  };
  auto r = run(ctx, cmd);
  auto took = std::chrono::steady_clock::now() - expired;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kExitFailed));
  EXPECT_TRUE(r.error().is(kDeadlineExceeded));
  EXPECT_EQ(r.error().text(), "signal: killed");
  EXPECT_LT(took, 4s);
  pid_t helper = std::stoi(out);
  EXPECT_TRUE(tq::testing::eventually([&] { return !running(helper); }));
  EXPECT_TRUE(noChildren());
}

TEST(Process, HelpersLeftBehindEndWithTheProgram) {
  Captured cap;
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCaptured(Context::background(), sh("sleep 30 & echo $!"), cap);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  pid_t helper = std::stoi(cap.out);
  EXPECT_TRUE(tq::testing::eventually([&] { return !running(helper); }));
  EXPECT_TRUE(noChildren());
}

TEST(Process, EscapedHelperGetsTheWaitDelayOnly) {
  // setsid leaves the group, so the kill misses it; the pipes are given up
  // after the wait delay instead of waiting the helper's 10 seconds (the
  // bound leaves a slow machine ample room either way).
  Command cmd = sh("setsid sleep 10 & sleep 0.3; echo started");
  cmd.waitDelay = 300ms;
  Captured cap;
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCaptured(Context::background(), cmd, cap);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(cap.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_TRUE(noChildren());
}

TEST(Process, StoppedConsumerKillsTheProgram) {
  size_t seen = 0;
  Command cmd{.program = "yes", .onStdout = [&](std::string_view d) {
                seen += d.size();
                return seen < (1 << 20);
              }};
  auto r = run(Context::background(), cmd);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kOutputStopped));
  EXPECT_GE(seen, size_t{1} << 20);
  EXPECT_TRUE(noChildren());
}

TEST(Process, ACaptureThatWouldPassItsLimitEndsTheRunAndFails) {
  struct Case {
    const char* script;
    bool err;  // the output that passes the limit is the error output
  };
  const Case cases[] = {{"yes", false}, {"yes >&2", true}, {"printf '%5000s'", false}};
  for (const auto& c : cases) {
    Captured cap;
    // Output without end: only the limit ends the run (the deadline is only
    // there so that a run the limit does not end fails instead of hanging).
    auto r = runCaptured(Context::withTimeout(Context::background(), 60s), sh(c.script), cap, 4096);
    ASSERT_FALSE(r.has_value()) << c.script;
    EXPECT_TRUE(r.error().is(kOutputTooLarge)) << r.error().text();
    EXPECT_EQ(r.error().text(), "output larger than 4096 bytes; program killed");
    EXPECT_LE((c.err ? cap.err : cap.out).size(), 4096u) << c.script;
  }
  Captured at;  // exactly the limit is whole
  ASSERT_TRUE(runCaptured(Context::background(), sh("printf '%4096s'"), at, 4096).has_value());
  EXPECT_EQ(at.out, std::string(4096, ' '));
  EXPECT_TRUE(noChildren());
}

TEST(Process, ManyAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Captured c;
      auto r = runCaptured(Context::background(), sh(fmt::format("echo {}", i)), c);
      if (r && c.out == fmt::format("{}\n", i)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace tq::sys
