// ffmpeg in the link service: when the program is installed, each silent
// picture format is paired with the audio format that suits it best, and a
// media address of such a pair, or of a segmented stream (HLS, DASH), is
// streamed through ffmpeg as one fragmented MP4 while it downloads. Without
// ffmpeg nothing is paired and the muxed path answers 503.
//
// The lookup is made once per process; everything else is per call and safe
// from any thread.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/link/egress/guard.h"
#include "search/link/formats.h"
#include "search/link/media_token.h"
#include "search/link/ytdlp.h"

namespace tq::search {

// The path of ffmpeg (then ffmpeg.exe) on the program search path, looked up
// on first use and remembered, found or not, for the life of the process.
const std::optional<std::string>& ffmpegPath();
// Whether ffmpeg was found.
bool muxAvailable();

// "mp4", "mov", "m4a", "m4v" are one family, "webm", "weba", "opus", "ogg"
// another (letter case ignored); any other extension only matches itself.
bool compatibleContainers(std::string_view videoExt, std::string_view audioExt);

// The sound-only format that suits a silent picture best: same streaming
// kind (+400), a compatible container (+200), the picture's language (+150),
// a size below 8 MiB (+60) or above (+20). Ties go to the earlier format.
const linkFormat* bestAudioFor(const std::vector<linkFormat>& formats, const linkFormat& video);

// Pairs every silent picture with its best audio (Muxed, PairedWith, the
// pair's address and headers, not seekable, the sizes summed as an estimate
// when both are known) and orders the list again. Nothing at all happens
// when `enabled` is false. The service calls it after size probing and
// before the default format is chosen, with muxAvailable().
void attachPairing(std::vector<linkFormat>& formats, bool enabled);

// The header map as ffmpeg's -headers text: names in byte order, Range and
// Host left out, control characters removed from names and values, each
// remaining pair as "Name: value\r\n".
std::string ffmpegHeaders(const std::map<std::string, std::string>& headers);

// Keeps the first `n` bytes given to it in `w`; every write is accepted
// whole, so a program's error output is read to its end.
struct limitedWriter {
  std::string* w;
  size_t n;
  size_t Write(std::string_view data);
};

// Reads ffmpeg's error output (at -loglevel warning) line by line as it
// comes, and notes a line that says ffmpeg went on without part of an input:
// an HLS segment or a DASH fragment that would not open, or a body that ended
// before the length its host declared. ffmpeg skips such a part and may still
// exit 0, which would pass a stream with a hole for the whole one. Lines are
// looked at up to 1 KiB, the most ffmpeg writes in one.
class inputLossWatch {
 public:
  // The next piece of output, cut anywhere; true once a loss was seen.
  bool feed(std::string_view data);
  // The output has ended: a last line without its line end counts too.
  bool finish();
  bool lost() const { return lost_; }

 private:
  void check();

  std::string line_;
  bool lost_ = false;
};

// What a muxed stream needs.
struct muxDeps {
  std::optional<std::string> ffmpeg;  // the program; nullopt: not installed (503)
  std::string egressURL;              // ffmpeg's http_proxy and https_proxy
  runnerEnvironment env;               // the link service's (start-up's)
  AddressPolicy policy = linkPolicy();  // tests admit loopback fakes here
  // A player that takes no byte for this long is dropped; tests shorten it.
  std::chrono::nanoseconds stall = http::kStreamStallLimit;
};

// The whole argument list of one muxed stream.
std::vector<std::string> ffmpegArgs(const mediaToken& t);
// ffmpeg's replaced environment: PATH, the two proxy variables set to the
// egress, no_proxy empty, and osTempHome.
std::vector<std::string> ffmpegEnv(const runnerEnvironment& env, const std::string& egressURL);

// Streams the token's format (joined with its audio when it has one) as
// fragmented MP4: 503 without ffmpeg, 403 for a refused address, 500 when
// ffmpeg cannot start; otherwise 200 at once and ffmpeg's output as it
// comes. ffmpeg lives at most 30 minutes and never longer than the request;
// it is killed and reaped when the route ends.
void streamMuxed(const muxDeps& d, http::ResponseWriter& w, http::Request& r, const mediaToken& t);

}  // namespace tq::search
