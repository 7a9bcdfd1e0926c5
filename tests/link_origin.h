// The fake file host of the link end-to-end tests, on a public-looking
// address inside the test's own network namespace: the files of one folder,
// typed by their extension, with byte ranges as a player meets them, and a
// hook that answers chosen paths first (redirects, pages, held-back answers).
#pragma once

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"

namespace tq::e2e {

// ffmpeg's inputs for a clip the tests make on the spot: a test picture and
// a tone, with only errors on the log.
inline constexpr std::string_view kClipInputs =
    "-loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100";

// True when the hook answered the request itself.
using originHook = std::function<bool(http::ResponseWriter&, http::Request&)>;

inline std::string originType(const std::string& path) {
  if (path.ends_with(".mp4")) return "video/mp4";
  if (path.ends_with(".m3u8")) return "application/vnd.apple.mpegurl";
  if (path.ends_with(".mpd")) return "application/dash+xml";
  if (path.ends_with(".ts")) return "video/mp2t";
  if (path.ends_with(".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

struct Origin {
  std::string root;
  originHook hook;
  std::unique_ptr<http::Server> server;
  std::thread thread;
  Origin(std::string dir, std::string addr, originHook h = {}) : root(std::move(dir)), hook(std::move(h)) {
    http::ServerOptions o;
    o.addr = std::move(addr);
    o.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    server = std::make_unique<http::Server>(o);
  }
  ~Origin() {
    server->close();
    if (thread.joinable()) thread.join();
  }
  bool start() {
    if (!server->listen()) return false;
    thread = std::thread([this] { (void)server->serve(); });
    return true;
  }
  void serve(http::ResponseWriter& w, http::Request& r) {
    if (hook && hook(w, r)) return;
    const std::string& path = r.url.path;
    if (path.find("..") != std::string::npos) return http::plainError(w, "bad path", 400);
    std::ifstream f(root + path, std::ios::binary);
    if (!f) return http::plainError(w, "404 page not found", 404);
    std::string body((std::istreambuf_iterator<char>(f)), {});
    w.header().set("Content-Type", originType(path));
    w.header().set("Accept-Ranges", "bytes");
    long from = 0, to = -1;
    const std::string range = r.header.get("Range");
    if (std::sscanf(range.c_str(), "bytes=%ld-%ld", &from, &to) >= 1 && from < static_cast<long>(body.size())) {
      if (to < 0 || to >= static_cast<long>(body.size())) to = static_cast<long>(body.size()) - 1;
      w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", from, to, body.size()));
      w.header().set("Content-Length", std::to_string(to - from + 1));
      w.writeHeader(206);
      (void)w.write(std::string_view(body).substr(from, to - from + 1));
      return;
    }
    w.header().set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
  }
};

}  // namespace tq::e2e
