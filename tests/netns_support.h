// Tests that need public-looking addresses run inside network and mount
// namespaces of their own: the outside test runs this binary again there, with
// a marker in the environment, and the inside tests set up `lo` and a hosts file.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "platform/testing/temp_dir.h"

namespace tq::e2e {

// The exit status of a shell command, or -1 when it did not exit.
inline int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct insideRun {
  int rc = -1;
  std::string output;
};

// This binary again, in new network and mount namespaces, with `marker`=1 set
// and `args` (shell words, quoted as the shell needs) as its arguments; its
// standard output and error together are the run's output.
inline insideRun runSelfInsideNamespaces(const char* marker, const std::string& args) {
  char self[4096] = {0};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return {-1, "cannot find this binary"};
  tq::testing::TempDir dir;
  const std::string out = dir.path() + "/inside.txt";
  insideRun run;
  run.rc = sh(fmt::format("{}=1 unshare -n -m -- {} {} >{} 2>&1", marker, self, args, out));
  run.output = tq::testing::readText(out);
  return run;
}

// This test binary again, in new network and mount namespaces, with
// `marker`=1 set and only the tests of `filter`.
inline insideRun runInsideNamespaces(const char* marker, const std::string& filter) {
  return runSelfInsideNamespaces(marker, "--gtest_filter='" + filter + "'");
}

// Inside the namespaces: `lo` up with loopback and the public-looking
// 192.88.99.1 and 192.88.99.2, and a hosts file of localhost plus `hosts`
// (lines of "address names") mounted over /etc/hosts.
inline bool publicLoopback(const tq::testing::TempDir& dir, const std::string& hosts) {
  if (sh("ip link set lo up && ip addr add 192.88.99.1/32 dev lo && ip addr add 192.88.99.2/32 dev lo") != 0) {
    return false;
  }
  const std::string file = dir.write("hosts", "127.0.0.1 localhost\n" + hosts);
  return sh("mount --bind " + file + " /etc/hosts") == 0;
}

}  // namespace tq::e2e
