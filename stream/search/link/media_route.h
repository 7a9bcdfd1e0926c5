// The media route /api/link/media: opens a signed media address, admits the
// stream through the gate, and relays the format straight from its host
// through the guarded egress (byte ranges passed through), through yt-dlp
// when the host refuses a direct fetch, or through ffmpeg when the format
// must be joined or remuxed. Every answer is plain text or media, never a
// page: see http::guardRelayedAnswer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/link/ffmpeg.h"
#include "search/link/media_gate.h"
#include "search/link/media_token.h"
#include "search/link/ytdlp.h"

namespace tq::search {

// What the route needs of the link service, which outlives the route.
struct mediaDeps {
  std::shared_ptr<const mediaSigner> signer;  // the service's key
  streamGatePtr gate;                         // link-streams in all, 3 per client
  ytdlpRunner* ytdlp = nullptr;               // the fallback; null: no fallback
  std::string egressURL;                      // direct fetches go through this proxy
  muxDeps mux;  // the ffmpeg path (its policy and stall limit hold for every path)
  // The link routes' shared helpers: the client address (the last
  // X-Forwarded-For element behind a loopback peer only), the cross-origin
  // headers, and an address cut for logs.
  std::function<std::string(const http::Request&)> clientIP;
  std::function<void(http::ResponseWriter&)> setCORS;
  std::function<std::string(std::string_view)> redact;
};

// The handler; start-up registers it at /api/link/media without a wrapper.
http::Handler handleMedia(mediaDeps deps);

// The yt-dlp fallback: the token's page and format id streamed through
// yt-dlp under a 30-minute deadline, without byte ranges.
void streamViaResolver(const mediaDeps& d, http::ResponseWriter& w, http::Request& r, const mediaToken& t);

}  // namespace tq::search
