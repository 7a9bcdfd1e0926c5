// Running outside programs (yt-dlp, ffmpeg): an argument list executed
// without a shell, an environment that replaces ours entirely, standard input
// closed, standard output and error read through pipes. The program runs in a
// process group of its own; when the context ends, or the program's own
// output consumer gives up, the whole group is killed, so helpers that the
// program started do not outlive it either. The child is always reaped before
// run() returns: no zombie, no leftover process.
//
// run() blocks its calling thread; any number of runs may go on at once from
// different threads.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace tq::sys {

// The program could not be started (not found, not executable); the cause's
// text is the reason, as "exec: \"yt-dlp\": executable file not found in $PATH".
extern const ErrorKind kStartFailed;
// The program ran and failed: "exit status N" or "signal: killed".
extern const ErrorKind kExitFailed;
// The output consumer returned false; the program was killed.
extern const ErrorKind kOutputStopped;

struct Command {
  // A name without "/" is looked up on this process's PATH (lookPath).
  std::string program{};
  std::vector<std::string> args{};  // argv[1..]
  // The child's whole environment, "KEY=value" entries; nothing is inherited.
  std::vector<std::string> env{};
  // Called with each piece of output as it arrives, on run()'s thread. Return
  // false to stop: the program is then killed. Null: the output is dropped.
  std::function<bool(std::string_view)> onStdout{};
  std::function<bool(std::string_view)> onStderr{};
  // Called once on run()'s thread when the program has started, before any
  // of its output is delivered (a caller may answer its own client then).
  std::function<void()> onStarted{};
  // After the context ends (and the group is killed), or after the program
  // exits, output still arriving from processes outside the group gets this
  // long before the pipes are closed.
  std::chrono::nanoseconds waitDelay{std::chrono::seconds(5)};
};

struct ExitInfo {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;     // the terminating signal, 0 when it exited
};

// Starts the program and waits for it. Success is exit status 0. Otherwise:
// kStartFailed when it never started; kExitFailed for a failing status (with
// the context's error as cause when the context ended the run); kOutputStopped
// when a consumer stopped it.
Result<ExitInfo> run(const ContextPtr& ctx, const Command& cmd);

// The program's output passed what its reader keeps; the program was killed.
extern const ErrorKind kOutputTooLarge;

// run() collecting both outputs whole, each at most `limit` bytes: an output
// that would pass it ends the run there (the program is killed) and fails it
// with kOutputTooLarge, so a capture is never taken for the whole output
// when it is only its head. Otherwise the error is run()'s. The outputs hold
// what came either way.
struct Captured {
  std::string out, err;
};
Result<ExitInfo> runCaptured(const ContextPtr& ctx, Command cmd, Captured& captured, size_t limit = 64 << 20);
// The part of the next piece `d` of an output that a reader holding `held`
// bytes keeps under its cap of `limit` bytes, for output of which the head
// is enough (an error text).
inline std::string_view withinCap(std::string_view d, size_t held, size_t limit) {
  return d.substr(0, limit - std::min(limit, held));
}

// The path of an executable named `name`, looked up in the directories of
// `pathList` (this process's PATH when empty) as execvp would; a name that
// holds "/" is checked as it stands. kStartFailed when there is none.
Result<std::string> lookPath(std::string_view name, std::string_view pathList = {});

}  // namespace tq::sys
