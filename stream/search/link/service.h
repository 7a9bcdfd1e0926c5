// The link service: anyone, signed in or not, pastes a page address and gets
// back the formats that can be played or saved from it, each with a signed,
// short-lived media address that streams it through this server. It owns the
// guarded egress, the yt-dlp runner, the signing key of media addresses, the
// per-client limiter shared by the resolve and music routes, the result
// cache (64 MiB at most) and the outcome counts, and answers /api/link/resolve,
// /api/link/health and /api/link/music.
//
// One service per process, built at start-up and kept until the process ends.
// Safe for concurrent use: the cache, the limiter and the outcome counts each
// have their own lock, held only for an update, never across a probe or a
// page fetch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/answer_builds.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/link/egress/egress.h"
#include "search/link/egress/guard.h"
#include "search/link/ffmpeg.h"
#include "search/link/formats.h"
#include "search/link/limiter.h"
#include "search/link/link_cache.h"
#include "search/link/link_response.h"
#include "search/link/media_gate.h"
#include "search/link/media_route.h"
#include "search/link/media_token.h"
#include "search/link/music.h"
#include "search/link/ytdlp.h"

namespace tq::search {

// What a link service is made of. newLinkService fills it for production;
// tests build one with fakes (an egress of their own or none, a scripted
// yt-dlp, a fake clock, an address policy that admits loopback fakes).
struct linkServiceDeps {
  egressPtr egress;               // may be null: no proxy, counters read 0
  std::string key;                // the 32-byte signing key of media addresses
  std::unique_ptr<ytdlpRunner> yt;
  runnerEnvironment programs;     // what ffmpeg gets of our environment
  int streams = 24;               // concurrent media streams in all
  size_t cacheBytes = kLinkCacheBytes;  // the result cache's byte bound
  Clock* clock = &systemClock();  // the limiter's and the cache's time
  AddressPolicy policy = linkPolicy();
  musicSites music;
  // Size probes go through this client instead of a guarded one via the
  // egress (tests).
  http::HttpClient* probeClient = nullptr;
  // The bound that yt-dlp's descriptions are read under (null: none).
  http::AnswerBuilds* builds = nullptr;
};

class linkService {
 public:
  explicit linkService(linkServiceDeps deps);
  ~linkService();
  linkService(const linkService&) = delete;
  linkService& operator=(const linkService&) = delete;

  // /api/link/resolve?u=LINK: the formats of one page, or the entries of a
  // collection, or a coded JSON error.
  void handleResolve(http::ResponseWriter& w, http::Request& r);
  // /api/link/health: yt-dlp's version, the egress counters and the outcome
  // counts.
  void handleHealth(http::ResponseWriter& w, http::Request& r);
  // /api/link/music?u=LINK: the track list of a Spotify or Apple Music page
  // with a search query per track.
  void handleMusic(http::ResponseWriter& w, http::Request& r);

  // The answer for one successfully probed page is made in two steps,
  // around the one wait on outside hosts, so that a caller building under a
  // place of the answer bound can give it back meanwhile. First the draft:
  // a collection's whole answer, or the page's formats normalised, with
  // whether their sizes are still to be probed (9 seconds, at most 14
  // probes, by probeDraft). Then finishResponse: the formats paired, the
  // default chosen, each signed with one expiry, which the answer keeps.
  struct responseDraft {
    std::optional<linkResponse> collection;
    std::vector<linkFormat> formats;
    bool toProbe = false;
  };
  static responseDraft draftResponse(const std::string& link, const ytInfo& info);
  void probeDraft(const ContextPtr& ctx, responseDraft& draft) const;
  linkResponse finishResponse(const std::string& link, const ytInfo& info, responseDraft draft);

  // One more outcome under "EXTRACTOR/CODE" ("-" for no extractor).
  void note(const std::string& extractor, const std::string& code);
  std::map<std::string, int64_t> outcomes() const;

  const egressPtr& egressOf() const { return deps_.egress; }
  // The proxy address handed to clients, yt-dlp and ffmpeg ("" without one).
  std::string egressURL() const { return deps_.egress ? deps_.egress->url : std::string(); }
  const std::string& key() const { return deps_.key; }
  ytdlpRunner& yt() { return *deps_.yt; }
  const ytdlpRunner& yt() const { return *deps_.yt; }
  int streamLimit() const { return deps_.streams; }
  const AddressPolicy& policy() const { return deps_.policy; }
  ipLimiter& limiter() { return *limiter_; }
  // What the media route needs: the signer of the service's key, the stream
  // gate, the runner for the fallback, the egress and the shared helpers.
  mediaDeps mediaDepsOf();

 private:
  // Joins silent pictures with a sound track when ffmpeg is installed, and
  // mints a format's media address, expiring at `expires` (Unix seconds).
  void pairFormats(std::vector<linkFormat>& formats);
  std::string mediaFor(const ytInfo& info, const linkFormat& f, int64_t expires);

  linkServiceDeps deps_;
  ipLimiterPtr limiter_;
  std::shared_ptr<const mediaSigner> signer_;
  streamGatePtr gate_;
  ContextPtr sweeper_;  // ends the limiter's sweeper with the service
  linkCache cache_;
  mutable std::mutex statMu_;
  std::map<std::string, int64_t> stats_;
};
using linkServicePtr = std::shared_ptr<linkService>;

// The production service: the egress (a confined proxy must answer within 15
// seconds, else an in-process one starts), a fresh random key, the runner of
// `ytdlp` ("" = "yt-dlp") with the per-link timeout (<= 0 = 45 seconds), a
// stream limit (<= 0 = 24); yt-dlp and ffmpeg run with `programs`, at most
// `ytdlpRuns` yt-dlp processes at once (<= 0 = 8), their descriptions read
// under `builds`. Fails when the egress or the random source does.
Result<linkServicePtr> newLinkService(const std::string& ytdlp, std::chrono::nanoseconds timeout, int streams,
                                      const std::string& egressAddress, musicSites music = {},
                                      runnerEnvironment programs = {}, int ytdlpRuns = kDefaultYtdlpRuns,
                                      http::AnswerBuilds* builds = nullptr);

// The start-up lines on the service's egress mode and, when yt-dlp may run
// only one process, on the media streams that leaves none for.
void logLinkPolicy(const linkService& svc);

}  // namespace tq::search
