#include "bridge/page/proxy_routes.h"

#include <optional>

#include "bridge/fetch/guarded_client.h"
#include "bridge/limits/client_ip.h"
#include "bridge/page/extract.h"
#include "platform/http/relay_guard.h"
#include "platform/http/request.h"
#include "platform/json/writer.h"

namespace tq::bridge {

namespace {

constexpr size_t kPageLimit = 2 << 20;

void writeJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  json::JsonWriter j;
  j.beginObject();
  j.key("error");
  j.value(message);
  j.endObject();
  std::string body = j.take();
  body += '\n';
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  (void)w.write(body);
}

// The checks both routes make before fetching, in order; answers the refusal
// itself and gives nothing, or gives the address to fetch.
std::optional<url::Url> checkTarget(const ProxyDeps& d, http::ResponseWriter& w, http::Request& r,
                                    std::string_view spentText) {
  const std::string u = r.queryValue("u");
  if (u.empty()) {
    http::plainError(w, "missing u", 400);
    return std::nullopt;
  }
  auto target = url::parse(u);
  if (!target || (target->scheme != "http" && target->scheme != "https") || target->host.empty()) {
    http::plainError(w, "u must be an http(s) URL", 400);
    return std::nullopt;
  }
  if (!resolvesPublic(r.ctx, target->hostname(), d.resolve)) {
    http::plainError(w, "refusing non-public address", 403);
    return std::nullopt;
  }
  if (d.iptv.spent()) {
    http::plainError(w, spentText, 503);
    return std::nullopt;
  }
  return *target;
}

// One per request: its redirect test looks names up under that request's
// context, so a client that leaves ends the lookup too.
std::unique_ptr<http::HttpClient> fetchClient(const Resolver& resolve, const ContextPtr& ctx) {
  // No time-out of its own: the fetch lasts as long as the client waits.
  return guardedClient(resolve, std::chrono::nanoseconds(0),
                       [resolve, ctx](const url::Url& next, int via, http::ClientRequest&) {
                         return iptvCheckRedirect(ctx, resolve, next, via);
                       });
}

void handleIPTV(const ProxyDeps& d, http::ResponseWriter& w, http::Request& r) {
  // Any address's bytes come back under the site's origin, where the
  // sign-in cookie goes along with a top-level navigation.
  http::guardRelayedAnswer(w);
  if (r.method != "GET" && r.method != "HEAD") {
    w.header().set("Allow", "GET, HEAD");
    http::plainError(w, "method not allowed", 405);
    return;
  }
  SlotGuard slot(d.slots, clientIP(r));
  if (!slot.held()) {
    http::plainError(w, "too many concurrent relays", 429);
    return;
  }
  auto target = checkTarget(d, w, r, "iptv relay budget exhausted");
  if (!target) return;
  auto client = fetchClient(d.resolve, r.ctx);
  http::ClientRequest req;
  req.method = r.method;  // a HEAD stays a HEAD upstream and moves no body
  req.url = target->string();
  req.header.set("User-Agent", "Vesk.It/1.0");
  // The bytes relayed and charged are the ones that cross the wire: left to
  // itself, the client would ask for gzip and hand the body on inflated, so
  // a small compressed answer could spend the budget many times over. An
  // origin that encodes all the same is relayed as it sent, with its
  // Content-Encoding, for the player to decode as it would from the origin.
  req.header.set("Accept-Encoding", "identity");

  // A transfer lasts as long as its client takes bytes: one that stalls is
  // dropped, and its thread, fetch and slot come free.
  if (auto* streaming = dynamic_cast<http::StreamingControl*>(&w)) streaming->setWriteIdleTimeout(d.stall);
  auto* flusher = dynamic_cast<http::Flusher*>(&w);
  bool headSent = false;
  bool cut = false;  // the body ended before the origin's did
  auto res = client->stream(
      r.ctx, req,
      [&](const http::ClientResponse& head) {
        w.header().set("Access-Control-Allow-Origin", "*");
        w.header().set("Content-Type", http::relayedTypeOrOpaque(head.header.get("Content-Type")));
        for (const std::string& coding : head.header.values("Content-Encoding")) {
          w.header().add("Content-Encoding", coding);
        }
        w.writeHeader(head.status);
        headSent = true;
        return true;
      },
      [&](std::string_view chunk) {
        if (r.ctx->done() || !w.write(chunk) || (flusher != nullptr && !flusher->flush())) {
          cut = true;
          return false;
        }
        const auto n = static_cast<int64_t>(chunk.size());
        d.relay.charge(2 * n);
        d.iptv.charge(2 * n);
        if (d.iptv.spent()) {
          cut = true;
          return false;
        }
        return true;
      });
  if (!headSent) {
    if (!res && res.error().is(http::kInvalidRequest)) {
      http::plainError(w, "bad upstream request", 502);
    } else {
      http::plainError(w, "upstream unreachable", 502);
    }
    return;
  }
  // A transfer that ended early must not look complete to the browser: cut
  // the connection instead of closing the chunked body.
  if (cut || !res || res->truncated) http::abortResponse();
}

void handlePage(const ProxyDeps& d, http::ResponseWriter& w, http::Request& r) {
  SlotGuard slot(d.slots, clientIP(r));
  if (!slot.held()) {
    http::plainError(w, "too many concurrent relays", 429);
    return;
  }
  auto target = checkTarget(d, w, r, "relay budget exhausted");
  if (!target) return;
  auto client = fetchClient(d.resolve, r.ctx);
  http::ClientRequest req;
  req.url = target->string();
  req.header.set("User-Agent",
                 "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
                 "Safari/537.36");
  req.header.set("Accept", "text/html,application/xhtml+xml");
  std::string body;
  int status = 0;
  std::string statusLine;
  auto res = client->stream(
      r.ctx, req,
      [&](const http::ClientResponse& head) {
        status = head.status;
        statusLine = std::to_string(head.status) + " " + head.statusText;
        return head.status == 200;
      },
      [&](std::string_view chunk) {
        body.append(chunk.substr(0, kPageLimit - body.size()));
        return body.size() < kPageLimit;  // a longer page is cut there, without error
      });
  if (status == 0) {
    if (!res && res.error().is(http::kInvalidRequest)) {
      http::plainError(w, "bad upstream request", 502);
    } else {
      writeJSONError(w, 502, "could not reach that page");
    }
    return;
  }
  if (status != 200) {
    writeJSONError(w, 502,
                   "that page answered " + statusLine +
                       " \u2014 it may be behind a bot check, so open it in a tab and paste the magnet instead");
    return;
  }
  if (!res && body.size() < kPageLimit) {
    writeJSONError(w, 502, "could not read that page");
    return;
  }
  d.iptv.charge(static_cast<int64_t>(body.size()));
  PageResult page = extractLinks(body, target->string());
  page.source = target->string();
  if (page.links.empty()) {
    writeJSONError(w, 404, "no magnet or .torrent link found on that page");
    return;
  }
  json::JsonWriter j;
  writeJson(j, page);
  std::string out = j.take();
  out += '\n';
  w.header().set("Access-Control-Allow-Origin", "*");
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)w.write(out);
}

}  // namespace

http::RedirectDecision iptvCheckRedirect(const ContextPtr& ctx, const Resolver& resolve, const url::Url& next,
                                         int viaCount) {
  if (resolvesPublic(ctx, next.hostname(), resolve) && viaCount < 4) return {};
  return http::RedirectDecision{http::RedirectAction::UseLast, ""};
}

http::Handler iptvHandler(ProxyDeps deps) {
  return [d = std::move(deps)](http::ResponseWriter& w, http::Request& r) { handleIPTV(d, w, r); };
}

http::Handler pageHandler(ProxyDeps deps) {
  return [d = std::move(deps)](http::ResponseWriter& w, http::Request& r) { handlePage(d, w, r); };
}

}  // namespace tq::bridge
