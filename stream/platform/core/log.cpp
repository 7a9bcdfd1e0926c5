/*
 * Stamps each message with the local time, ends it with a line feed and passes it on under one
 * mutex, to the sink if one is set and otherwise to standard error.
 */
#include "platform/core/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace tq {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
LogSink gSink = nullptr;
void* gSinkArg = nullptr;

std::string prefixNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);  // honours TZ and /etc/localtime
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = prefixNow();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  // The sink runs with the mutex held, so a sink that logs would deadlock.
  if (gSink != nullptr) {
    gSink(line, gSinkArg);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A short write continues from where it stopped.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatalLine(std::string_view message) {
  logLine(message);
  // _Exit skips static destructors and atexit handlers, so threads still running do not lose their
  // globals.
  std::_Exit(1);
}

void setLogSink(LogSink sink, void* arg) {
  std::lock_guard<std::mutex> lock(logMutex());
  gSink = sink;
  gSinkArg = arg;
}

}  // namespace tq
