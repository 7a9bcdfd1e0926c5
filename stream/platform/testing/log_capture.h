// LogCapture: collects the process logger's lines while it lives, for tests
// that check what was logged. Thread-safe: lines may come from any thread.
// Only one may live at a time, since the logger has one sink.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/log.h"

namespace tq::testing {

class LogCapture {
 public:
  LogCapture() { setLogSink(&LogCapture::sink, this); }
  ~LogCapture() { setLogSink(nullptr, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // How many lines contain `part`.
  size_t count(std::string_view part) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  // Waits (at most `limit`) for a line containing `part`.
  bool waitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  static void sink(std::string_view line, void* arg) {
    auto* self = static_cast<LogCapture*>(arg);
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->lines_.emplace_back(line);
    }
    self->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace tq::testing
