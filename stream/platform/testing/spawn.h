// Starting a program as a child process for a test: its environment given
// whole, standard output dropped and standard error written to a log file.
// The caller owns the child (signals it, reaps it). Test code only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tq::testing {

// Spawn attributes that start a child with SIGHUP at its default action. A
// program started with SIGHUP ignored keeps ignoring it, and a suite run
// under nohup would pass that on: tests of the hang-up as a stop would see
// it ignored. A test that wants it ignored starts its child under nohup.
class DefaultHangUp {
 public:
  DefaultHangUp() {
    posix_spawnattr_init(&attr_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    posix_spawnattr_setsigdefault(&attr_, &set);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultHangUp() { posix_spawnattr_destroy(&attr_); }
  DefaultHangUp(const DefaultHangUp&) = delete;
  DefaultHangUp& operator=(const DefaultHangUp&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Starts argv[0] (a path) with exactly `env` ("KEY=value" entries); its
// pid, or -1 when it could not be started.
inline pid_t spawnLogged(std::vector<std::string> argv, std::vector<std::string> env, const std::string& logPath) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const DefaultHangUp attr;
  if (::posix_spawn(&pid, args[0], &fa, attr.get(), args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tq::testing
