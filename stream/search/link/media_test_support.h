// Test helpers of the media route and the ffmpeg path: an origin on
// 127.0.0.1 that serves files with byte ranges, fixed answers, and answers
// held back until the test releases them. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/testing/fake_server.h"

namespace tq::search::testing {

// A client that talks to loopback servers straight, whatever the environment.
inline http::ClientOptions directOptions() {
  http::ClientOptions o;
  o.proxy = http::ProxyMode::None;
  return o;
}

inline http::ClientRequest request(std::string method, std::string url) {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

class mediaOrigin {
 public:
  // "http://127.0.0.1:PORT"
  std::string base() const { return server.url(); }

  // The file at path, with Accept-Ranges, an ETag and single byte ranges.
  void serve(const std::string& path, std::string body, std::string type) {
    server.handle(path, [this, body = std::move(body), type = std::move(type)](http::ResponseWriter& w,
                                                                               http::Request& r) {
      std::string range = r.header.get("Range");
      {
        std::lock_guard<std::mutex> lock(mu_);
        lastRange_ = range;
      }
      if (!type.empty()) w.header().set("Content-Type", type);
      w.header().set("Accept-Ranges", "bytes");
      w.header().set("ETag", "\"fixture\"");
      size_t from = 0, to = body.size() - 1;
      if (range.starts_with("bytes=")) {
        std::string bounds = range.substr(6);
        size_t dash = bounds.find('-');
        from = std::stoul(bounds.substr(0, dash));
        if (dash + 1 < bounds.size()) to = std::min(to, static_cast<size_t>(std::stoul(bounds.substr(dash + 1))));
        if (from >= body.size()) {
          w.header().set("Content-Range", "bytes */" + std::to_string(body.size()));
          w.writeHeader(416);
          return;
        }
        w.header().set("Content-Range",
                       "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(body.size()));
        w.header().set("Content-Length", std::to_string(to - from + 1));
        w.writeHeader(206);
      } else {
        w.header().set("Content-Length", std::to_string(body.size()));
      }
      (void)w.write(std::string_view(body).substr(from, to - from + 1));
    });
  }

  void fixed(const std::string& path, int status, std::string body, std::string type) {
    server.reply(path, status, std::move(body), std::move(type));
  }

  // Requests of path wait until release(), then get "x".
  void hold(const std::string& path) {
    server.handle(path, [this](http::ResponseWriter& w, http::Request&) {
      std::unique_lock<std::mutex> lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
      lock.unlock();
      w.header().set("Content-Type", "video/mp4");
      (void)w.write("x");
    });
  }
  bool waitHeld(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  std::string lastRange() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastRange_;
  }

  tq::testing::FakeServer server;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  std::string lastRange_;
};

}  // namespace tq::search::testing
