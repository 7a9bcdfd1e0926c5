/*
 * Decides the Content-Type a media answer goes out with, sets the write time-out for long streams
 * and counts the bytes written through countingWriter. Optional abilities of the response are
 * found by dynamic_cast, and a response without them is used as it is.
 */
#include "search/link/media_stream.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "platform/text/strings.h"

namespace tq::search {

std::string relayedContentType(std::string_view hostType) {
  std::string_view media = hostType.substr(0, hostType.find(';'));
  std::string type(text::trimSpace(media));
  // Lower-cased for the comparison only. The unsigned char matters, as tolower is undefined for
  // negative values.
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::string_view kKept[] = {
      "application/vnd.apple.mpegurl", "application/x-mpegurl", "application/dash+xml",
      "application/mp4",               "application/octet-stream",
  };
  // A bare "audio/" or "video/" passes this test but is six characters long, which the length
  // check below turns away.
  bool kept = type.starts_with("audio/") || type.starts_with("video/") ||
              std::find(std::begin(kKept), std::end(kKept), type) != std::end(kKept);
  // A kept type goes out as the host wrote it, parameters included.
  if (kept && type.size() > 6) return std::string(text::trimSpace(hostType));
  return "application/octet-stream";
}

std::string mediaAnswerType(std::string_view hostType, std::string_view tokenType) {
  if (!hostType.empty()) return relayedContentType(hostType);
  if (!tokenType.empty()) return std::string(tokenType);
  return "application/octet-stream";
}

void streamingResponse(http::ResponseWriter& w, std::chrono::nanoseconds stall) {
  if (auto* s = dynamic_cast<http::StreamingControl*>(&w)) s->setWriteIdleTimeout(stall);
}

countingWriter::countingWriter(http::ResponseWriter& out) : w(&out), flusher(dynamic_cast<http::Flusher*>(&out)) {}

Status countingWriter::Write(std::string_view data) {
  auto st = w->write(data);
  if (!st) return st;
  // Counted before the flush, so bytes already written count even when the flush fails.
  n += static_cast<int64_t>(data.size());
  if (flusher != nullptr) return flusher->flush();
  return st;
}

}  // namespace tq::search
