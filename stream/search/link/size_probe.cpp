// Asking hosts for the sizes yt-dlp did not give: bounded three ways (six at
// once, a number in all, one time budget), each answer stored under one
// mutex shared with the caller's list for the duration of the probing.
#include <algorithm>
#include <charconv>
#include <mutex>

#include "platform/core/task.h"
#include "search/link/egress/client.h"
#include "search/link/formats.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 6;
constexpr auto kProbeTimeout = 8s;
constexpr size_t kProbeBodyLimit = 512;

// Streaming formats and exact sizes are never probed.
bool wantsProbe(const linkFormat& f) { return !f.Streaming && !(f.BytesKnown && !f.BytesGuessed); }

std::optional<int64_t> positiveInt(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return std::nullopt;
  return n;
}

std::optional<int64_t> sizeOf(const http::ClientResponse& r) {
  if (std::string range = r.header.get("Content-Range"); !range.empty()) {
    size_t slash = range.rfind('/');
    if (slash != std::string::npos) {
      if (auto n = positiveInt(std::string_view(range).substr(slash + 1))) return n;
    }
  }
  if (r.status >= 200 && r.status <= 299 && r.status != 206) {
    if (auto n = positiveInt(r.header.get("Content-Length"))) return n;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> contentLength(const ContextPtr& ctx, http::HttpClient& client, const std::string& address,
                                     const std::map<std::string, std::string>& headers) {
  http::ClientRequest get;
  get.url = address;
  for (const auto& [name, value] : headers) get.header.set(name, value);
  get.header.set("Range", "bytes=0-0");
  if (auto r = client.send(ctx, get, kProbeBodyLimit)) {
    if (auto n = sizeOf(*r)) return n;
  }
  http::ClientRequest head;
  head.method = "HEAD";
  head.url = address;
  for (const auto& [name, value] : headers) head.header.set(name, value);
  if (auto r = client.send(ctx, head, kProbeBodyLimit)) return sizeOf(*r);
  return std::nullopt;
}

bool anySizeToProbe(const std::vector<linkFormat>& formats) {
  return std::any_of(formats.begin(), formats.end(), wantsProbe);
}

void probeSizes(const ContextPtr& ctx, std::vector<linkFormat>& formats, std::chrono::nanoseconds budget,
                int maxProbes, const std::string& proxyAddress, http::HttpClient* client) {
  ContextPtr deadline = Context::withTimeout(ctx, budget);
  HttpClientPtr own;
  if (client == nullptr) {
    own = guardedClientVia(kProbeTimeout, proxyAddress);
    client = own.get();
  }
  // The positions to probe are chosen before any worker writes: nothing a
  // worker changes can alter the choice.
  std::vector<size_t> todo;
  for (size_t i = 0; i < formats.size() && static_cast<int>(todo.size()) < maxProbes; ++i) {
    if (wantsProbe(formats[i])) todo.push_back(i);
  }
  if (todo.empty()) return;

  std::mutex mu;  // guards `formats` and `next` while the workers run
  size_t next = 0;
  auto worker = [&] {
    for (;;) {
      std::string address;
      std::map<std::string, std::string> headers;
      size_t pos;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next >= todo.size() || deadline->done()) return;
        pos = todo[next++];
        address = formats[pos].rawURL;
        headers = formats[pos].headers;
      }
      auto size = contentLength(deadline, *client, address, headers);
      if (!size) continue;
      std::lock_guard<std::mutex> lock(mu);
      linkFormat& f = formats[pos];
      f.Bytes = *size;
      f.BytesKnown = true;
      f.BytesGuessed = false;
      f.SizeHuman = sizeLabel(f);
    }
  };
  // Joined helpers with this thread among them: a helper that cannot start
  // leaves its share to the others, and none outlives the list it writes.
  const size_t workers = std::min<size_t>(kWorkers, todo.size());
  forEachBounded("size probe", workers, workers, [&](size_t) { worker(); });
}

}  // namespace tq::search
