// /api/link/health: whether yt-dlp answers, the egress counters and the
// outcome counts of the link routes.
#include "search/base/json_reply.h"
#include "search/link/service.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kVersionDeadline = 15s;

struct linkHealth {
  int64_t egressAllowed = 0;
  int64_t egressRefused = 0;
  std::map<std::string, int64_t> outcomes;
  std::string status;
  std::string ytdlp;
  std::string ytdlpError;
};

void writeJson(json::JsonWriter& w, const linkHealth& h) {
  w.beginObject();
  w.field("egressAllowed", h.egressAllowed);
  w.field("egressRefused", h.egressRefused);
  w.field("outcomes", h.outcomes);
  w.field("status", h.status);
  w.field("ytdlp", h.ytdlp);
  w.field("ytdlpError", h.ytdlpError);
  w.endObject();
}

}  // namespace

// Reads the counters only after the version check, which may take up to 15 seconds, so the figures
// are current when the answer is written. The check's deadline is set on top of the request's own
// context.
void linkService::handleHealth(http::ResponseWriter& w, http::Request& r) {
  linkHealth h;
  auto version = deps_.yt->Version(Context::withTimeout(r.ctx, kVersionDeadline));
  h.outcomes = outcomes();
  std::tie(h.egressAllowed, h.egressRefused) = egressStats(deps_.egress);
  if (version) {
    h.status = "ok";
    h.ytdlp = *version;
  } else {
    h.status = "resolver missing";
    h.ytdlpError = version.error().text();
  }
  // A failed check is answered with 200 too: a caller has to read status, not the HTTP code, to
  // learn whether yt-dlp works.
  writeJSON(w, 200, h);
}

}  // namespace tq::search
