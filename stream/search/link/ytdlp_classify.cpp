// Reading yt-dlp's error output: which line tells the failure, which site
// reader failed, and which stable code and visitor sentence that becomes.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "platform/text/strings.h"
#include "search/link/ytdlp.h"

namespace tq::search {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values other
  // than EOF, and a plain char holding a UTF-8 byte may be negative.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool has(const std::string& line, std::string_view word) { return line.find(word) != std::string::npos; }

template <class... W>
bool hasAny(const std::string& line, W... words) {
  // The fold expands to has(line, a) || has(line, b) and so on, so it stops at the first word
  // found.
  return (has(line, words) || ...);
}

// The matcher is handed a line already lowercased, so its words must be written in lowercase or
// they can never match. It is a plain function pointer, which a lambda converts to only if it
// captures nothing.
struct rule {
  bool (*matches)(const std::string& lowered);
  const char* code;
  const char* message;
};

// In order: the first rule that matches decides.
const rule kRules[] = {
    {[](const std::string& l) { return has(l, "unsupported url"); }, "unsupported_site",
     "nothing here knows how to read that link"},
    {[](const std::string& l) { return hasAny(l, "no video in this post", "there is no video"); }, "no_video_in_post",
     "that post is photos, not video \u2014 Instagram only serves photo posts to a signed-in session, so an anonymous "
     "tool cannot fetch them"},
    {[](const std::string& l) {
       // Has to stand before the not_found rule: "Video unavailable. This video is not available
       // in your country" holds words of both, and the country is the more exact reason.
       return hasAny(l, "available in your country", "not available from your location") ||
              (has(l, "geo") && has(l, "restrict"));
     },
     "geo_blocked", "that video is blocked in this server's country"},
    {[](const std::string& l) { return hasAny(l, "sign in", "log in", "login required", "cookies", "authentication"); },
     "login_required", "that network will only show this to a signed-in account, so it cannot be read anonymously"},
    {[](const std::string& l) { return hasAny(l, "private", "not authorized"); }, "private", "that post is private"},
    {[](const std::string& l) { return hasAny(l, "does not exist", "not found", "removed", "unavailable", "404"); },
     "not_found", "that link points at something that is gone"},
    {[](const std::string& l) { return has(l, "drm"); }, "drm_protected",
     "that stream is DRM-protected, so there is nothing to hand you"},
    {[](const std::string& l) { return has(l, "impersonat"); }, "impersonation_unavailable",
     "this server is missing the impersonation support that site needs \u2014 install yt-dlp with the curl-cffi extra"},
    {[](const std::string& l) { return has(l, "429") || (has(l, "rate") && has(l, "limit")) || has(l, "too many requests"); },
     "rate_limited", "that network is rate-limiting this server right now"},
    {[](const std::string& l) { return has(l, "refusing non-public") || (has(l, "proxy") && has(l, "403")); },
     "blocked_address", "that link resolves to an address this server will not fetch"},
    {[](const std::string& l) { return hasAny(l, "live event will begin", "is live"); }, "live_not_supported",
     "that is a live stream \u2014 nothing to download until it ends"},
};

}  // namespace

// Two passes, so an ERROR: line wins even when warnings come before it; only without one does the
// first non-blank line serve. The result is a copy because the split lines it was found in die
// with the call.
std::string firstErrorLine(std::string_view output) {
  const std::vector<std::string> lines = text::split(output, "\n");
  for (std::string_view raw : lines) {
    std::string_view line = text::trimSpace(raw);
    if (line.starts_with("ERROR:")) return std::string(text::trimSpace(line.substr(6)));
  }
  for (std::string_view raw : lines) {
    std::string_view line = text::trimSpace(raw);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::string extractorFrom(std::string_view line) {
  if (!line.starts_with("[")) return "";
  size_t close = line.find(']');
  // A bracket at index 1 means "[]", which names nobody.
  if (close == std::string_view::npos || close < 2) return "";
  std::string_view name = line.substr(1, close - 1);
  size_t colon = name.find(':');
  // For "[generic:quoted-html] x" the bracket closes at 20 and the colon sits at 7 of the name,
  // which leaves "generic". A leading colon is kept, since cutting there would leave an empty
  // name.
  if (colon != std::string_view::npos && colon > 0) name = name.substr(0, colon);
  return std::string(name);
}

resolveError classifyYtdlp(std::string_view stderrText) {
  const std::string line = firstErrorLine(stderrText);
  // Reached for blank output, and also for a bare "ERROR:" with nothing after it.
  if (line.empty()) return resolveError{"extractor_broken", "the resolver failed without saying why", "", ""};
  const std::string extractor = extractorFrom(line);
  const std::string upstream = cutText(line, 400);
  // Only the rules use the lowercased copy, and they see the whole line; the extractor keeps its
  // case, and the upstream text is cut for the reply but not for matching.
  const std::string lowered = lower(line);
  for (const rule& r : kRules) {
    if (r.matches(lowered)) return resolveError{r.code, r.message, extractor, upstream};
  }
  return resolveError{"extractor_broken",
                      "that site's reader is broken right now \u2014 this is a bug on our side, not yours", extractor,
                      upstream};
}

}  // namespace tq::search
