// Small pieces every answer of the media route shares: the content types
// that may be relayed from an outside host, and the switch from the server's
// whole-response write deadline to a per-write one for long streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace tq::search {

// A host's Content-Type as it may be relayed: kept when it is audio, video,
// an HLS or DASH playlist type, application/mp4 or application/octet-stream;
// anything else (a page, a script, an image that can hold script) becomes
// application/octet-stream.
std::string relayedContentType(std::string_view hostType);

// The type a media answer goes out with: the host's as relayedContentType
// keeps it; without one the token's media type; without either
// application/octet-stream, so that no answer is left for anyone to sniff.
std::string mediaAnswerType(std::string_view hostType, std::string_view tokenType);

// A stream may run for as long as the player reads: instead of the
// response's deadline, a player that takes no byte for `stall` is dropped.
void streamingResponse(http::ResponseWriter& w, std::chrono::nanoseconds stall);

// Counts what reaches the client and flushes after every write, so players
// start early.
struct countingWriter {
  http::ResponseWriter* w;
  http::Flusher* flusher;  // null when the response cannot be flushed
  int64_t n = 0;
  explicit countingWriter(http::ResponseWriter& out);
  // The wrapped write's outcome; the count grows by what was written.
  Status Write(std::string_view data);
};

}  // namespace tq::search
