/*
 * Builds the link service and turns a yt-dlp description into the answer for one page.
 * handleResolve calls draftResponse, then probeDraft if the draft asks for it, then
 * finishResponse, which consumes the draft. The signer and stream gate are shared with the media
 * route through mediaDepsOf, so both sides work with one key and one gate. Outcome counts sit
 * behind their own mutex.
 */
#include "search/link/service.h"

#include <algorithm>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/sys/crypto.h"
#include "search/link/link_reply.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kEgressWait = 15s;
constexpr size_t kKeyBytes = 32;
constexpr int kLimiterCapacity = 8;
// handleResolve sends this wait as the literal Retry-After "20", so the two change together.
constexpr auto kLimiterRefill = 20s;
constexpr int kDefaultStreams = 24;
constexpr auto kProbeBudget = 9s;
constexpr int kMaxProbes = 14;

}  // namespace

// deps_ is declared first in the class and so is initialised first; the other members must read
// deps_, since the parameter has been moved from.
linkService::linkService(linkServiceDeps deps)
    : deps_(std::move(deps)),
      limiter_(std::make_shared<ipLimiter>(kLimiterCapacity, kLimiterRefill, *deps_.clock)),
      signer_(std::make_shared<mediaSigner>(deps_.key, *deps_.clock)),
      gate_(std::make_shared<streamGate>(deps_.streams)),
      sweeper_(Context::withCancel(Context::background())),
      cache_(*deps_.clock, deps_.cacheBytes) {
  if (deps_.streams <= 0) deps_.streams = kDefaultStreams;
  // The sweeper holds its own reference, so it may finish its last round
  // after the service is gone.
  spawn("link limiter sweeper", [limiter = limiter_, ctx = sweeper_] { limiter->sweep(ctx); });
}

// Only signals the sweeper and does not wait for it.
linkService::~linkService() { sweeper_->cancel(); }

void linkService::note(const std::string& extractor, const std::string& code) {
  std::lock_guard<std::mutex> lock(statMu_);
  // An empty extractor and "timeout" count under "-/timeout"; a new key starts at 0 before the
  // increment.
  ++stats_[(extractor.empty() ? std::string("-") : extractor) + "/" + code];
}

std::map<std::string, int64_t> linkService::outcomes() const {
  std::lock_guard<std::mutex> lock(statMu_);
  return stats_;
}

void linkService::pairFormats(std::vector<linkFormat>& formats) { attachPairing(formats, muxAvailable()); }

std::string linkService::mediaFor(const ytInfo& info, const linkFormat& f, int64_t expires) {
  return mediaURL(*signer_, info, f, muxAvailable(), expires);
}

// The runner is passed as a plain pointer that this service owns, so the result must not be used
// after the service is gone.
mediaDeps linkService::mediaDepsOf() {
  mediaDeps d;
  d.signer = signer_;
  d.gate = gate_;
  d.ytdlp = deps_.yt.get();
  d.egressURL = egressURL();
  d.mux.ffmpeg = ffmpegPath();
  d.mux.egressURL = egressURL();
  d.mux.policy = deps_.policy;
  d.mux.env = deps_.programs;
  d.clientIP = linkClientIP;
  d.setCORS = setLinkCORS;
  d.redact = redactURL;
  return d;
}

// A collection leaves toProbe false and formats empty, so the caller skips the probes.
linkService::responseDraft linkService::draftResponse(const std::string& link, const ytInfo& info) {
  responseDraft draft;
  if (isCollection(info)) {
    draft.collection = collectionResponse(link, info);
    return draft;
  }
  draft.formats = normaliseFormats(info);
  draft.toProbe = anySizeToProbe(draft.formats);
  return draft;
}

void linkService::probeDraft(const ContextPtr& ctx, responseDraft& draft) const {
  probeSizes(ctx, draft.formats, kProbeBudget, kMaxProbes, egressURL(), deps_.probeClient);
  draft.toProbe = false;
}

// Pairing comes first because the default and the addresses are worked out from the paired
// formats. `best` is found before singleResponse takes the list, so nothing in between may reorder
// it.
linkResponse linkService::finishResponse(const std::string& link, const ytInfo& info, responseDraft draft) {
  if (draft.collection) return std::move(*draft.collection);
  std::vector<linkFormat>& formats = draft.formats;
  pairFormats(formats);
  const bool anyVideo = std::any_of(formats.begin(), formats.end(), [](const linkFormat& f) { return f.HasVideo; });
  const int best = bestFormat(formats, anyVideo);
  const int64_t expires = signer_->expiresFromNow();
  bool anyMedia = false;
  for (linkFormat& f : formats) {
    f.Media = mediaFor(info, f, expires);
    anyMedia = anyMedia || !f.Media.empty();
  }
  linkResponse answer = singleResponse(link, info, std::move(formats), best);
  // Left unset when no format got an address; otherwise it is the same second that was signed,
  // which handleResolve passes to the cache.
  if (anyMedia) answer.mediaExpires = SystemTime(std::chrono::seconds(expires));
  return answer;
}

Result<linkServicePtr> newLinkService(const std::string& ytdlp, std::chrono::nanoseconds timeout, int streams,
                                      const std::string& egressAddress, musicSites music,
                                      runnerEnvironment programs, int ytdlpRuns, http::AnswerBuilds* builds) {
  auto eg = newEgressWaiting(egressAddress, kEgressWait);
  if (!eg) return fail(eg.error());
  // Made anew for each service, so addresses signed before a restart do not verify after it.
  auto key = randomBytes(kKeyBytes);
  if (!key) return fail(key.error());
  linkServiceDeps deps;
  deps.egress = *eg;
  deps.key = std::move(*key);
  // The runner takes `programs` before the next line moves it away; swapping the two would hand it
  // an emptied environment.
  deps.yt = std::make_unique<ytdlpRunner>(ytdlp, *eg, timeout, programs, ytdlpRuns);
  deps.programs = std::move(programs);
  deps.streams = streams;
  deps.music = std::move(music);
  deps.builds = builds;
  return std::make_shared<linkService>(std::move(deps));
}

void logLinkPolicy(const linkService& svc) {
  if (svc.egressOf()) logLinkPolicy(*svc.egressOf());
  // Said at start: a deployment that ran one yt-dlp at a time before streams
  // were kept off the last place sees its streams answer busy from now on.
  if (!svc.yt().streams()) {
    logf("link: LINK_YTDLP_RUNS=1 keeps the one yt-dlp process for resolves, so every media stream through yt-dlp "
         "answers busy; 2 or more let streams run");
  }
}

}  // namespace tq::search
