// The stream records of linear television: the playable address a channel
// source or a media server's stream operation answers, and what the caller
// asks of the stream. Plain values with their JSON forms.
#pragma once

#include <string>

#include "platform/json/writer.h"

namespace tq::search {

// A playable address, sent to clients inside the tune-in answer; the media
// servers' own stream operation answers it too.
struct StreamSource {
  std::string url;
  std::string mimeType;     // optional
  bool directPlay = false;  // the address serves the stored file itself, not a transcode
  bool seekable = false;    // the client can seek within it
};

void writeJson(json::JsonWriter& w, const StreamSource& s);

// What the caller asks of the stream.
struct StreamOptions {
  double offsetSeconds = 0;  // seconds into the programme; optional
};

void writeJson(json::JsonWriter& w, const StreamOptions& o);

}  // namespace tq::search
