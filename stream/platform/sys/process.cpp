/*
 * Starts a child program, streams its output to callbacks and waits for its end, killing its whole
 * process group on cancellation or when a consumer refuses more output. The run function finds the
 * program with lookPath, spawns it with two pipes, and then polls the pipes, a process descriptor
 * and a wake-up descriptor in one loop. The context's end callback shares the Group with that
 * loop, so either may kill. The child is reaped after the loop, and its status, together with the
 * reasons noted on the way, decides the result. runCaptured puts size-limited string sinks on top.
 */
#include "platform/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace tq::sys {

const ErrorKind kStartFailed{"program did not start"};
const ErrorKind kExitFailed{"program failed"};
const ErrorKind kOutputStopped{"program output stopped"};
const ErrorKind kOutputTooLarge{"program output too large"};

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on scope exit, so early returns leak nothing. Copying is
// disabled because two owners would close the same number twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  // Directories may carry the execute bit too, hence the regular-file test.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string signalName(int sig) {
  if (sig == SIGKILL) return "killed";
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s(d);
  // Lowers the first letter so that the text reads on after "signal: ", as in "signal:
  // terminated".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The child's process group, killed from whichever thread sees the end first.
// `reaped` is set just before the child is reaped, so a kill never reaches a
// process group id that could already have been handed to someone else.
struct Group {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  void kill() {
    std::lock_guard<std::mutex> lock(mu);
    // A negative pid addresses the whole process group. The pid > 0 test matters because the
    // initial -1 would be negated to 1, a real process.
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }
  void markReaped() {
    std::lock_guard<std::mutex> lock(mu);
    reaped = true;
  }
};

}  // namespace

Result<std::string> lookPath(std::string_view nameIn, std::string_view pathList) {
  std::string name(nameIn);
  if (name.empty()) return fail(Error(kStartFailed, "exec: no command"));
  // A name with a slash is taken as a path as it stands and is not searched for.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    int err = errno;
    return fail(Error(kStartFailed, fmt::format("exec: \"{}\": {}", name,
                                                err != 0 ? std::strerror(err) : "not an executable file")));
  }
  std::string path(pathList);
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env != nullptr ? env : "";
  }
  size_t start = 0;
  // The comparison includes path.size() so that an empty last entry is visited too: for "/bin:"
  // the second round starts at 5, the length, and looks in ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return fail(Error(kStartFailed, fmt::format("exec: \"{}\": executable file not found in $PATH", name)));
}

Result<ExitInfo> run(const ContextPtr& ctxIn, const Command& cmd) {
  const ContextPtr ctx = ctxIn ? ctxIn : Context::background();
  auto path = lookPath(cmd.program);
  if (!path) return fail(path.error());
  // An already ended context is refused before anything is spawned.
  if (auto e = ctx->err()) return fail(Error(kStartFailed, fmt::format("exec: \"{}\": {}", cmd.program, e->text()), *e));

  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(Error(kStartFailed, fmt::format("pipe: {}", std::strerror(errno))));
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(Error(kStartFailed, fmt::format("pipe: {}", std::strerror(errno))));
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The copies must be made before the closefrom action below, which closes the pipe's original
  // descriptors in the child. Descriptors 1 and 2 made this way don't carry close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, outWrite.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, 2);
  // Nothing else of ours (client sockets, listeners) reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise be inherited across exec, so the child starts with
  // none blocked and default handling.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);  // a group of its own, killed as one
  // The attributes set above take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The child sees the name as the caller wrote it; the path that was found goes to posix_spawn
  // separately. The pointers borrow from cmd, which outlives the call.
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // This is the child's entire environment; nothing is added from the current process.
  for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(Error(kStartFailed, fmt::format("exec: \"{}\": {}", cmd.program, std::strerror(rc))));
  // As long as this process holds the write ends, reading the pipes would never reach end of file.
  outWrite.reset();
  errWrite.reset();

  auto group = std::make_shared<Group>();
  group->pid = pid;
  // Becomes readable when the child exits. If the call fails the descriptor is -1, and the loop
  // falls back to asking waitid.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int wakeFd = wake.fd;
  // The callback kills at once and then writes to the eventfd, so a sleeping poll returns and the
  // loop notices the cancellation. It holds the raw wakeFd, so onEnd has to be reset before wake
  // closes.
  Context::Callback onEnd = ctx->onDone([group, wakeFd] {
    group->kill();
    uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });
  if (cmd.onStarted) cmd.onStarted();

  bool exited = false, stopped = false, canceled = false;
  std::optional<SteadyTime> pipesUntil;  // after this, output is no longer waited for
  const auto delay = std::chrono::duration_cast<Clock::duration>(cmd.waitDelay);
  char buf[64 << 10];
  auto startDelay = [&] {
    // The first of cancellation, refused output or exit sets the deadline; later ones don't extend
    // it.
    if (!pipesUntil) pipesUntil = Clock::now() + delay;
  };

  // Exit and end of output are awaited separately, since output may still sit in the pipes after
  // the exit, and a program may close its output early.
  while (outRead.fd >= 0 || errRead.fd >= 0 || !exited) {
    if (!canceled && ctx->done()) {
      canceled = true;
      group->kill();
      startDelay();
    }
    if (pipesUntil && Clock::now() >= *pipesUntil) {
      // A process that left the group can hold a write end open past the kill; closing the read
      // ends stops the wait for it.
      outRead.reset();
      errRead.reset();
      if (exited) break;
    }
    pollfd fds[4];
    int n = 0;
    int iOut = -1, iErr = -1, iPid = -1;
    // The index is stored before n advances, so each i* names its own slot, or stays -1 when the
    // descriptor isn't polled in this round.
    if (outRead.fd >= 0) iOut = n, fds[n++] = {outRead.fd, POLLIN, 0};
    if (errRead.fd >= 0) iErr = n, fds[n++] = {errRead.fd, POLLIN, 0};
    if (!exited && pidfd.fd >= 0) iPid = n, fds[n++] = {pidfd.fd, POLLIN, 0};
    // The eventfd is not read back, so once written it stays readable; polling it after the
    // cancellation was noticed would make every poll return at once.
    if (wake.fd >= 0 && !canceled) fds[n++] = {wake.fd, POLLIN, 0};
    int timeout = 1000;  // without a pidfd the child is checked once a second
    if (pipesUntil) {
      // Rounding up avoids a busy loop: 0.4 ms left becomes a timeout of 1, not 0.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*pipesUntil - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) break;

    // Reads at most one buffer per round, so a busy stream can't keep the other from its turn.
    // After either sink has refused, data is still read but dropped.
    auto drain = [&](Fd& pipe, int index, const std::function<bool(std::string_view)>& sink) {
      if (index < 0 || (fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t got = ::read(pipe.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) return;
      // A hang-up may be signalled with data still in the pipe, so the pipe is closed only on a
      // read that returns nothing or fails.
      if (got <= 0) {
        pipe.reset();
        return;
      }
      if (!stopped && sink && !sink(std::string_view(buf, static_cast<size_t>(got)))) {
        stopped = true;
        group->kill();
        startDelay();
      }
    };
    if (ready > 0) {
      drain(outRead, iOut, cmd.onStdout);
      drain(errRead, iErr, cmd.onStderr);
    }
    if (!exited) {
      bool gone = iPid >= 0 && (fds[iPid].revents & POLLIN) != 0;
      if (pidfd.fd < 0) {
        siginfo_t info{};
        // WNOWAIT leaves the child waitable, so its pid stays reserved until waitpid below
        // collects the status. With WNOHANG and no exit yet, si_pid stays 0.
        gone = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
      }
      if (gone) {
        exited = true;
        // Helpers the program left behind in its group go with it.
        group->kill();
        startDelay();
      }
    }
  }
  outRead.reset();
  errRead.reset();
  // The context's own end callback may have killed the group before this loop
  // looked at the context again; the program then died of the deadline or the
  // cancellation all the same, and the error must say so.
  if (!canceled && ctx->done()) canceled = true;

  group->markReaped();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  onEnd.reset();

  ExitInfo info;
  if (WIFEXITED(status)) {
    info.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  // Checked before the exit status: a program whose output was refused is reported as stopped even
  // if it managed to exit with 0.
  if (stopped) return fail(Error(kOutputStopped, "output consumer stopped; program killed"));
  // Exit code 0 counts as success even when the context ended meanwhile.
  if (info.exitCode == 0) return info;
  std::string text = info.signal != 0 ? "signal: " + signalName(info.signal) : fmt::format("exit status {}", info.exitCode);
  if (canceled) {
    Error cause = ctx->err().value_or(Error(kCanceled, "context canceled"));
    return fail(Error(kExitFailed, text, cause));
  }
  return fail(Error(kExitFailed, text));
}

// Takes cmd by value because its two output callbacks are replaced here. Text gathered before a
// failure remains in captured.
Result<ExitInfo> runCaptured(const ContextPtr& ctx, Command cmd, Captured& captured, size_t limit) {
  bool tooLarge = false;
  auto into = [&tooLarge, limit](std::string& held) {
    return [&tooLarge, &held, limit](std::string_view d) {
      // The limit applies to each stream by itself, and the subtraction can't wrap. With a limit
      // of 10 and 7 bytes held, 3 more fit exactly, while a chunk of 4 is refused whole.
      if (d.size() > limit - std::min(limit, held.size())) {
        tooLarge = true;
        return false;
      }
      held.append(d);
      return true;
    };
  };
  cmd.onStdout = into(captured.out);
  cmd.onStderr = into(captured.err);
  auto res = run(ctx, cmd);
  // Comes before res is returned because run knows just that a sink refused, not that the size was
  // the reason.
  if (tooLarge) return fail(Error(kOutputTooLarge, fmt::format("output larger than {} bytes; program killed", limit)));
  return res;
}

}  // namespace tq::sys
