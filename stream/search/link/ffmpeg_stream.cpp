#include <cctype>

#include "platform/core/log.h"
#include "platform/sys/process.h"
#include "search/link/ffmpeg.h"
#include "search/link/media_stream.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kMuxDeadline = 30min;
constexpr auto kPipeGrace = 5s;
constexpr size_t kErrorKeep = 4096;
constexpr size_t kErrorLogged = 300;

bool isControl(unsigned char c) { return c < 32 || c == 127; }

std::string withoutControls(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (!isControl(c)) out += static_cast<char>(c);
  }
  return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

void addInput(std::vector<std::string>& args, const std::string& address,
              const std::map<std::string, std::string>& headers) {
  if (std::string lines = ffmpegHeaders(headers); !lines.empty()) {
    args.push_back("-headers");
    args.push_back(std::move(lines));
  }
  args.push_back("-i");
  args.push_back(address);
}

// The maps that pick one representation out of a DASH manifest read as
// input `input`. ffmpeg tags each representation's stream with its id;
// yt-dlp names the format by that id, or by "MPDID-" and the id. Each map is
// optional, so the form that does not match is passed over.
void addRepresentation(std::vector<std::string>& args, int input, const std::string& formatID) {
  auto add = [&](const std::string& id) {
    args.push_back("-map");
    args.push_back(std::to_string(input) + ":m:id:" + id + "?");
  };
  add(formatID);
  if (size_t dash = formatID.find('-'); dash != std::string::npos && dash + 1 < formatID.size()) {
    add(formatID.substr(dash + 1));
  }
}

}  // namespace

std::string ffmpegHeaders(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {  // std::map: byte order
    if (equalFoldAscii(name, "Range") || equalFoldAscii(name, "Host")) continue;
    std::string n = withoutControls(name), v = withoutControls(value);
    if (n.empty() || v.empty()) continue;
    out += n + ": " + v + "\r\n";
  }
  return out;
}

size_t limitedWriter::Write(std::string_view data) {
  size_t keep = std::min(n, data.size());
  w->append(data.substr(0, keep));
  n -= keep;
  return data.size();
}

std::vector<std::string> ffmpegArgs(const mediaToken& t) {
  // -xerror: ffmpeg otherwise takes an input cut short (a reset, a read
  // error) for its end and exits 0, and the short stream would pass for the
  // whole one. A segment it skips is only told at warning level (see
  // inputLossWatch).
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "warning", "-nostdin", "-xerror",
                                   "-protocol_whitelist", "http,https,tcp,tls,crypto,hls,httpproxy"};
  addInput(args, t.URL, t.Headers);
  if (!t.Audio.empty()) {
    addInput(args, t.Audio, t.AudioHeaders);
    if (t.Dash) {
      addRepresentation(args, 0, t.FormatID);
    } else {
      args.insert(args.end(), {"-map", "0:v:0"});
    }
    if (t.AudioDash) {
      addRepresentation(args, 1, t.AudioID);
    } else {
      args.insert(args.end(), {"-map", "1:a:0"});
    }
  } else if (t.Dash) {
    addRepresentation(args, 0, t.FormatID);
  }
  args.insert(args.end(), {"-c", "copy"});
  // MP4 holds AAC without the ADTS frame headers that HLS segments carry.
  if (t.ADTS) args.insert(args.end(), {"-bsf:a", "aac_adtstoasc"});
  args.insert(args.end(), {"-movflags", "frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", "pipe:1"});
  return args;
}

std::vector<std::string> ffmpegEnv(const runnerEnvironment& env, const std::string& egressURL) {
  std::vector<std::string> out = {
      "PATH=" + (env.path.empty() ? std::string("/usr/local/bin:/usr/bin:/bin") : env.path),
      "http_proxy=" + egressURL,
      "https_proxy=" + egressURL,
      "no_proxy=",
  };
  if (auto home = osTempHome(env)) out.push_back(*home);
  return out;
}

void streamMuxed(const muxDeps& d, http::ResponseWriter& w, http::Request& r, const mediaToken& t) {
  if (!d.ffmpeg) {
    http::plainError(w, "this server cannot join audio and video (ffmpeg is not installed)", 503);
    return;
  }
  if (!resolveTarget(r.ctx, t.URL, d.policy) || (!t.Audio.empty() && !resolveTarget(r.ctx, t.Audio, d.policy))) {
    http::plainError(w, "refusing non-public address", 403);
    return;
  }
  ContextPtr ctx = Context::withTimeout(r.ctx, kMuxDeadline);

  std::string errText;
  limitedWriter errKeep{&errText, kErrorKeep};
  inputLossWatch loss;
  int64_t sent = 0;
  bool started = false;
  auto* flusher = dynamic_cast<http::Flusher*>(&w);

  sys::Command cmd;
  cmd.program = *d.ffmpeg;
  cmd.args = ffmpegArgs(t);
  cmd.env = ffmpegEnv(d.env, d.egressURL);
  cmd.waitDelay = kPipeGrace;
  cmd.onStderr = [&](std::string_view data) {
    errKeep.Write(data);
    // Once bytes went out, a lost input can only end the answer broken:
    // nothing ffmpeg sends after it would help, so it stops here.
    return !(loss.feed(data) && sent > 0);
  };
  cmd.onStarted = [&] {
    started = true;
    streamingResponse(w, d.stall);
    w.header().set("Accept-Ranges", "none");
    w.header().set("Content-Type", "video/mp4");
    w.header().set("Cache-Control", "private, no-store");
    if (r.queryValue("dl") == "1" && !t.Name.empty()) w.header().set("Content-Disposition", contentDisposition(t.Name));
    // Players see the answer at once, before ffmpeg has read anything.
    w.writeHeader(200);
    if (flusher != nullptr) (void)flusher->flush();
  };
  cmd.onStdout = [&](std::string_view data) {
    // A failed write means the client has gone: returning false kills ffmpeg.
    if (!w.write(data)) return false;
    sent += static_cast<int64_t>(data.size());
    if (flusher != nullptr && !flusher->flush()) return false;
    // An input lost before the first byte: the answer breaks after these.
    return !loss.lost();
  };
  // run() kills and reaps ffmpeg however the stream ends.
  auto res = sys::run(ctx, cmd);
  if (!started) {
    http::plainError(w, "could not start the joiner", 500);
    return;
  }
  if (sent == 0) {
    logf("link mux produced no output: {}", cutText(errText, kErrorLogged));
    return;
  }
  // Failed, killed at the deadline, cut off from its input or gone on without
  // part of it after bytes went out: the player must see a broken stream,
  // not a short whole one.
  if (!res || loss.finish()) http::abortResponse();
}

}  // namespace tq::search
