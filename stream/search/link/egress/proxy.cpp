#include "search/link/egress/proxy.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>

#include "platform/core/log.h"
#include "platform/http/tcp.h"
#include "platform/sys/number.h"
#include "platform/url/hostport.h"
#include "search/link/egress/client.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadHeaderTimeout = 15s;
// The proxy has no write time-out (its answers stream), so a forwarded
// request's body gets a limit of its own: the search server's write
// deadline.
constexpr auto kBodyReadTimeout = 130s;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
// The request body of a forwarded request is sent whole; link traffic only
// ever posts small forms and JSON documents.
constexpr size_t kForwardBodyLimit = 4 << 20;

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Framing of the relayed answer is our server's own business.
bool framingHeader(std::string_view name) {
  return equalsFold(name, "Transfer-Encoding") || equalsFold(name, "Connection") || equalsFold(name, "Keep-Alive");
}

// Whether the server will send a Content-Length of this text as it stands
// (a plain decimal that fits), so that an answer cut short of it shows.
bool declaresLength(std::string_view value) {
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return parseInt(value).has_value();
}

}  // namespace

egressProxy::egressProxy(std::string addr, const AddressPolicy& policy, egressLimits limits)
    : addr_(std::move(addr)), policy_(policy), limits_(limits) {}

void egressProxy::count(bool ok) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ok) {
    ++allowed_;
  } else {
    ++refused_;
  }
}

std::pair<int64_t, int64_t> egressProxy::stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {allowed_, refused_};
}

http::Handler egressProxy::handler() {
  return [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
}

void egressProxy::serve(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "CONNECT") return serveConnect(w, r);
  if (!r.url.isAbs() && r.url.path == "/__egress-stats") {
    auto [allowed, refused] = stats();
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(200);
    (void)w.write(fmt::format("{} {}", allowed, refused));
    return;
  }
  serveAbsolute(w, r);
}

void egressProxy::serveConnect(http::ResponseWriter& w, http::Request& r) {
  const std::string authority = r.target;
  std::string host = authority, port = "443";
  if (auto split = url::splitHostPort(authority)) {
    host = split->first;
    port = split->second;
  }
  if (port != "443" && port != "80") {
    count(false);
    return http::plainError(w, "port not permitted", 403);
  }
  auto addrs = resolveHostPublic(r.ctx, host, policy_);
  if (!addrs) {
    count(false);
    return http::plainError(w, errBlocked().text(), 403);
  }
  auto upstream = http::dialTcp(r.ctx, *addrs, static_cast<uint16_t>(std::stoi(port)), limits_.connectTimeout,
                                kRelayReceiveBuffer);
  if (!upstream) {
    count(false);
    return http::plainError(w, "upstream unreachable", 502);
  }
  auto* hijacker = dynamic_cast<http::Hijacker*>(&w);
  if (hijacker == nullptr) {
    upstream->close();
    return http::plainError(w, "cannot tunnel", 500);
  }
  auto taken = hijacker->takeover();
  if (!taken) {
    upstream->close();
    return;
  }
  http::TcpStream client(std::exchange(taken->fd, -1));
  // The tunnel outlives no limit of the request that opened it: it has its own.
  ContextPtr tunnel = Context::withTimeout(Context::background(), limits_.tunnelMax);
  if (!client.writeAll(tunnel, kEstablished)) {
    client.close();
    upstream->close();
    return;
  }
  count(true);
  // Bytes the client sent right behind its CONNECT belong to the tunnel.
  if (!taken->buffered.empty() && !upstream->writeAll(tunnel, taken->buffered)) {
    client.close();
    upstream->close();
    return;
  }
  http::copyBoth(tunnel, client, *upstream, http::CopyLimits{.idle = limits_.tunnelIdle, .capPerDirection = 0});
  client.close();
  upstream->close();
}

void egressProxy::serveAbsolute(http::ResponseWriter& w, http::Request& r) {
  if (!r.url.isAbs()) {
    count(false);
    return http::plainError(w, "absolute-form request required", 400);
  }
  auto target = parseTargetURL(r.target);
  if (!target) {
    count(false);
    return http::plainError(w, target.error().text(), 403);
  }
  if (auto addrs = resolveHostPublic(r.ctx, target->hostname(), policy_); !addrs) {
    count(false);
    return http::plainError(w, errBlocked().text(), 403);
  }
  auto body = r.readBody(kForwardBodyLimit + 1);
  if (!body || body->size() > kForwardBodyLimit) {
    count(false);
    return http::plainError(w, "bad request", 400);
  }
  http::ClientRequest out;
  out.method = r.method;
  out.url = r.target;
  out.body = std::move(*body);
  for (const auto& [name, value] : r.header.entries()) {
    if (equalsFold(name, "Proxy-Connection") || equalsFold(name, "Proxy-Authorization")) continue;
    out.header.add(name, value);
  }

  // Straight to the host through the guarded dialer; a redirect goes back to
  // the caller unfollowed, and the caller's own guarded client decides.
  http::ClientOptions o = guardedClientOptions(0s, "", policy_);
  o.redirect = [](const url::Url&, int, http::ClientRequest&) {
    return http::RedirectDecision{http::RedirectAction::UseLast, {}};
  };
  o.responseHeaderTimeout = limits_.headerWait;
  o.idleTimeout = limits_.bodyIdle;
  o.maxConnectionsPerHost = 0;
  o.receiveBuffer = kRelayReceiveBuffer;
  o.socketReceiveBuffer = kRelayReceiveBuffer;
  http::HttpClient upstream(o);

  // The caller's side gets a tunnel's idle too: a caller that stops reading
  // would otherwise hold this handler, and the upstream with it, in the
  // server's back-pressure for as long as it likes.
  if (auto* streaming = dynamic_cast<http::StreamingControl*>(&w)) streaming->setWriteIdleTimeout(limits_.tunnelIdle);
  // The same limit in all as a tunnel's, whatever the request's own.
  ContextPtr relay = Context::withTimeout(r.ctx, limits_.tunnelMax);
  const int64_t cap = limits_.bodyCap > 0 ? limits_.bodyCap : INT64_MAX;
  int64_t relayed = 0;
  bool started = false;
  bool declared = false;  // the answer goes out with the upstream's length
  auto head = upstream.stream(
      relay, out,
      [&](const http::ClientResponse& h) {
        started = true;
        count(true);
        declared = declaresLength(h.header.get("Content-Length"));
        for (const auto& [name, value] : h.header.entries()) {
          if (!framingHeader(name)) w.header().add(name, value);
        }
        w.writeHeader(h.status);
        return true;
      },
      [&](std::string_view chunk) {
        // A body of exactly the cap is whole; only bytes beyond it are cut.
        int64_t room = cap - relayed;
        bool over = static_cast<int64_t>(chunk.size()) > room;
        if (over) chunk = chunk.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
        relayed += static_cast<int64_t>(chunk.size());
        if (!chunk.empty() && !w.write(chunk)) return false;
        return !over;
      });
  if (!head && !started) {
    count(false);
    return http::plainError(w, "upstream unreachable", 502);
  }
  // A body cut here (the upstream failed, the cap) must not look whole to
  // yt-dlp and ffmpeg. One that declared its length ends in order short of
  // it, which every client takes for a cut, and which ffmpeg reports ("Stream
  // ends prematurely") where a reset passes with it for the end of an HLS
  // stream's last segment. One without a length is reset: a final chunk, or
  // an orderly end of an HTTP/1.0 answer, would make it whole.
  if (!head || head->truncated) {
    if (declared) return;
    http::abortResponse();
  }
}

runningEgressProxy::~runningEgressProxy() {
  if (!server) return;
  server->close();
  if (serving.joinable()) serving.join();
  // The server's end waits for the requests still running.
  server.reset();
}

Result<runningEgressProxyPtr> newEgressProxy(const AddressPolicy& policy, egressLimits limits) {
  auto running = std::make_unique<runningEgressProxy>();
  // The handler reaches the proxy through a shared pointer, so neither can
  // outlive the other while a request runs.
  auto proxyHolder = std::make_shared<egressProxyPtr>();
  http::ServerOptions so;
  so.addr = "127.0.0.1:0";
  so.readHeaderTimeout = kReadHeaderTimeout;
  so.bodyReadTimeout = kBodyReadTimeout;
  so.handler = [proxyHolder](http::ResponseWriter& w, http::Request& r) { (*proxyHolder)->serve(w, r); };
  running->server = std::make_unique<http::Server>(so);
  http::Server* server = running->server.get();
  if (auto st = server->listen(); !st) return fail(st.error());
  running->proxy = std::make_shared<egressProxy>(server->boundAddress(), policy, limits);
  *proxyHolder = running->proxy;
  running->serving = std::thread([server] { (void)server->serve(); });
  return running;
}

void runEgressProxyOnly(const std::string& addr) {
  egressProxy proxy(addr);
  http::ServerOptions so;
  so.addr = addr;
  so.readHeaderTimeout = kReadHeaderTimeout;
  so.bodyReadTimeout = kBodyReadTimeout;
  so.handler = proxy.handler();
  http::Server server(so);
  if (auto st = server.listen(); !st) fatalf("egress proxy: {}", st.error().text());
  logf("guarded egress proxy listening on {}", addr);
  auto st = server.serve();
  fatalf("egress proxy: {}", st ? std::string("server stopped") : st.error().text());
}

}  // namespace tq::search
