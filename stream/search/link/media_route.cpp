/*
 * Serves one signed media link per request. serve sets the guarding headers, opens the token,
 * takes a gate place and then picks the path: streamMuxed for a token marked Remux, relay
 * otherwise. relay copies the host's answer through as it arrives and hands over to
 * streamViaResolver when the host answers 401 or 403 and a page is known. The order matters: a
 * plain error can be sent until the first head or byte has gone out, and after that a failure can
 * only be shown by cutting the connection.
 */
#include "search/link/media_route.h"

#include "platform/core/log.h"
#include "platform/http/relay_guard.h"
#include "search/link/egress/client.h"
#include "search/link/media_stream.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kFallbackDeadline = 30min;

bool downloadAsked(const http::Request& r, const mediaToken& t) { return r.queryValue("dl") == "1" && !t.Name.empty(); }

struct mediaRoute {
  mediaDeps d;
  HttpClientPtr client;  // no overall time-out: a relay lasts as long as its request
};

void relay(const mediaRoute& route, http::ResponseWriter& w, http::Request& r, const mediaToken& t) {
  const mediaDeps& d = route.d;
  // The token's address is checked against the egress policy before a request is built; a refused
  // one ends here with 403.
  if (!resolveTarget(r.ctx, t.URL, d.mux.policy)) {
    http::plainError(w, "refusing non-public address", 403);
    return;
  }
  http::ClientRequest req;
  req.url = t.URL;
  for (const auto& [name, value] : t.Headers) req.header.set(name, value);
  // Set after the token's headers, so the player's own range is the one asked for.
  if (std::string range = r.header.get("Range"); !range.empty()) req.header.set("Range", range);

  auto* flusher = dynamic_cast<http::Flusher*>(&w);
  bool headSent = false, fallback = false, clientGone = false;
  auto res = route.client->stream(
      r.ctx, req,
      [&](const http::ClientResponse& head) {
        // Decided on the head alone, before anything is written to w, so the fallback can still
        // choose its own status and headers. Without a page or a yt-dlp runner the 401 or 403 is
        // relayed like any other status.
        if ((head.status == 401 || head.status == 403) && !t.Page.empty() && d.ytdlp != nullptr) {
          fallback = true;
          return false;
        }
        streamingResponse(w, d.mux.stall);
        http::Headers& h = w.header();
        h.set("Content-Type", mediaAnswerType(head.header.get("Content-Type"), t.Mime));
        // The host's headers are copied by name from this short list; others, such as Set-Cookie,
        // do not reach the player.
        for (const char* name : {"Content-Length", "Content-Range", "Accept-Ranges", "Last-Modified", "ETag"}) {
          if (std::string v = head.header.get(name); !v.empty()) h.set(name, v);
        }
        if (downloadAsked(r, t)) h.set("Content-Disposition", contentDisposition(t.Name));
        h.set("Cache-Control", "private, no-store");
        w.writeHeader(head.status);
        headSent = true;
        return true;
      },
      [&](std::string_view chunk) {
        // Returning false stops the transfer from the host. clientGone records that the player's
        // side failed, so that this is not treated as a host failure afterwards.
        if (!w.write(chunk) || (flusher != nullptr && !flusher->flush())) {
          clientGone = true;
          return false;
        }
        return true;
      });
  // Tested before headSent, which is false here too and would turn the fallback into a 502.
  if (fallback) {
    streamViaResolver(d, w, r, t);
    return;
  }
  if (!headSent) {
    if (!res && res.error().is(http::kInvalidRequest)) {
      http::plainError(w, "bad upstream request", 502);
    } else {
      http::plainError(w, "that file's host did not answer", 502);
    }
    return;
  }
  // A body the host cut short must not look complete to the player.
  if (!clientGone && !res) http::abortResponse();
}

void serve(const mediaRoute& route, http::ResponseWriter& w, http::Request& r) {
  const mediaDeps& d = route.d;
  // The route shares the site's origin with its sign-in cookies.
  http::guardRelayedAnswer(w);
  d.setCORS(w);
  // Answered before the token and the gate, so a preflight needs no valid link and takes no place.
  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    return;
  }
  auto token = d.signer->openToken(r.queryValue("t"));
  if (!token) {
    http::plainError(w, "this download link is no longer valid \u2014 resolve the page again", 403);
    return;
  }
  // The place lives until serve returns, so it covers the whole relay, remux or fallback.
  auto place = d.gate->acquire(d.clientIP(r));
  if (!place) {
    http::plainError(w, "too many downloads at once from this address", 429);
    return;
  }
  if (token->Remux) {
    streamMuxed(d.mux, w, r, *token);
    return;
  }
  relay(route, w, r, *token);
}

}  // namespace

http::Handler handleMedia(mediaDeps deps) {
  auto route = std::make_shared<mediaRoute>();
  // Reads egressURL and the policy out of deps, so it has to come before deps is moved into the
  // route.
  http::ClientOptions o = guardedClientOptions(0ns, deps.egressURL, deps.mux.policy);
  o.receiveBuffer = kRelayReceiveBuffer;
  o.socketReceiveBuffer = kRelayReceiveBuffer;
  route->client = std::make_unique<http::HttpClient>(std::move(o));
  route->d = std::move(deps);
  return [route](http::ResponseWriter& w, http::Request& r) { serve(*route, w, r); };
}

void streamViaResolver(const mediaDeps& d, http::ResponseWriter& w, http::Request& r, const mediaToken& t) {
  ContextPtr ctx = Context::withTimeout(r.ctx, kFallbackDeadline);
  streamingResponse(w, d.mux.stall);
  w.header().set("Accept-Ranges", "none");
  w.header().set("Content-Type", mediaAnswerType("", t.Mime));
  w.header().set("Cache-Control", "private, no-store");
  if (downloadAsked(r, t)) w.header().set("Content-Disposition", contentDisposition(t.Name));

  // out.n tells the two kinds of failure apart: at 0 an error status can still be sent.
  countingWriter out(w);
  auto st = d.ytdlp->stream(
      ctx, [&out](std::string_view data) { return out.Write(data).has_value(); }, t.Page, t.FormatID);
  if (out.n > 0) {
    // A failure after the first byte can only cut the stream short; cut the
    // connection too, so the player does not take it for the whole file.
    if (!st) http::abortResponse();
    return;
  }
  if (!st) {
    // These two were set for a media answer and would be wrong on an error text.
    w.header().del("Accept-Ranges");
    w.header().del("Content-Disposition");
    if (st.error().is(kResolverBusy)) return http::plainError(w, std::string(kResolverBusyText), 503);
    http::plainError(w, "that network would not release the file to this server: " + st.error().text(), 502);
    return;
  }
  // yt-dlp succeeded but wrote nothing; the answer stays empty and the log is the one trace of it.
  logf("link media: resolver fallback produced no bytes for {}", d.redact(t.Page));
}

}  // namespace tq::search
