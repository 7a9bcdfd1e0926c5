// /api/link/music: a Spotify or Apple Music link read into its track list.
#include "platform/core/log.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/json_reply.h"
#include "search/link/link_reply.h"
#include "search/link/service.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

// Bounds the whole lookup, and is longer than the 15 seconds a page fetch gets, so the fetch's own
// time-out normally ends first.
constexpr auto kMusicDeadline = 20s;
constexpr size_t kUpstreamLimit = 200;

}  // namespace

// The CORS headers are set before any branch so that preflights and errors carry them too. The
// link is parsed before the limiter is asked, so an unsupported one gets its 400 without reaching
// the limiter.
void linkService::handleMusic(http::ResponseWriter& w, http::Request& r) {
  setLinkCORS(w);
  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    return;
  }
  auto ref = parseMusicLink(text::trimSpace(r.queryValue("u")), deps_.music);
  if (!ref) return writeLinkError(w, 400, {"unsupported_site", "that is not a Spotify or Apple Music link", "", ""});
  if (!limiter_->allow(linkClientIP(r))) {
    return writeLinkError(w, 429, {"rate_limited", "too many links from this address \u2014 wait a moment", "", ""});
  }
  auto ctx = Context::withTimeout(r.ctx, kMusicDeadline);
  auto result = ref->Provider == "spotify" ? fetchSpotifyMeta(ctx, *ref, egressURL(), deps_.music, deps_.policy)
                                           : fetchAppleMeta(ctx, *ref, egressURL(), deps_.policy);
  // Refused addresses, failing statuses and unreadable pages all end in this one 502; the cause
  // survives only in the last field, cut to kUpstreamLimit.
  if (!result) {
    note(ref->Provider, "extractor_broken");
    return writeLinkError(w, 502, {"extractor_broken", "could not read the public track list for that link",
                                   ref->Provider, cutText(result.error().text(), kUpstreamLimit)});
  }
  note(ref->Provider, "ok");
  // The JSON does not carry this count, so a shortened list shows only in the log.
  if (result->tracksLeftOut > 0) {
    logf("link music {}: the page lists {} tracks past the {} answered", text::goQuote(redactURL(ref->URL)),
         result->tracksLeftOut, result->tracks.size());
  }
  writeJSON(w, 200, *result);
}

}  // namespace tq::search
