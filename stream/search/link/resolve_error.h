// The coded failure of the link routes: a stable snake-case code the client
// can switch on, one sentence for the visitor, and what the outside program or
// service said. Answered as JSON {"code","error","extractor","upstream"}, each
// member always present.
#pragma once

#include <string>

#include "platform/json/writer.h"

namespace tq::search {

struct resolveError {
  std::string Code;       // "unsupported_site", "timeout", ...
  std::string Message;    // one sentence for the visitor
  std::string Extractor;  // the yt-dlp site reader that failed, or ""
  std::string Upstream;   // the outside program's error line, cut short, or ""

  bool operator==(const resolveError&) const = default;
};

void writeJson(json::JsonWriter& w, const resolveError& e);

}  // namespace tq::search
