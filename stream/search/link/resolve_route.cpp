// /api/link/resolve: the per-client limit, the target check, the result
// cache, the yt-dlp probe and the answer.
#include <functional>
#include <optional>
#include <variant>

#include "platform/core/log.h"
#include "platform/json/writer.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/base/json_reply.h"
#include "search/link/link_reply.h"
#include "search/link/service.h"

namespace tq::search {

namespace {

// The status each code answers with; anything unlisted is an outside failure.
int statusOfCode(std::string_view code) {
  static const std::map<std::string_view, int> kStatus = {
      {"missing_url", 400},      {"rate_limited", 429},          {"blocked_address", 403},
      {"private", 403},          {"geo_blocked", 403},           {"login_required", 403},
      {"drm_protected", 403},    {"not_found", 404},             {"unsupported_site", 404},
      {"no_video_in_post", 422}, {"live_not_supported", 422},    {"resolver_unavailable", 503},
      {"timeout", 504},          {"extractor_broken", 502},      {"impersonation_unavailable", 502},
      {"resolver_busy", 503},
  };
  auto it = kStatus.find(code);
  return it == kStatus.end() ? 502 : it->second;
}

// yt-dlp's description read under a place of `builds`: reading it passes
// over a text of up to kDescriptionLimit, and the answer made of what it
// keeps may take MiBs. The place stays with the page, for making the answer.
// Nothing when no place came, the request having been answered.
struct readPage {
  std::variant<ytInfo, resolveError> probed;
  http::AnswerBuilds::Build build;
};
std::optional<readPage> readUnderPlace(http::AnswerBuilds* builds, http::ResponseWriter& w, const http::Request& r,
                                       std::variant<PageBuffer, resolveError> described) {
  auto* text = std::get_if<PageBuffer>(&described);
  if (!text) return readPage{std::get<resolveError>(std::move(described)), {}};
  auto build = http::enterBuild(builds, w, r, text->size());
  if (!build) return std::nullopt;
  std::variant<ytInfo, resolveError> probed = build->run([&] {
    std::variant<ytInfo, resolveError> read = readDescription(text->view());
    *text = PageBuffer();  // its pages, before the answer is made
    return read;
  });
  return readPage{std::move(probed), std::move(*build)};
}

// The failure as one log line. yt-dlp's error text may quote the link whole,
// query included, so the link is redacted there too.
void logFailure(const std::string& link, const resolveError& e) {
  const std::string redacted = redactURL(link);
  std::string line = e.Code + ": " + e.Message;
  if (!e.Upstream.empty()) line += " (" + text::replaceAll(e.Upstream, link, redacted) + ")";
  logf("link resolve {}: {}", text::goQuote(redacted), line);
}

}  // namespace

void linkService::handleResolve(http::ResponseWriter& w, http::Request& r) {
  setLinkCORS(w);
  if (r.method == "OPTIONS") {
    w.writeHeader(204);
    return;
  }
  const std::string link(text::trimSpace(r.queryValue("u")));
  if (link.empty()) return writeLinkError(w, 400, {"missing_url", "paste a link first", "", ""});
  // Counted before the target check and the cache: refused targets and
  // cached answers cost a token too.
  if (!limiter_->allow(linkClientIP(r))) {
    w.header().set("Retry-After", "20");
    return writeLinkError(w, 429, {"rate_limited", "too many links from this address \u2014 wait a moment", "", ""});
  }
  if (auto target = resolveTarget(r.ctx, link, deps_.policy); !target) {
    note("-", "blocked_address");
    return writeLinkError(w, 403, {"blocked_address", target.error().text(), "", ""});
  }
  if (auto body = cache_.cached(link)) {
    w.header().set("X-Cache", "HIT");
    w.header().set("Content-Type", "application/json");
    w.writeHeader(200);
    // The stored block itself, shared with the connection: a client that
    // reads slowly holds neither this thread nor a copy of the answer.
    (void)http::writeShared(w, std::move(body));
    return;
  }

  // A refusal inside the egress proxy reaches yt-dlp only as a failed fetch;
  // the proxy's refused count tells it apart. The count is process-wide, so
  // a concurrent refusal in the same moment counts too.
  const int64_t refusedBefore = egressStats(deps_.egress).second;
  // A run has its own time from the moment its yt-dlp place comes, however
  // late that is; it still ends, as the size probes after it do, with room
  // left to write the answer (the 504 of a run cut short included).
  const ContextPtr runCtx = http::withRoomToAnswer(r);
  // yt-dlp runs without a place of the builds' bound; the reading and the
  // making of the answer take one (its text is let go first).
  auto read = readUnderPlace(deps_.builds, w, r, deps_.yt->describe(runCtx, link));
  if (!read) return;
  if (auto* failed = std::get_if<resolveError>(&read->probed)) {
    resolveError e = *failed;
    read->build.release();
    if (egressStats(deps_.egress).second > refusedBefore) {
      e.Code = "blocked_address";
      e.Message = "that link redirects to an address this server will not fetch";
    }
    note(e.Extractor, e.Code);
    logFailure(link, e);
    return writeLinkError(w, statusOfCode(e.Code), e);
  }

  const ytInfo& info = std::get<ytInfo>(read->probed);
  if (info.FormatsNotRead > 0) {
    logf("link resolve {}: the description lists {} formats; the first {} are read", text::goQuote(redactURL(link)),
         info.formatsListed(), kMaxFormats);
  }
  responseDraft draft = read->build.run([&] { return draftResponse(link, info); });
  if (draft.toProbe) {
    // The probes wait on outside hosts: no place is held meanwhile.
    const bool held = read->build.holdsPlace();
    read->build.release();
    probeDraft(runCtx, draft);
    if (held) {
      auto again = http::enterBuild(deps_.builds, w, r, http::kSmallBuildBytes);
      if (!again) return;
      read->build = std::move(*again);
    }
  }
  note(info.Extractor, "ok");
  std::optional<SystemTime> addressesExpire;
  // One block, stored and answered alike, made where the answer was built;
  // handed over by ownership, so a slow client holds the bytes on the I/O
  // side.
  OwnedJSON body = read->build.run([&] {
    const linkResponse answer = finishResponse(link, info, std::move(draft));
    addressesExpire = answer.mediaExpires;
    json::JsonWriter jw;
    jw.intoPages();
    jw.value(answer);
    OwnedJSON text = std::move(jw).finishShared();
    read->probed = resolveError{};  // the page's records, let go where they were made
    return text;
  });
  read.reset();  // its place, before the bytes are kept and sent
  if (!body) {
    return writeLinkError(w, 500, {"extractor_broken", "could not encode that result", "", ""});
  }
  SharedBytes owned = std::move(*body);
  cache_.putCache(link, owned, addressesExpire);
  w.header().set("X-Cache", "MISS");
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  (void)http::writeShared(w, std::move(owned));
}

}  // namespace tq::search
