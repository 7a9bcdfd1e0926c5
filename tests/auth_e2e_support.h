// Helpers of the sign-in end-to-end tests: a child process with piped
// standard input and output, a free loopback port, a small cookie jar, and the
// rule for a missing peer (fail in CI, skip elsewhere). Test code only; each
// object belongs to one test thread.
#pragma once

#include <gtest/gtest.h>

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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/testing/temp_dir.h"

namespace tq::e2e {

// A peer program the test needs is missing: a failure in CI, a skip elsewhere.
#define TQ_REQUIRE_PEER(present, what)                                                  \
  do {                                                                                \
    if (!(present)) {                                                                 \
      if (::tq::e2e::inCI()) FAIL() << (what) << " is missing (scripts/test-peers installs it)"; \
      GTEST_SKIP() << (what) << " is missing; run scripts/test-peers";                \
    }                                                                                 \
  } while (0)

inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string_view(ci) != "false" && std::string_view(ci) != "0";
}

// The full path of a program on PATH, or "".
inline std::string findProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  // nginx lives in sbin, which a test's PATH may lack.
  std::string all = std::string(rest) + ":/usr/sbin:/sbin";
  std::stringstream ss(all);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + std::string(name);
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

using tq::testing::TempDir;

// A loopback port that was free a moment ago (for programs that must be told
// their port in advance, such as nginx).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// True once something accepts connections on 127.0.0.1:port (waits at most
// `limit`, polling).
inline bool waitForPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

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
  // ("KEY=value" entries, which win). False when it could not be started.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath) {
    logPath_ = logPath;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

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
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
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

// Cookies per host:port, as a browser would keep them for these tests: a
// Set-Cookie line stores or (with Max-Age=0, or an empty value) removes one.
// Paths are not looked at: every cookie of a host goes with every request.
class CookieJar {
 public:
  void take(const std::string& hostPort, const std::vector<std::string>& setCookieLines) {
    for (const auto& line : setCookieLines) {
      std::string_view rest(line);
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name(pair.substr(0, eq));
      std::string value(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      std::string attrs = semi == std::string_view::npos ? "" : std::string(rest.substr(semi));
      for (char& c : attrs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool expired = attrs.find("max-age=0") != std::string::npos ||
                           attrs.find("max-age=-") != std::string::npos ||
                           attrs.find("expires=thu, 01 jan 1970") != std::string::npos;
      if (expired || value.empty()) {
        cookies_[hostPort].erase(name);
      } else {
        cookies_[hostPort][name] = value;
      }
    }
  }

  // The Cookie header for a host, or "".
  std::string header(const std::string& hostPort) const {
    auto it = cookies_.find(hostPort);
    if (it == cookies_.end()) return {};
    std::string out;
    for (const auto& [k, v] : it->second) {
      if (!out.empty()) out += "; ";
      out += k + "=" + v;
    }
    return out;
  }

  std::optional<std::string> get(const std::string& hostPort, const std::string& name) const {
    auto it = cookies_.find(hostPort);
    if (it == cookies_.end()) return std::nullopt;
    auto c = it->second.find(name);
    if (c == it->second.end()) return std::nullopt;
    return c->second;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> cookies_;
};

// "127.0.0.1:8080" of "http://127.0.0.1:8080/path?q".
inline std::string hostPortOf(std::string_view address) {
  auto start = address.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = address.find_first_of("/?#", start);
  return std::string(address.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The value of a query member of an address (not unescaped), or "".
inline std::string queryMember(std::string_view address, std::string_view name) {
  auto q = address.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = address.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

// A session token signed with `secret` the way tq-search signs one, valid
// for an hour, naming `user` (also its e-mail's local part) and subject `sub`.
inline std::string sessionToken(std::string_view secret, const std::string& user, const std::string& sub) {
  const std::string json = "{\"u\":\"" + user + "\",\"e\":\"" + user + "@example.test\",\"x\":" +
                           std::to_string(std::time(nullptr) + 3600) + ",\"s\":\"" + sub + "\",\"ev\":true}";
  const std::string payload = base64UrlEncode(json);
  return payload + "." + hexEncode(hmacSha256(secret, payload));
}

// Starts tq-search on a free loopback port with every outside service out of
// reach and empty catalogues in `dir`; `env` entries win. Answers the
// address it listens on, or "" when it did not come up.
inline std::string startSearch(Child& child, const TempDir& dir, const std::vector<std::string>& env = {}) {
  const int port = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string> vars = {"PROWLARR_API_KEY=", "TMDB_API_KEY=", "IGDB_CLIENT_ID=", "IGDB_CLIENT_SECRET=",
                                   "SSO_CLIENT_ID=", "SSO_CLIENT_SECRET=", "TQ_ARCHIVE_BASE=http://127.0.0.1:9/",
                                   "VIMM_PATH=" + dir.path() + "/vimm.json",
                                   "THEROMDEPOT_CATALOG=" + dir.path() + "/depot.json", "VESKIT_BIOS_DIR=",
                                   "ROMM_URL=", "ROMARR_URL=", "RADARR_URL=", "RADARR_INSTANCES=", "SONARR_URL=",
                                   "SONARR_INSTANCES=", "LIDARR_URL=", "LIDARR_INSTANCES=", "JELLYFIN_URL=",
                                   "PLEX_URL=", "ADDON_STATE_PATH=", "VESKIT_ADDON_ALLOW_LOOPBACK=",
                                   "VESKIT_ADDON_PRIVATE="};
  vars.insert(vars.end(), env.begin(), env.end());
  if (!child.start({TQ_SEARCH_BIN, "-addr", addr, "-prowlarr", "http://127.0.0.1:9/"}, vars, dir.path() + "/log.txt")) {
    return "";
  }
  return waitForPort(port, std::chrono::seconds(20)) ? addr : "";
}

}  // namespace tq::e2e
