#include "search/link/ytdlp.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "platform/core/page_buffer.h"
#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultProbeTimeout = 45s;
constexpr auto kVersionTimeout = 15s;
constexpr auto kPipeGrace = 5s;
constexpr size_t kStderrLimit = 256 << 10;

// Half of the places, at least one, but never every place: a single place
// stays the probes'.
int streamShare(int places) { return std::min(std::max(1, places / 2), places - 1); }

}  // namespace

// The one version run of a runner, shared with the task that performs it so
// that the task may outlive an impatient caller (and the runner).
struct versionRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool busy = false;  // no place came free: nothing to remember
  std::string version;
  std::optional<Error> err;
};

std::optional<std::string> osTempHome(const runnerEnvironment& env) {
  if (!env.systemRoot.empty()) return "SystemRoot=" + env.systemRoot;
  if (!env.home.empty()) return "HOME=" + env.home;
  return std::nullopt;
}

std::vector<std::string> outsideProgramEnv(const runnerEnvironment& env) {
  std::vector<std::string> out = {
      "PATH=" + (env.path.empty() ? std::string("/usr/local/bin:/usr/bin:/bin") : env.path),
      "LANG=C.UTF-8",
      "PYTHONIOENCODING=utf-8",
      "http_proxy=",
      "https_proxy=",
      "HTTP_PROXY=",
      "HTTPS_PROXY=",
      "no_proxy=",
      "NO_PROXY=",
  };
  if (auto home = osTempHome(env)) out.push_back(*home);
  return out;
}

std::string cutText(std::string_view textIn, size_t limit) {
  std::string_view text = text::trimSpace(textIn);
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back off over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

ytdlpRunner::ytdlpRunner(std::string bin, egressPtr eg, std::chrono::nanoseconds timeout, runnerEnvironment env,
                         int maxRuns)
    : bin_(bin.empty() ? "yt-dlp" : std::move(bin)),
      eg_(std::move(eg)),
      timeout_(timeout.count() > 0 ? timeout : std::chrono::nanoseconds(kDefaultProbeTimeout)),
      env_(std::move(env)),
      places_(std::make_shared<Places>(maxRuns > 0 ? maxRuns : kDefaultYtdlpRuns)),
      descriptionRoom_(std::make_shared<PageRoom>(kDescriptionsHeld)),
      streamShare_(streamShare(places_->limit())),
      streamPlaces_(std::max(1, streamShare_)) {}

sys::Command ytdlpRunner::command(const std::vector<std::string>& extra) const {
  sys::Command cmd;
  cmd.program = bin_;
  cmd.args = {"--ignore-config", "--no-warnings",  "--no-progress", "--no-playlist", "--socket-timeout",
              "15",              "--retries",      "2",             "--extractor-retries", "1"};
  if (eg_ && !eg_->url.empty()) {
    cmd.args.push_back("--proxy");
    cmd.args.push_back(eg_->url);
  }
  cmd.args.insert(cmd.args.end(), extra.begin(), extra.end());
  cmd.env = outsideProgramEnv(env_);
  cmd.waitDelay = kPipeGrace;
  return cmd;
}

Result<std::string> ytdlpRunner::Version(const ContextPtr& ctx) {
  std::shared_ptr<versionRun> run;
  {
    std::lock_guard<std::mutex> lock(versionMu_);
    if (versionDone_) {
      if (versionErr_) return fail(*versionErr_);
      return version_;
    }
    if (!versionRun_) {
      auto fresh = std::make_shared<versionRun>();
      // Its own deadline, not the caller's: a caller that goes away must not
      // leave a failure stored for the life of the process.
      try {
        spawn("yt-dlp version", [run = fresh, cmd = command({"--version"}), places = places_] {
          ContextPtr vctx = Context::withTimeout(Context::background(), kVersionTimeout);
          auto place = places->take(vctx);
          if (!place) {
            std::lock_guard<std::mutex> lock(run->mu);
            run->err = Error(kResolverBusy, std::string(kResolverBusyText));
            run->busy = true;
            run->done = true;
            run->cv.notify_all();
            return;
          }
          sys::Captured out;
          auto res = sys::runCaptured(vctx, cmd, out, 1 << 20);
          place.reset();
          std::lock_guard<std::mutex> lock(run->mu);
          if (res) {
            run->version = std::string(text::trimSpace(out.out));
          } else {
            run->err = res.error();
          }
          run->done = true;
          run->cv.notify_all();
        });
      } catch (const std::system_error& e) {
        // No thread for the run now: this call fails, nothing is stored, and
        // the next call tries again.
        return fail(Error(fmt::format("yt-dlp --version: {}", e.what())));
      }
      versionRun_ = std::move(fresh);
    }
    run = versionRun_;
  }

  // Set by the context's callback (never by asking the context under the lock).
  auto ended = std::make_shared<bool>(false);
  Context::Callback cb = ctx->onDone([run, ended] {
    std::lock_guard<std::mutex> lock(run->mu);
    *ended = true;
    run->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(run->mu);
  run->cv.wait(lock, [&] { return run->done || *ended; });
  if (!run->done) {
    lock.unlock();
    cb.reset();
    return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
  }
  std::string version = run->version;
  std::optional<Error> err = run->err;
  const bool busy = run->busy;
  lock.unlock();
  cb.reset();

  std::lock_guard<std::mutex> store(versionMu_);
  if (busy) {
    // Every place was taken by probes and streams: this says nothing about
    // the program, so the next call asks again.
    if (versionRun_ == run) versionRun_.reset();
    return fail(*err);
  }
  if (!versionDone_) {
    versionDone_ = true;
    version_ = version;
    versionErr_ = err;
  }
  if (versionErr_) return fail(*versionErr_);
  return version_;
}

std::variant<ytInfo, resolveError> ytdlpRunner::probe(const ContextPtr& ctx, const std::string& pageURL) {
  auto described = describe(ctx, pageURL);
  if (auto* failed = std::get_if<resolveError>(&described)) return std::move(*failed);
  return readDescription(std::get<PageBuffer>(described).view());
}

std::variant<PageBuffer, resolveError> ytdlpRunner::describe(const ContextPtr& ctx, const std::string& pageURL) {
  auto place = places_->take(Context::withTimeout(ctx, timeout_));
  if (!place) return resolveError{"resolver_busy", std::string(kResolverBusyText), "", ""};
  // The run's own time starts with its place: time spent queued behind other
  // runs is not the site's, and must never be answered as a slow site.
  ContextPtr probeCtx = Context::withTimeout(ctx, timeout_);
  // The description, up to megabytes, on pages of its own: the thread that
  // reads it is the client's, and would keep its pages once it has gone.
  // A description that would pass its limit ends the run there: its head is
  // not a description, and the rest is never read.
  PageBuffer text(descriptionRoom_);
  std::string errText;
  bool roomForText = true;
  bool tooLarge = false;
  sys::Command cmd = command({"--dump-single-json", "--", pageURL});
  cmd.onStdout = [&](std::string_view d) {
    if (d.size() > kDescriptionLimit - text.size()) {
      tooLarge = true;
      return false;
    }
    roomForText = text.append(d);
    return roomForText;
  };
  cmd.onStderr = [&](std::string_view d) {
    errText.append(sys::withinCap(d, errText.size(), kStderrLimit));  // its first error line is all that counts
    return true;
  };
  auto res = sys::run(probeCtx, cmd);
  place.reset();  // the process has been reaped
  if (tooLarge) {
    return resolveError{"extractor_broken", std::string(kUnreadableText), "",
                        fmt::format("yt-dlp's description is larger than {} bytes", kDescriptionLimit)};
  }
  // No room for the text now (the system's, or what the descriptions of the
  // runs together may hold): busy, as when every place is taken.
  if (!roomForText) return resolveError{"resolver_busy", std::string(kResolverBusyText), "", ""};
  if (!res) {
    if (probeCtx->done()) return resolveError{"timeout", "that site took too long to answer", "", ""};
    if (res.error().is(sys::kStartFailed)) {
      return resolveError{"resolver_unavailable", "the link resolver is not installed on this server", "",
                          res.error().text()};
    }
    return classifyYtdlp(errText);
  }
  return text;
}

std::variant<ytInfo, resolveError> readDescription(std::string_view text) {
  ytInfo info;
  if (auto st = json::decodeWhole(text, info, kDescriptionBudget); !st) {
    return resolveError{"extractor_broken", std::string(kUnreadableText), "", cutText(st.error().text(), 200)};
  }
  return info;
}

Status ytdlpRunner::stream(const ContextPtr& ctx, const byteSink& sink, const std::string& pageURL,
                           const std::string& formatID) {
  std::vector<std::string> extra = {"--no-part", "--quiet", "-o", "-"};
  if (!formatID.empty()) {
    extra.push_back("-f");
    extra.push_back(formatID);
  }
  extra.push_back("--");
  extra.push_back(pageURL);
  sys::Command cmd = command(extra);
  std::string errText;
  cmd.onStdout = sink;
  cmd.onStderr = [&errText](std::string_view d) {
    errText.append(sys::withinCap(d, errText.size(), kStderrLimit));
    return true;
  };
  // The wait for a place gets a probe's patience, not the stream's 30 minutes.
  ContextPtr waitCtx = Context::withTimeout(ctx, timeout_);
  auto share = streamShare_ > 0 ? streamPlaces_.take(waitCtx) : std::nullopt;
  auto place = share ? places_->take(waitCtx) : std::nullopt;
  if (!place) {
    if (ctx->done()) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
    return fail(Error(kResolverBusy, std::string(kResolverBusyText)));
  }
  auto res = sys::run(ctx, cmd);
  if (res) return {};
  if (ctx->done()) return fail(ctx->err().value_or(Error(kCanceled, "context canceled")));
  std::string line = cutText(firstErrorLine(errText), 200);
  // Nothing said on the error output: the run's own failure tells more than "".
  if (line.empty()) return fail(res.error());
  return fail(Error(line, res.error()));
}

}  // namespace tq::search
