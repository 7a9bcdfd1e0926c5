// Signed media addresses: every format of a resolve answer carries
// "/api/link/media?t=TOKEN", where the token holds all that is needed to
// fetch the format again (address, headers, download name and type, the page
// for the yt-dlp fallback, how ffmpeg must read it), so the server keeps no
// state per address. The payload is readable by anyone; its HMAC-SHA-256
// under the service's key stops any change, and it expires after 30 minutes.
//
// A mediaSigner is immutable after construction and safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "search/link/formats.h"
#include "search/link/yt_info.h"

namespace tq::search {

// The signed payload; JSON names in brackets, all but "u" and "e" left out
// when empty.
struct mediaToken {
  std::string URL{};                                // "u": the format's own address
  std::map<std::string, std::string> Headers{};     // "h": to fetch it with
  std::string Name{};                               // "n": download file name
  std::string Mime{};                               // "m": type to announce
  int64_t Expires{0};                               // "e": Unix seconds
  std::string Audio{};                              // "a": the paired audio address
  std::map<std::string, std::string> AudioHeaders{};  // "ah"
  std::string Page{};                               // "p": page for the yt-dlp fallback
  std::string FormatID{};                           // "f": yt-dlp's format id
  bool Remux{false};                                // "rx": stream through ffmpeg
  // How ffmpeg reads the inputs. A DASH manifest holds every representation,
  // so the chosen one (named by its format id) is picked out of it; HLS
  // carries AAC in ADTS frames, which MP4 cannot hold without a rewrite.
  std::string AudioID{};  // "af": the paired audio format's id
  bool Dash{false};       // "d": the address is a DASH manifest
  bool AudioDash{false};  // "ad": so is the audio address
  bool ADTS{false};       // "at": the audio that goes out is AAC from HLS

  bool operator==(const mediaToken&) const = default;
};

void writeJson(json::JsonWriter& w, const mediaToken& t);
Status readJson(const json::Node& v, mediaToken& t);

// How long a minted address stays valid.
inline constexpr std::chrono::minutes kMediaTokenLife{30};

class mediaSigner {
 public:
  // key: the service's secret, drawn at start-up and kept only in memory.
  explicit mediaSigner(std::string key, const Clock& clock = systemClock());

  // base64url(JSON) "." base64url(HMAC of the first part); "" when the
  // payload cannot be encoded.
  std::string signToken(const mediaToken& t) const;
  // The payload of a token this key signed that has not expired. Errors:
  // "malformed token", "bad signature", a decoding error, "expired".
  Result<mediaToken> openToken(std::string_view text) const;

  // The expiry (Unix seconds) of a token minted now: kMediaTokenLife ahead
  // on the wall clock.
  int64_t expiresFromNow() const;

 private:
  std::string key_;
  const Clock& clock_;
};

// The media address of one format of a page, or "" for a format without an
// address of its own. The service calls it for every format after pairing;
// the first form asks muxAvailable() whether streams may be remuxed. The
// token expires kMediaTokenLife from now, or at `expires` (Unix seconds)
// when given, so that the addresses of one answer share one expiry.
std::string mediaURL(const mediaSigner& s, const ytInfo& page, const linkFormat& f);
std::string mediaURL(const mediaSigner& s, const ytInfo& page, const linkFormat& f, bool canMux);
std::string mediaURL(const mediaSigner& s, const ytInfo& page, const linkFormat& f, bool canMux, int64_t expires);

// The content type announced for a format's extension, or "".
std::string mimeFor(const linkFormat& f);
// A safe download name: the title without control or path characters, at
// most 120 bytes, " [label]" and the extension (".bin" without one).
std::string downloadName(std::string_view title, const linkFormat& f);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string urlEscapeFilename(std::string_view name);
// The Content-Disposition value of a download: the plain name and its RFC
// 5987 form.
std::string contentDisposition(std::string_view name);

}  // namespace tq::search
