#include "search/mediaservers/media_send.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/http/service_status.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/url.h"

namespace tq::search {

const ErrorKind kMediaHTTPError{"media server status"};
const ErrorKind kMediaTransportError{"media server transport"};

namespace {

std::string requestPath(const std::string& address) {
  auto u = url::parse(address);
  if (!u) return "";
  return u->path;
}

std::string base36(uint64_t n) {
  static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  std::string out;
  while (n > 0) {
    out.insert(out.begin(), digits[n % 36]);
    n /= 36;
  }
  return out;
}

}  // namespace

Error mediaItemGone() { return Error(errMediaItemGone, errMediaItemGone.name); }

Error mediaItemGoneWrap(std::string_view detail) {
  return Error(fmt::format("{}: {}", errMediaItemGone.name, detail), mediaItemGone());
}

std::string mediaHTTPError::text() const { return http::ServiceStatus{Status, Method, URL, Body}.text(); }

Error mediaHTTPError::error() const { return http::serviceStatusError(kMediaHTTPError, {Status, Method, URL, Body}); }

std::optional<mediaHTTPError> asMediaHTTPError(const Error& err) {
  auto s = http::findServiceStatus(err, kMediaHTTPError);
  if (!s) return std::nullopt;
  return mediaHTTPError{s->status, std::move(s->method), std::move(s->target), std::move(s->body)};
}

int mediaHTTPStatus(const Error& err) {
  auto e = asMediaHTTPError(err);
  return e ? e->Status : 0;
}

Error mediaTransportError(const Error& cause) { return Error(kMediaTransportError, cause.text(), cause); }

std::string mediaSnippet(std::string_view body) {
  return std::string(text::trimSpace(body.substr(0, std::min<size_t>(body.size(), 512))));
}

Result<std::string> mediaSendRaw(http::HttpClient& hc, const ContextPtr& ctx, const http::ClientRequest& req,
                                 size_t limit) {
  auto resp = hc.send(ctx, req, limit + 1);
  if (!resp) return fail(mediaTransportError(resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return fail(mediaHTTPError{resp->status, req.method, requestPath(req.url), mediaSnippet(resp->body)}.error());
  }
  if (resp->body.size() > limit) return failf("{} {}: reply past {} bytes", req.method, requestPath(req.url), limit);
  return std::move(resp->body);
}

void mediaLogCut(std::string_view server, std::string_view path, const json::ListTally& tally) {
  if (tally.cut == 0) return;
  logf("{}: {} listed more than {} entries; {} were left out", server, path, kMediaListCap, tally.cut);
}

std::string jellyfinMime(std::string_view container) {
  std::string c = text::asciiLower(text::trimSpace(container));
  if (auto comma = c.find(','); comma != std::string::npos) c.resize(comma);
  if (c == "ts" || c == "m2ts" || c == "mpegts") return "video/mp2t";
  if (c == "mp4" || c == "m4v") return "video/mp4";
  if (c == "mkv") return "video/x-matroska";
  if (c == "webm") return "video/webm";
  if (c == "mov") return "video/quicktime";
  if (c == "avi") return "video/x-msvideo";
  if (c == "m3u8") return "application/x-mpegURL";
  if (c.empty()) return "";
  return "video/" + c;
}

std::string mediaRandomSession(RandomSource& random) {
  if (auto bytes = random.bytes(8); bytes && bytes->size() == 8) {
    std::string out = "veskit-";
    for (unsigned char b : *bytes) out += fmt::format("{:02x}", b);
    return out;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return "veskit-" + base36(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
}

std::string mediaRandomSession() { return mediaRandomSession(systemRandom()); }

bool mediaSameHost(std::string_view base, std::string_view address) {
  auto b = url::parse(base);
  auto a = url::parse(address);
  if (!b || !a || !a->isAbs() || a->host.empty() || a->opaque.size() > 0) return false;
  return a->scheme == b->scheme && text::asciiLower(a->hostname()) == text::asciiLower(b->hostname()) &&
         a->port() == b->port();
}

}  // namespace tq::search
