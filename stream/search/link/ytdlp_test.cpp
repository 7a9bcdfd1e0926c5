/*
 * Checks how yt-dlp's error output becomes codes and messages, how the runner starts and stops the
 * program, and how much of a long description is kept in memory. The classifying and reading tests
 * call plain functions on text. The runner tests start a shell script from a temporary directory,
 * which picks its behaviour from its last argument and leaves its arguments, environment and
 * version count in files beside itself. Each run overwrites the argument and environment files, so
 * a test has to read them before it starts the next run.
 */
#include "search/link/ytdlp.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/heap_peak.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/thread_starts.h"
#include "search/link/link_response.h"

namespace tq::search {
namespace {

using namespace std::chrono_literals;

// Several rows hold the words of two rules and so pin the order of the rules. "Private video. Sign
// in" must give login_required, not private, and "Unsupported URL: that 404 page" must give
// unsupported_site, not not_found.
TEST(ClassifyYtdlp, GenuineErrorLinesGetTheirCodes) {
  struct Case {
    std::string out;
    std::string code, extractor;
  };
  // The 403 rows show that the number alone decides nothing: it needs "proxy" beside it, or the
  // text "refusing non-public". The tunnel row has neither and falls through to extractor_broken.
  const std::vector<Case> cases = {
      {"ERROR: Unsupported URL: http://192.88.99.1/page\n", "unsupported_site", ""},
      {"ERROR: [generic] None: Unable to download webpage: HTTP Error 404: File not found (caused by <HTTPError 404: "
       "'File not found'>); please report this issue on  https://github.com/yt-dlp/yt-dlp/issues?q= , filling out the "
       "appropriate issue template. Confirm you are on the latest version using  yt-dlp -U\n",
       "not_found", "generic"},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 111] Connection refused> (caused by "
       "URLError(ConnectionRefusedError(111, 'Connection refused')))\n",
       "extractor_broken", "generic"},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error [Errno 101] Network is unreachable> (caused "
       "by URLError(OSError(101, 'Network is unreachable')))\n",
       "extractor_broken", "generic"},
      {"ERROR: [generic] None: Unable to download webpage: <urlopen error Tunnel connection failed: 403 port not "
       "permitted> (caused by URLError(OSError('Tunnel connection failed: 403 port not permitted')))\n",
       "extractor_broken", "generic"},
      {"ERROR: [generic] None: Unable to download webpage: HTTP Error 403: Forbidden (caused by <HTTPError 403: "
       "'Forbidden'>); refusing non-public address\n",
       "blocked_address", "generic"},
      {"ERROR: Unable to download webpage: Unable to connect to proxy: HTTP Error 403\n", "blocked_address", ""},
      {"WARNING: [instagram] unable to extract shared data\nERROR: [instagram] C1a2b3: There is no video in this post\n",
       "no_video_in_post", "instagram"},
      {"ERROR: [youtube] abc: Video unavailable. This video is not available in your country\n", "geo_blocked",
       "youtube"},
      {"ERROR: [youtube] abc: Private video. Sign in if you've been granted access to this video\n", "login_required",
       "youtube"},
      {"ERROR: [vimeo] 123: This video is private\n", "private", "vimeo"},
      {"ERROR: [twitter] 1: Unsupported URL: that 404 page\n", "unsupported_site", "twitter"},
      {"ERROR: [Foo] x: This video is DRM protected\n", "drm_protected", "Foo"},
      {"ERROR: [tiktok] 7: Impersonation is required for this site\n", "impersonation_unavailable", "tiktok"},
      {"ERROR: [reddit] r: HTTP Error 429: Too Many Requests\n", "rate_limited", "reddit"},
      {"ERROR: [youtube] live: This live event will begin in 3 hours\n", "live_not_supported", "youtube"},
      {"ERROR: [generic:quoted-html] x: something odd happened\n", "extractor_broken", "generic"},
      {"no prefix at all\n", "extractor_broken", ""},
  };
  for (const auto& c : cases) {
    resolveError e = classifyYtdlp(c.out);
    EXPECT_EQ(e.Code, c.code) << c.out;
    EXPECT_EQ(e.Extractor, c.extractor) << c.out;
    // Holds because every row's line is shorter than the 400 at which the upstream text is cut.
    EXPECT_EQ(e.Upstream, firstErrorLine(c.out)) << c.out;
    EXPECT_FALSE(e.Message.empty());
  }
  // Index 7 is the Instagram row, counted from 0; a row added above it moves the index. Its
  // warning comes first in the output, so the right message also shows that the ERROR: line was
  // preferred.
  resolveError video = classifyYtdlp(cases[7].out);
  EXPECT_EQ(video.Message,
            "that post is photos, not video \u2014 Instagram only serves photo posts to a signed-in session, so an "
            "anonymous tool cannot fetch them");

  resolveError empty = classifyYtdlp("\n  \n");
  EXPECT_EQ(empty, (resolveError{"extractor_broken", "the resolver failed without saying why", "", ""}));
}

TEST(ClassifyYtdlp, LinesAndNamesArePickedOut) {
  // The indented ERROR: line is still recognised because lines are trimmed before the prefix is
  // tested, and the later error does not replace it.
  EXPECT_EQ(firstErrorLine("WARNING: a\n  ERROR:   the reason  \nERROR: later\n"), "the reason");
  EXPECT_EQ(firstErrorLine("\n\n first words \nsecond\n"), "first words");
  EXPECT_EQ(firstErrorLine(""), "");
  struct Case {
    const char* line;
    const char* name;
  };
  // The odd shapes are the edges of the bracket parsing: a leading colon is kept as part of the
  // name, while empty brackets, a missing opening bracket and a missing closing one all give no
  // name.
  const Case cases[] = {{"[youtube] abc: x", "youtube"}, {"[generic:quoted-html] x", "generic"},
                        {"[:odd] x", ":odd"},             {"[] x", ""},
                        {"[a] x", "a"},                   {"youtube] x", ""},
                        {"[unclosed x", ""}};
  for (const auto& c : cases) EXPECT_EQ(extractorFrom(c.line), c.name) << c.line;

  // The prefix is dropped before the cut, so 450 characters remain. The first 400 are kept and the
  // ellipsis is added on top of them, not counted within the 400.
  std::string long400 = "ERROR: " + std::string(450, 'x');
  resolveError e = classifyYtdlp(long400);
  EXPECT_EQ(e.Upstream, std::string(400, 'x') + "\u2026");
  // A cut never splits a character.
  EXPECT_EQ(cutText(std::string(199, 'a') + "\u00e9tail", 200), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(cutText("  short  ", 200), "short");
}

// A stand-in for yt-dlp: a shell script that records its arguments and
// environment and behaves as told by its first page address.
class FakeYtdlp : public ::testing::Test {
 protected:
  // Runs before each test on a fresh fixture, so the files and the version count start empty every
  // time. The chmod is needed because the script is executed directly.
  void SetUp() override {
    // The empty loop leaves the last argument in "last", which is the page address for probes and
    // streams. The first matching pattern wins, so an address should hold just one of the
    // keywords. Version runs are answered before the case and add one to the count file. The
    // version is printed with spaces around it so that trimming is tested too.
    bin_ = dir_.write("yt-dlp", R"SH(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/args"
env | sort > "$d/env"
for last; do :; done
if [ "$(printf '%s' "$@" | grep -c -- --version)" != 0 ]; then
  n=$(cat "$d/count" 2>/dev/null || echo 0); echo $((n+1)) > "$d/count"; echo " 2023.03.04 "; exit 0
fi
case "$last" in
  *json*) echo '{"id":"x","title":"T","duration":12.5,"extractor":"generic","formats":[{"format_id":"f1","url":"http://a/b","has_drm":"maybe","http_headers":{"User-Agent":"UA"}}]}' ;;
  *junk*) echo 'not json' ;;
  *slow*) echo "ERROR: [generic] late" >&2; sleep 30 ;;
  *fail*) echo "WARNING: meh" >&2; echo "ERROR: [youtube] x: Private video. Sign in please" >&2; exit 1 ;;
  *media*) printf 'MEDIA-BYTES'; exit 0 ;;
  *endless*) printf '{"formats":['; yes '{},' ;;
  *oversized*) printf '{"title":"T"}'; head -c 70000000 /dev/zero | tr '\0' ' '; exit 0 ;;
  *big*) printf '{"title":"T"}'; head -c 50000000 /dev/zero | tr '\0' ' '; exit 0 ;;
  *) echo "ERROR: Unsupported URL: $last" >&2; exit 1 ;;
esac
)SH");
    ::chmod(bin_.c_str(), 0755);
  }
  // A file the script has not written reads as an empty string, not as an error.
  std::string read(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  egressPtr proxyAt(const std::string& url) {
    auto eg = std::make_shared<egress>();
    eg->url = url;
    return eg;
  }
  tq::testing::TempDir dir_{"tq-ytdlp"};
  std::string bin_;
};

TEST_F(FakeYtdlp, CommandLineAndEnvironmentAreFixed) {
  runnerEnvironment env{"/usr/bin:/bin", "/home/tq", ""};
  // A time-out of zero asks for the default, which the next line expects to be 45 seconds.
  ytdlpRunner r(bin_, proxyAt("http://127.0.0.1:9"), 0s, env);
  EXPECT_EQ(r.timeout(), 45s);
  // The address starts with a dash on purpose: it must arrive after "--", where it cannot be taken
  // for an option. It also contains "json", which makes the script answer with a description.
  auto out = r.probe(Context::background(), "-json-page");
  ASSERT_TRUE(std::holds_alternative<ytInfo>(out));
  EXPECT_EQ(read("args"),
            "--ignore-config\n--no-warnings\n--no-progress\n--no-playlist\n--socket-timeout\n15\n--retries\n2\n"
            "--extractor-retries\n1\n--proxy\nhttp://127.0.0.1:9\n--dump-single-json\n--\n-json-page\n");
  std::string envText = read("env");
  // The proxy variables have to be present but empty, which leaves the --proxy argument as the one
  // place a proxy is named. The newline in each expected entry pins the end of its value.
  for (const char* line : {"PATH=/usr/bin:/bin\n", "LANG=C.UTF-8\n", "PYTHONIOENCODING=utf-8\n", "http_proxy=\n",
                           "https_proxy=\n", "HTTP_PROXY=\n", "HTTPS_PROXY=\n", "no_proxy=\n", "NO_PROXY=\n",
                           "HOME=/home/tq\n"}) {
    EXPECT_NE(envText.find(line), std::string::npos) << line << " in\n" << envText;
  }
  EXPECT_EQ(envText.find("TQ_"), std::string::npos);

  const ytInfo& info = std::get<ytInfo>(out);
  EXPECT_EQ(info.Title, "T");
  EXPECT_DOUBLE_EQ(info.Duration, 12.5);
  ASSERT_EQ(info.Formats.size(), 1u);
  EXPECT_FALSE(info.Formats[0].HasDRM);  // "maybe" is not a mark
  EXPECT_EQ(info.Formats[0].HTTPHeaders.at("User-Agent"), "UA");

  // An empty field of the environment adds no HOME or SystemRoot entry, while an empty path falls
  // back to a default. That leaves nine entries: PATH, LANG, PYTHONIOENCODING and the six proxy
  // names.
  EXPECT_EQ(outsideProgramEnv({"", "", "C:\\Windows"}).back(), "SystemRoot=C:\\Windows");
  EXPECT_EQ(outsideProgramEnv({"", "", ""}).front(), "PATH=/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(outsideProgramEnv({"", "", ""}).size(), 9u);
}

TEST_F(FakeYtdlp, ProbeFailuresAreCoded) {
  // The probes that answer get all the time they need; only the one that
  // never answers meets the short time-out.
  ytdlpRunner r(bin_, nullptr, 60s, {"/usr/bin:/bin", "", ""});
  // The script writes a warning and then an error before exiting with 1, so the code and extractor
  // must come from the second line. If the probe succeeded, std::get would throw and fail the
  // test.
  auto fails = std::get<resolveError>(r.probe(Context::background(), "http://x/fail"));
  EXPECT_EQ(fails.Code, "login_required");
  EXPECT_EQ(fails.Extractor, "youtube");
  // Without an egress the option is left out altogether, not passed with an empty value.
  EXPECT_EQ(read("args").find("--proxy"), std::string::npos);

  // This run exits with 0, so the failure comes from reading its output and not from its exit
  // status.
  auto junk = std::get<resolveError>(r.probe(Context::background(), "http://x/junk"));
  EXPECT_EQ(junk.Code, "extractor_broken");
  EXPECT_EQ(junk.Message, "the resolver returned something unreadable for that link");
  EXPECT_FALSE(junk.Upstream.empty());

  ytdlpRunner quick(bin_, nullptr, 500ms, {"/usr/bin:/bin", "", ""});
  auto t0 = std::chrono::steady_clock::now();
  auto slow = std::get<resolveError>(quick.probe(Context::background(), "http://x/slow"));
  // The script had already written an ERROR: line when time ran out. The time-out takes
  // precedence, so neither that text nor its extractor appears in the result.
  EXPECT_EQ(slow, (resolveError{"timeout", "that site took too long to answer", "", ""}));
  // The script would sleep for 30 seconds, so returning within 4 shows that the run was cut off
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  ytdlpRunner missing(dir_.path() + "/not-installed", nullptr, 1s);
  // The second round checks that a repeated probe gives the same answer as the first.
  for (int i = 0; i < 2; ++i) {
    auto e = std::get<resolveError>(missing.probe(Context::background(), "http://x/"));
    EXPECT_EQ(e.Code, "resolver_unavailable");
    EXPECT_EQ(e.Message, "the link resolver is not installed on this server");
    EXPECT_NE(e.Upstream.find("not-installed"), std::string::npos);
  }
}

TEST_F(FakeYtdlp, ADescriptionPastItsLimitStopsTheRunAndFails) {
  // The time-out is far off: only the limit can end the endless run in time.
  ytdlpRunner r(bin_, nullptr, std::chrono::minutes(5), {"/usr/bin:/bin", "", ""});
  // Without end, and a whole text past the limit whose head alone would read.
  for (const char* page : {"http://x/endless", "http://x/oversized"}) {
    // The oversized page is 13 bytes of valid JSON and 70,000,000 spaces, so it must be refused
    // for its size and not its syntax. The 50,000,013 bytes of the big page are accepted in the
    // next test, so the limit has to stay between the two sizes.
    auto e = std::get<resolveError>(r.probe(Context::background(), page));
    EXPECT_EQ(e.Code, "extractor_broken") << page;
    EXPECT_EQ(e.Message, kUnreadableText) << page;
    EXPECT_EQ(e.Upstream, fmt::format("yt-dlp's description is larger than {} bytes", kDescriptionLimit)) << page;
  }
}

TEST_F(FakeYtdlp, DescriptionsHeldTogetherStayWithinTheirRoom) {
  // Each big page is 13 bytes of JSON plus 50,000,000 spaces. Two make 100,000,026 bytes and must
  // fit in the shared room; three make 150,000,039 and must not. The build fails if a changed
  // constant would make the test meaningless.
  static_assert(2 * 50000013 <= kDescriptionsHeld && 3 * 50000013 > kDescriptionsHeld);
  ytdlpRunner r(bin_, nullptr, std::chrono::minutes(5), {"/usr/bin:/bin", "", ""});
  // describe hands back the raw text, and that text takes up room for as long as its PageBuffer
  // lives. Both results must therefore stay in scope until the third call has been refused.
  auto first = r.describe(Context::background(), "http://x/big");
  auto second = r.describe(Context::background(), "http://x/big");
  ASSERT_TRUE(std::holds_alternative<PageBuffer>(first));
  ASSERT_TRUE(std::holds_alternative<PageBuffer>(second));
  // Two are held, unread: no room for a third.
  auto third = r.describe(Context::background(), "http://x/big");
  ASSERT_TRUE(std::holds_alternative<resolveError>(third));
  EXPECT_EQ(std::get<resolveError>(third).Code, "resolver_busy");
  // Assigning the other alternative destroys the PageBuffer inside the variant, which is what
  // frees the room.
  first = resolveError{};  // read and let go: its room comes back
  auto fourth = r.describe(Context::background(), "http://x/big");
  ASSERT_TRUE(std::holds_alternative<PageBuffer>(fourth));
  EXPECT_EQ(std::get<PageBuffer>(fourth).size(), 50000013u);
}

// A description of the smallest elements its lists take, within the limit:
// reading it keeps its formats and the entries shown, a few hundred KiB,
// whatever the text holds besides.
TEST(ReadDescription, ALongListOfEmptyElementsKeepsOnlyWhatIsRead) {
  constexpr size_t kSize = 8 << 20;
  // Builds an object whose named list holds as many empty elements as fit, and counts them in n.
  // The count starts at 1 because the opening text already has one element. The 5 spare bytes are
  // the next ",{}" and the closing "]}", so the text stays below kSize, with about 2.8 million
  // elements.
  auto listOf = [](std::string_view member, size_t* n) {
    std::string text = fmt::format(R"({{"title":"T","{}":[{{}})", member);
    for (*n = 1; text.size() + 5 < kSize; ++*n) text += ",{}";
    return text + "]}";
  };
  size_t formats = 0, entries = 0;
  const std::string formatsText = listOf("formats", &formats);
  const std::string entriesText = listOf("entries", &entries);
  size_t held = 0;
  // Declared outside the measured blocks so that the result can still be examined after the
  // measuring ends.
  std::variant<ytInfo, resolveError> read;
  {
    testing::HeapPeak peak;
    read = readDescription(formatsText);
    held = peak.bytes();
  }
  ASSERT_TRUE(std::holds_alternative<ytInfo>(read)) << std::get<resolveError>(read).Upstream;
  // The list is capped, but formatsListed still reports every element in the text, so the reader
  // has to count those it drops.
  EXPECT_EQ(std::get<ytInfo>(read).Formats.size(), kMaxFormats);
  EXPECT_EQ(std::get<ytInfo>(read).formatsListed(), formats);
  // The text is close to 8 MiB, so a bound of 2 MiB rules out a copy of it, or a record kept for
  // each element.
  EXPECT_LT(held, 2u << 20);

  {
    testing::HeapPeak peak;
    read = readDescription(entriesText);
    held = peak.bytes();
  }
  ASSERT_TRUE(std::holds_alternative<ytInfo>(read)) << std::get<resolveError>(read).Upstream;
  const ytInfo& info = std::get<ytInfo>(read);
  EXPECT_EQ(info.Entries.size(), kCollectionItems);
  EXPECT_EQ(info.entriesListed(), entries);
  EXPECT_LT(held, 1u << 20);
  // The collection still tells how many the page holds.
  EXPECT_EQ(collectionResponse("l", info).notes,
            std::vector<std::string>{fmt::format("that link holds {} items \u2014 showing the first 60", entries)});
}

TEST_F(FakeYtdlp, VersionRunsOnceAndOutlivesAnImpatientCaller) {
  ytdlpRunner r(bin_, nullptr, 1s, {"/usr/bin:/bin", "", ""});
  // Cancelled before the call, so this caller is gone from the start.
  auto gone = Context::withCancel(Context::background());
  gone->cancel();
  auto early = r.Version(gone);  // the caller went away: not stored
  EXPECT_FALSE(early.has_value());
  auto v = r.Version(Context::background());
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, "2023.03.04");
  EXPECT_EQ(*r.Version(Context::background()), "2023.03.04");
  // Three calls were made, yet the script counted a single version run: a good answer is stored
  // and given to later callers.
  EXPECT_EQ(read("count"), "1\n");

  ytdlpRunner missing(dir_.path() + "/not-installed", nullptr, 1s);
  auto m1 = missing.Version(Context::background());
  ASSERT_FALSE(m1.has_value());
  // Failing to start is treated as lasting, unlike a cancelled caller. The path is filled with a
  // working script below, and the same runner must still report a failure.
  EXPECT_TRUE(m1.error().is(sys::kStartFailed));
  dir_.write("not-installed", "#!/bin/sh\necho 1\n");  // installed later: still missing
  ::chmod((dir_.path() + "/not-installed").c_str(), 0755);
  EXPECT_FALSE(missing.Version(Context::background()).has_value());
}

TEST_F(FakeYtdlp, AVersionRunWithoutAThreadFailsThatCallAloneAndIsTriedAgain) {
  ytdlpRunner r(bin_, nullptr, 1s, {"/usr/bin:/bin", "", ""});
  {
    // The refusal lasts only for this block, so the later call on the same runner can start its
    // thread.
    tq::testing::RefuseThreadStarts refuse(0);
    auto refused = r.Version(Context::withTimeout(Context::background(), 5s));
    ASSERT_FALSE(refused.has_value());
    // The caller has 5 seconds, and a deadline error would mean it was left waiting for a run that
    // never began. It must be told the system's own reason instead.
    EXPECT_FALSE(refused.error().is(kDeadlineExceeded)) << refused.error().text();
    EXPECT_NE(refused.error().text().find("Resource temporarily unavailable"), std::string::npos)
        << refused.error().text();
    EXPECT_EQ(refuse.refused(), 1u);
  }
  auto v = r.Version(Context::withTimeout(Context::background(), 5s));
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(*v, "2023.03.04");
  // The refused attempt never reached the script, so the retry is the first run counted.
  EXPECT_EQ(read("count"), "1\n");
}

TEST_F(FakeYtdlp, StreamWritesToTheSinkOrTellsTheFirstError) {
  ytdlpRunner r(bin_, proxyAt("http://127.0.0.1:9"), 1s, {"/usr/bin:/bin", "", ""});
  std::string got;
  // The sink appends because the output may arrive in several pieces.
  auto ok = r.stream(Context::background(), [&](std::string_view d) { got += d; return true; }, "http://x/media", "137+140");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(got, "MEDIA-BYTES");
  // "-o -" sends the media to standard output, from where it reaches the sink. The format follows
  // -f, and the address again comes last, after "--".
  EXPECT_EQ(read("args"),
            "--ignore-config\n--no-warnings\n--no-progress\n--no-playlist\n--socket-timeout\n15\n--retries\n2\n"
            "--extractor-retries\n1\n--proxy\nhttp://127.0.0.1:9\n--no-part\n--quiet\n-o\n-\n-f\n137+140\n--\n"
            "http://x/media\n");
  auto bad = r.stream(Context::background(), [](std::string_view) { return true; }, "http://x/fail", "");
  ASSERT_FALSE(bad.has_value());
  // The text is the first ERROR: line without its prefix; the warning before it is passed over.
  EXPECT_EQ(bad.error().text(), "[youtube] x: Private video. Sign in please");
  // An empty format leaves out -f, so yt-dlp makes its own choice. The newline in the search makes
  // it match only an argument that ends in -f.
  EXPECT_EQ(read("args").find("-f\n"), std::string::npos);

  // The context ends after 300 ms, well before the script's 30-second sleep. The error must be the
  // deadline, not the "late" line the script has already written.
  auto ctx = Context::withTimeout(Context::background(), 300ms);
  auto cut = r.stream(ctx, [](std::string_view) { return true; }, "http://x/slow", "");
  ASSERT_FALSE(cut.has_value());
  EXPECT_TRUE(cut.error().is(kDeadlineExceeded));
}

}  // namespace
}  // namespace tq::search
