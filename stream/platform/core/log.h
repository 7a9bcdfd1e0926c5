// The process-wide logger: one line per call to standard error, prefixed with
// the local date and time ("2006/01/02 15:04:05 "). Safe to call from any thread;
// each line is written with a single write(2), so lines never interleave.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace tq {

// Writes one line (a line feed is added unless the message ends with one).
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the line, then ends the process with exit status 1.
[[noreturn]] void fatalLine(std::string_view message);

template <class... Args>
[[noreturn]] void fatalf(fmt::format_string<Args...> f, Args&&... args) {
  fatalLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests can capture log lines instead of writing them to standard error.
// Passing nullptr restores standard error. The sink is called under the
// logger's lock.
using LogSink = void (*)(std::string_view line, void* arg);
void setLogSink(LogSink sink, void* arg);

}  // namespace tq
