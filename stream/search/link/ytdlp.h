// The yt-dlp runner: every run of the outside program yt-dlp goes through
// here, with a fixed command line and an environment that replaces ours, both
// pointing it at the guarded egress proxy. It answers the program's version
// (asked once per process), probes a page into one JSON description, streams
// one format into a byte sink, and turns yt-dlp's error output into the
// stable codes of the link routes.
//
// A runner is built once with the link service and is safe for concurrent
// use: every probe and streaming run is a process of its own, which ends with
// its run, its deadline or its caller, and is always reaped. Each yt-dlp
// (a Python process of tens of MiB) holds one of the runner's places while
// it runs, so no mix of clients makes the process run more than that many at
// once; a run that finds none free waits for one within its deadline. A
// stream holds its place for as long as it plays, so streams together may
// hold only half of the places, and never all of them (with a single place,
// none): the rest stay for probes, which a few clients' streams could
// otherwise keep from running at all.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/page_buffer.h"
#include "platform/core/places.h"
#include "platform/json/node.h"
#include "platform/sys/process.h"
#include "search/link/egress/egress.h"
#include "search/link/resolve_error.h"
#include "search/link/yt_info.h"

namespace tq::search {

// Where a streaming run writes: called with each piece of output in order;
// return false to stop the run (the client went away).
using byteSink = std::function<bool(std::string_view)>;

// What yt-dlp and ffmpeg get of our own environment, read once by start-up.
// Left empty, they run with the default PATH and no home directory.
struct runnerEnvironment {
  std::string path;        // our PATH
  std::string home;        // our HOME
  std::string systemRoot;  // our SystemRoot (Windows hosts)
};

// "SystemRoot=..." when set, else "HOME=..." when set, else nothing.
std::optional<std::string> osTempHome(const runnerEnvironment& env);

// The whole environment of an outside program: PATH (ours, or
// "/usr/local/bin:/usr/bin:/bin"), LANG=C.UTF-8, PYTHONIOENCODING=utf-8, the
// six proxy variables present and empty (so only an explicit proxy argument
// counts), and osTempHome.
std::vector<std::string> outsideProgramEnv(const runnerEnvironment& env);

// yt-dlp processes one runner runs at once, unless start-up says otherwise.
inline constexpr int kDefaultYtdlpRuns = 8;

// The most of one page's description read: a video's is a MiB or two (its
// formats, captions and thumbnails), a collection's holds each entry's whole
// description, tens of MiB for a long one. A run whose description would
// pass it is stopped there and fails.
inline constexpr size_t kDescriptionLimit = 64u << 20;
// What the descriptions of a runner's runs hold together, until each is read:
// two at the limit. A run that finds no room left fails busy.
inline constexpr size_t kDescriptionsHeld = 128u << 20;
// What reading one description may keep: the formats and entries it is read
// into take a few MiB at most for a real page, whatever its text's size (its
// bulk, captions, thumbnails and the entries' own formats, is never kept).
inline constexpr json::DecodeBudget kDescriptionBudget{16u << 20};

// The message of a description that does not read.
inline constexpr std::string_view kUnreadableText = "the resolver returned something unreadable for that link";

// The failure of a run that found no free place within its deadline.
inline constexpr ErrorKind kResolverBusy{"resolver busy"};
// What the link routes tell the visitor then.
inline constexpr std::string_view kResolverBusyText =
    "the link resolver is busy right now \u2014 try again in a moment";

class ytdlpRunner {
 public:
  // bin: program name or path ("" = "yt-dlp"); eg: the egress its proxy
  // points at (may be null: no proxy argument); timeout: one probe's
  // deadline (<= 0 = 45 seconds); env: what it gets of our environment;
  // maxRuns: processes at once (<= 0 = kDefaultYtdlpRuns), of which streams
  // may hold half (at least one), but never all (with 1, none).
  ytdlpRunner(std::string bin, egressPtr eg, std::chrono::nanoseconds timeout, runnerEnvironment env = {},
              int maxRuns = kDefaultYtdlpRuns);
  ytdlpRunner(const ytdlpRunner&) = delete;
  ytdlpRunner& operator=(const ytdlpRunner&) = delete;

  // The prepared process (not started): fixed options, the proxy, `extra`,
  // the replaced environment. Output consumers are the caller's to set.
  sys::Command command(const std::vector<std::string>& extra) const;

  // The version text (trimmed) or the error of the one version run. The
  // first call runs "yt-dlp --version" under its own 15-second deadline,
  // whatever the caller's context; every later call answers the stored pair,
  // a failure included, for the life of the process. A call made while the
  // first one runs waits for it (or for its own context, then failing with
  // that context's error without storing anything). A call that cannot get
  // a thread for the run, or a run that finds no free place within its 15
  // seconds (kResolverBusy), fails alone, storing nothing: the next one
  // tries.
  Result<std::string> Version(const ContextPtr& ctx);

  // Describes one page; the address is passed after "--". Exactly one of
  // the two is present. The wait for a free place has the runner's timeout
  // on top of ctx: no place before then gives the code "resolver_busy" with
  // kResolverBusyText, and no process is started. The run, once it has its
  // place, has the runner's whole timeout of its own (on top of ctx), so
  // "timeout" always means the site took that long. A description that
  // would pass kDescriptionLimit stops the run and gives "extractor_broken"
  // with kUnreadableText; one that finds no room among kDescriptionsHeld,
  // "resolver_busy".
  std::variant<ytInfo, resolveError> probe(const ContextPtr& ctx, const std::string& pageURL);
  // probe's run alone: the description's JSON text as yt-dlp wrote it, not
  // read yet (see readDescription), or probe's failure. The text holds its
  // share of kDescriptionsHeld until it goes.
  std::variant<PageBuffer, resolveError> describe(const ContextPtr& ctx, const std::string& pageURL);

  // Writes the format's bytes to the sink as yt-dlp produces them (an empty
  // format id lets yt-dlp choose). Success: no error. Failure: the context's
  // error when it ended, else the first error line of yt-dlp's output
  // (trimmed, cut to 200 bytes followed by "…"). No free place, among the
  // places streams may hold, within the runner's timeout (and ctx) fails
  // with kResolverBusy, nothing started; so does every stream of a runner
  // with a single place.
  Status stream(const ContextPtr& ctx, const byteSink& sink, const std::string& pageURL, const std::string& formatID);

  const std::string& bin() const { return bin_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }
  // The places of the runner's processes (held: running now), and the share
  // of them that streams may hold (unused when they may hold none).
  const Places& places() const { return *places_; }
  const Places& streamPlaces() const { return streamPlaces_; }
  // Whether streams may hold a place at all (not with a single place).
  bool streams() const { return streamShare_ > 0; }

 private:
  const std::string bin_;
  const egressPtr eg_;
  const std::chrono::nanoseconds timeout_;
  const runnerEnvironment env_;
  const std::shared_ptr<Places> places_;  // shared with the version task, which may outlive the runner
  const std::shared_ptr<PageRoom> descriptionRoom_;  // shared with the descriptions, which may outlive the runner
  const int streamShare_;                 // places streams may hold together (0 with a single place)
  Places streamPlaces_;                   // a stream takes one of these before one of places_

  std::mutex versionMu_;
  bool versionDone_ = false;
  std::string version_;
  std::optional<Error> versionErr_;
  std::shared_ptr<struct versionRun> versionRun_;
};

// The rest of probe: a description's text read, or "extractor_broken" when
// it does not read. Reading keeps its formats and the entries a collection
// shows, within kDescriptionBudget; the rest of the text is passed over.
std::variant<ytInfo, resolveError> readDescription(std::string_view text);

// The line that tells what went wrong: the first line starting with
// "ERROR:" (prefix removed, trimmed), else the first non-empty line, else "".
std::string firstErrorLine(std::string_view output);
// The site reader named at the head of a line ("[youtube] ..." gives
// "youtube", "[generic:quoted-html] ..." gives "generic"), or "".
std::string extractorFrom(std::string_view line);
// yt-dlp's error output as a coded failure (see the rules in ytdlp_classify.cpp).
resolveError classifyYtdlp(std::string_view stderrText);

// text trimmed and, when longer than `limit` bytes, cut to `limit` bytes
// (backing off to the start of a UTF-8 character) followed by "…".
std::string cutText(std::string_view text, size_t limit);

}  // namespace tq::search
