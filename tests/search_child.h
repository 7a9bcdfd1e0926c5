// The real tq-search binary as a child process: a child with piped standard
// input and output, a server child started on a free loopback port that it
// is seen to listen on itself, and the server started with every outside
// service out of reach. Free of any test framework, so the bench programs
// start the binary the same way the end-to-end tests do. Each object belongs
// to one thread.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

#include "platform/testing/own_listener.h"
#include "platform/testing/spawn.h"
#include "platform/testing/temp_dir.h"

namespace tq::e2e {

using tq::testing::TempDir;

using tq::testing::freePort;

// A child process: standard input and output are pipes, standard error goes
// to a file (shown by log()). Destroying it ends the child (SIGTERM, then
// SIGKILL) and waits for it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv[0] (a path) with the current environment plus `env`
  // ("KEY=value" entries, which win), after ending the child started before,
  // if any. Each pair of `fds` also opens one of ours (first, which must be
  // above 4) as the child's descriptor `second`. False when it could not be
  // started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath,
             const std::vector<std::pair<int, int>>& fds = {}) {
    stop();
    buffer_.clear();
    logPath_ = logPath;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto& [ours, theirs] : fds) posix_spawn_file_actions_adddup2(&fa, ours, theirs);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    // Build machines may export the compiler's LIBRARY_PATH (a link search
    // path); tq-search reads that name as its library file, so a server under
    // test gets it only when the test names it.
    vars.erase("LIBRARY_PATH");
    for (const auto& kv : env) {
      auto eq = kv.find('=');
      vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    }
    std::vector<std::string> envText;
    for (const auto& [k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    const tq::testing::DefaultHangUp attr;
    const int rc = posix_spawn(&pid, args[0], &fa, attr.get(), args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    pid_ = pid;
    stdin_ = in[1];
    stdout_ = out[0];
    return true;
  }

  // The next line of standard output (without the line feed), or nothing
  // when the child closed it or `limit` passed.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  bool writeLine(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // The child's process id, or -1 when none runs.
  pid_t pid() const { return pid_; }

  // What the child wrote to standard error so far.
  std::string log() const {
    std::ifstream f(logPath_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Waits, polling, until what the child wrote to standard error holds
  // `part`; false when `limit` passes first.
  bool waitForLog(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(part) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Sends the child a signal and returns at once.
  bool signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }

  // Waits up to `limit` for the child to end: its wait status, or nothing
  // while it still runs.
  std::optional<int> waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::string logPath_;
};

// Starts a server child that must be told its port (`argvFor(port)` is its
// command line) on a free loopback port, and waits until that child itself
// listens there; when another process took the port first, starts it again
// on another. Answers the port, or 0 when the child did not come up (its log
// says why).
inline int startOnFreePort(Child& child, const std::function<std::vector<std::string>(int port)>& argvFor,
                           const std::vector<std::string>& env, const std::string& logPath) {
  return tq::testing::startListening({
      .start =
          [&](uint16_t port) {
            const std::vector<std::string> argv = argvFor(port);
            return !argv.empty() && child.start(argv, env, logPath) ? child.pid() : -1;
          },
      .log = [&] { return child.log(); },
  });
}

// Whether the last line of `log` is a whole line of the programs' logger
// ("2006/01/02 15:04:05 message").
inline bool endsWithALogLine(const std::string& log) {
  if (log.empty() || log.back() != '\n') return false;
  const size_t start = log.size() < 2 ? std::string::npos : log.rfind('\n', log.size() - 2);
  const std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
  return line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
         line[16] == ':' && line[19] == ' ';
}

// Whether the undefined-behaviour checker of the test build ended the child
// (its log holds a report). It tests a type it has not met before by writing
// to a pipe of its own, and with no descriptor left for that pipe reports a
// mismatch that is not there and ends the process, before the program can
// end itself.
inline bool endedBySanitizer(const std::string& log) { return log.find(": runtime error: ") != std::string::npos; }

// Starts a server child (`argvFor(port)` is its command line) under a
// descriptor limit of `limit`, through the prlimit program at `prlimit`, and
// tells how it came out: "listening", "exit status N", "signal N" or
// "sanitizer" (see endedBySanitizer); "" when it could not be started or did
// neither within a minute.
inline std::string startUnderDescriptorLimit(Child& child, const std::string& prlimit, int limit,
                                             const std::function<std::vector<std::string>(int port)>& argvFor,
                                             const std::vector<std::string>& env, const std::string& logPath) {
  const uint16_t port = freePort();
  std::vector<std::string> argv = {prlimit, "--nofile=" + std::to_string(limit), "--"};
  for (std::string& a : argvFor(port)) argv.push_back(std::move(a));
  if (!child.start(argv, env, logPath)) return "";
  switch (tq::testing::waitUntilListening(child.pid(), port, std::chrono::seconds(60))) {
    case tq::testing::ListenWait::listening:
      return "listening";
    case tq::testing::ListenWait::timedOut:
      return "";
    case tq::testing::ListenWait::exited:
      break;
  }
  const std::optional<int> status = child.waitExit(std::chrono::seconds(10));
  if (!status) return "";
  if (WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  if (endedBySanitizer(child.log())) return "sanitizer";
  return "exit status " + std::to_string(WEXITSTATUS(*status));
}

// Starts the tq-search program `binary` on a free loopback port with every
// outside service out of reach and empty catalogues in `dir`; `env` entries
// win, and `args` follow the default arguments (a flag named again wins).
// `launcher` goes before the program (a command that ends by running it).
// Answers the address it listens on, or "" when it did not come up.
inline std::string startSearchProgram(const std::string& binary, Child& child, const TempDir& dir,
                                      const std::vector<std::string>& env = {},
                                      const std::vector<std::string>& args = {},
                                      const std::vector<std::string>& launcher = {}) {
  std::vector<std::string> vars = {"PROWLARR_API_KEY=", "TMDB_API_KEY=", "IGDB_CLIENT_ID=", "IGDB_CLIENT_SECRET=",
                                   "SSO_CLIENT_ID=", "SSO_CLIENT_SECRET=", "TQ_ARCHIVE_BASE=http://127.0.0.1:9/",
                                   "VIMM_PATH=" + dir.path() + "/vimm.json",
                                   "THEROMDEPOT_CATALOG=" + dir.path() + "/depot.json", "VESKIT_BIOS_DIR=",
                                   "ROMM_URL=", "ROMARR_URL=", "RADARR_URL=", "RADARR_INSTANCES=", "SONARR_URL=",
                                   "SONARR_INSTANCES=", "LIDARR_URL=", "LIDARR_INSTANCES=", "JELLYFIN_URL=",
                                   "PLEX_URL=", "ADDON_STATE_PATH=", "VESKIT_ADDON_ALLOW_LOOPBACK=",
                                   "VESKIT_ADDON_PRIVATE="};
  vars.insert(vars.end(), env.begin(), env.end());
  const int port = startOnFreePort(
      child,
      [&](int p) {
        std::vector<std::string> argv = launcher;
        for (std::string a : {binary, std::string("-addr"), "127.0.0.1:" + std::to_string(p), std::string("-prowlarr"),
                              std::string("http://127.0.0.1:9/")}) {
          argv.push_back(std::move(a));
        }
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      },
      vars, dir.path() + "/log.txt");
  return port != 0 ? "127.0.0.1:" + std::to_string(port) : "";
}

// startSearchProgram with the tq-search of this build.
inline std::string startSearch(Child& child, const TempDir& dir, const std::vector<std::string>& env = {},
                               const std::vector<std::string>& args = {},
                               const std::vector<std::string>& launcher = {}) {
  return startSearchProgram(TQ_SEARCH_BIN, child, dir, env, args, launcher);
}

}  // namespace tq::e2e
