// What the benches that weigh a server against nginx share: servers and
// load on CPUs of their own (the last two CPUs for the servers, the two
// before them for the load, or BENCH_SERVER_CPUS and BENCH_CLIENT_CPUS),
// children started pinned, the CPU a server and its children used (from
// /proc), nginx's configuration around one server block, and the median of
// rounds. Stateless; each call from any thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tq::bench {

// "6,7" → a CPU set; empty when the text names none.
inline cpu_set_t cpuSet(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) CPU_SET(std::atoi(item.c_str()), &set);
  }
  return set;
}

// Pins `pid` (0: the calling thread) to `cpus`; nothing when it is empty.
// What the thread starts later inherits the set.
inline void pin(pid_t pid, const std::string& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set = cpuSet(cpus);
  ::sched_setaffinity(pid, sizeof set, &set);
}

inline std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// The CPUs of the servers and of the load; both empty (nothing pinned) on a
// machine of fewer than four.
struct BenchCpus {
  std::string servers, load;
  static BenchCpus chosen() {
    const int cpus = static_cast<int>(std::thread::hardware_concurrency());
    if (cpus < 4) return {};
    return {envOr("BENCH_SERVER_CPUS", fmt::format("{},{}", cpus - 2, cpus - 1)),
            envOr("BENCH_CLIENT_CPUS", fmt::format("{},{}", cpus - 4, cpus - 3))};
  }
  std::string describe() const {
    return servers.empty() ? "(not pinned)" : fmt::format("servers on CPUs {}, load on {}", servers, load);
  }
};

// Runs argv in a child of its own, pinned, its output dropped.
inline pid_t spawnPinned(const std::vector<std::string>& argv, const std::string& cpus) {
  pid_t pid = ::fork();
  if (pid == 0) {
    pin(0, cpus);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// CPU seconds (user and system) a process and its children still alive
// have used: nginx does its work in worker processes.
inline double cpuSeconds(pid_t pid) {
  auto one = [](const std::string& statPath) {
    std::ifstream f(statPath);
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = stat.rfind(')');  // the name may hold blanks
    if (p == std::string::npos) return 0.0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(stat.c_str() + p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) {
      return 0.0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  };
  double total = one(fmt::format("/proc/{}/stat", pid));
  std::ifstream kids(fmt::format("/proc/{}/task/{}/children", pid, pid));
  for (pid_t kid; kids >> kid;) total += one(fmt::format("/proc/{}/stat", kid));
  return total;
}

// nginx in the foreground with two workers, its files in `dir` (its pid
// and error log named after `name`), serving `server`, one or more server
// blocks; `types` is its types block's content.
inline std::string nginxConf(const std::string& dir, const std::string& name, const std::string& server,
                             const std::string& types = "video/mp4 mp4;") {
  return fmt::format(
      "daemon off; master_process on; worker_processes 2; pid {0}/{1}.pid; error_log {0}/{1}-error.log;\n"
      "events {{ worker_connections 256; }}\n"
      "http {{ access_log off; sendfile on; types {{ {3} }}\n"
      "  client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;"
      " uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  {2} }}\n",
      dir, name, server, types);
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace tq::bench
