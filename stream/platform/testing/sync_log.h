// SyncLog: the files and directories the program syncs while a SyncLog
// lives, in order, each by the path its descriptor names then; it can also
// make the sync of one path fail, or hold it while a test looks at what the
// code does meanwhile. It works by defining fsync and fdatasync in the test
// program, which take the place of the C library's and call them: include
// this header in one test file of a program only. Only one may live at a
// time; thread-safe.
#pragma once

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tq::testing {

class SyncLog {
 public:
  // How long a held sync waits at most: code that wrongly waits for it then
  // fails its test instead of hanging it.
  static constexpr auto kHoldCap = std::chrono::seconds(10);

  SyncLog() { reset(true); }
  ~SyncLog() {
    releaseHold();
    reset(false);
  }
  SyncLog(const SyncLog&) = delete;
  SyncLog& operator=(const SyncLog&) = delete;

  std::vector<std::string> paths() const {
    std::lock_guard lock(state().mu);
    return state().paths;
  }
  void clear() {
    std::lock_guard lock(state().mu);
    state().paths.clear();
  }
  // Whether the temporary file of `file` (its name + ".tmp") was synced, and
  // then the directory that holds it: after a crash the rename finds the
  // new content on disk, and the rename itself is on disk too.
  bool syncedWithFolder(const std::string& file) const {
    const std::filesystem::path target = canonical(file);
    const auto synced = paths();
    auto tmp = std::find(synced.begin(), synced.end(), target.string() + ".tmp");
    return tmp != synced.end() && std::find(tmp, synced.end(), target.parent_path().string()) != synced.end();
  }
  // Syncs of `path` fail with `err` from now on.
  void failSyncOf(const std::string& path, int err) {
    std::lock_guard lock(state().mu);
    state().failures[canonical(path).string()] = err;
  }
  // The next sync of `path` waits until releaseHold() (or kHoldCap).
  void holdSyncOf(const std::string& path) {
    std::lock_guard lock(state().mu);
    state().hold = canonical(path).string();
  }
  // Waits (at most kHoldCap) until a sync is held; whether one is.
  bool waitUntilHeld() {
    std::unique_lock lock(state().mu);
    return state().cv.wait_for(lock, kHoldCap, [] { return state().holding; });
  }
  // Whether a sync is being held now.
  bool holding() const {
    std::lock_guard lock(state().mu);
    return state().holding;
  }
  void releaseHold() {
    {
      std::lock_guard lock(state().mu);
      state().hold.clear();
    }
    state().cv.notify_all();
  }

  // What the replacing fsync and fdatasync do first: records the path of
  // fd while a SyncLog lives, and holds or refuses its sync when asked.
  // False (with errno set) when the sync is to fail.
  static bool note(int fd) {
    std::unique_lock lock(state().mu);
    if (!state().live) return true;
    const std::string path = pathOf(fd);
    state().paths.push_back(path);
    if (!path.empty() && path == state().hold) {
      state().holding = true;
      state().cv.notify_all();
      state().cv.wait_for(lock, kHoldCap, [&] { return state().hold != path; });
      state().holding = false;
      state().hold.clear();
    }
    if (auto it = state().failures.find(path); it != state().failures.end()) {
      errno = it->second;
      return false;
    }
    return true;
  }

 private:
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool live = false;
    std::vector<std::string> paths;
    std::map<std::string, int> failures;
    std::string hold;
    bool holding = false;
  };
  static shared& state() {
    static shared s;
    return s;
  }
  static void reset(bool live) {
    std::lock_guard lock(state().mu);
    state().live = live;
    state().paths.clear();
    state().failures.clear();
    state().hold.clear();
  }
  // The absolute path with symbolic links resolved, as /proc names it.
  static std::filesystem::path canonical(const std::string& path) {
    std::error_code ec;
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  }
  static std::string pathOf(int fd) {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }
};

}  // namespace tq::testing

extern "C" int fsync(int fd) {
  if (!tq::testing::SyncLog::note(fd)) return -1;
  using fn = int (*)(int);
  static const fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  if (!tq::testing::SyncLog::note(fd)) return -1;
  using fn = int (*)(int);
  static const fn real = reinterpret_cast<fn>(::dlsym(RTLD_NEXT, "fdatasync"));
  return real(fd);
}
