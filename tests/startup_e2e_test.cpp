// The real tq-search binary: its flags, its start-up line and the vocabulary
// served over HTTP.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/testing/body_limit.h"

namespace tq::e2e {
namespace {

using namespace std::chrono_literals;

using tq::testing::readText;

// Runs the binary to its end; returns the exit status and its output.
int runToEnd(const std::string& args, std::string* output) {
  TempDir dir;
  std::string out = dir.path() + "/out.txt";
  // The shell splits `args` into words, so an argument holding spaces or shell characters would
  // need its own quoting. Standard output is redirected first and standard error then joins it, so
  // usage text and errors land in the same file whichever stream they use.
  std::string cmd = std::string(TQ_SEARCH_BIN) + " " + args + " >" + out + " 2>&1";
  int rc = std::system(cmd.c_str());
  if (output) *output = readText(out);
  // std::system returns a wait status, not an exit code: an exit with 2 has to be unpacked by
  // WEXITSTATUS before it compares equal to 2. An abnormal end gives -1, which no expected exit
  // status matches.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(Startup, HelpPrintsUsageAndExitsZero) {
  std::string out;
  EXPECT_EQ(runToEnd("-h", &out), 0);
  EXPECT_NE(out.find("Usage of"), std::string::npos) << out;
  EXPECT_NE(out.find("-addr string"), std::string::npos) << out;
  EXPECT_NE(out.find("listen address (default \"127.0.0.1:8802\")"), std::string::npos) << out;
}

TEST(Startup, UnknownFlagPrintsUsageAndExitsTwo) {
  std::string out;
  EXPECT_EQ(runToEnd("-no-such-flag", &out), 2);
  EXPECT_NE(out.find("flag provided but not defined: -no-such-flag"), std::string::npos) << out;
  EXPECT_NE(out.find("Usage of"), std::string::npos) << out;
}

TEST(Startup, UnreadableCatalogueEndsStartUp) {
  TempDir dir;
  {
    // The inner block closes the stream, so the broken JSON is on disk before the binary starts.
    std::ofstream bad(dir.path() + "/vimm.json");
    bad << "{not json";
  }
  std::string out;
  const std::string args = "-addr 127.0.0.1:" + std::to_string(freePort());
  // Built here and not through runToEnd, which puts the binary first and leaves no room for the
  // `env` prefix. That prefix drops any LIBRARY_PATH inherited from the shell running the tests.
  std::string cmd = "env -u LIBRARY_PATH TQ_ARCHIVE_BASE=http://127.0.0.1:9/ PROWLARR_API_KEY= VIMM_PATH=" + dir.path() + "/vimm.json " +
                    std::string(TQ_SEARCH_BIN) + " " + args + " >" + dir.path() + "/out.txt 2>&1";
  int rc = std::system(cmd.c_str());
  out = readText(dir.path() + "/out.txt");
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 1) << out;
  EXPECT_NE(out.find("vimm catalogue: "), std::string::npos) << out;
  // A catalogue that fails to parse must stay as it was: start-up may neither overwrite nor reset
  // it.
  EXPECT_EQ(readText(dir.path() + "/vimm.json"), "{not json");
}

TEST(Startup, ServesTheVocabularyUnchanged) {
  TempDir dir;
  Child child;
  // The arguments come from a function of the port because the port is picked inside the helper; 0
  // means the program did not start.
  const int port = startOnFreePort(
      child,
      [](int p) {
        return std::vector<std::string>{TQ_SEARCH_BIN, "-addr", "127.0.0.1:" + std::to_string(p), "-prowlarr",
                                        "http://127.0.0.1:9/"};
      },
      {"PROWLARR_API_KEY=", "TMDB_API_KEY=", "SSO_CLIENT_ID=", "SSO_CLIENT_SECRET=",
       "TQ_ARCHIVE_BASE=http://127.0.0.1:9/", "VIMM_PATH=" + dir.path() + "/vimm.json",
       "THEROMDEPOT_CATALOG=" + dir.path() + "/depot.json"},
      dir.path() + "/log.txt");
  ASSERT_NE(port, 0) << child.log();
  const std::string addr = "127.0.0.1:" + std::to_string(port);

  http::HttpClient client(http::ClientOptions{.timeout = 10s});
  auto ctx = Context::background();
  for (const char* method : {"GET", "POST"}) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + addr + "/api/schema";
    auto resp = client.send(ctx, req, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->header.get("Content-Type"), "application/json");
    EXPECT_EQ(resp->header.get("Access-Control-Allow-Origin"), "*");
    // A byte for byte comparison with the file in the source tree, so reformatted but equivalent
    // JSON would fail too.
    EXPECT_EQ(resp->body, readText(std::string(TQ_SOURCE_DIR) + "/stream/search/base/media_schema.json"));
  }

  auto missing = client.get(ctx, "http://" + addr + "/api/nothing-here", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");

  std::string log = child.log();
  // The address was passed with a trailing slash and is logged without it. No -ttl is given, so
  // 45m0s is the default lifetime.
  EXPECT_NE(log.find("tq-search listening on " + addr + " -> http://127.0.0.1:9 (ttl 45m0s)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("PROWLARR_API_KEY not set; torrent search is disabled"), std::string::npos) << log;
  EXPECT_NE(log.find("sign-in NOT configured; the site is open"), std::string::npos) << log;
  EXPECT_NE(log.find("Vimm's Lair: nothing imported (" + dir.path() + "/vimm.json)"), std::string::npos) << log;
  EXPECT_NE(log.find("The ROM Depot: nothing captured (" + dir.path() + "/depot.json)"), std::string::npos) << log;
}

// How many lines of `log` hold `part`.
size_t linesWith(const std::string& log, std::string_view part) {
  // Adds one for a matching line however often `part` occurs in it: "a a", "b", "a" searched for
  // "a" gives 2.
  size_t n = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) n += line.find(part) != std::string::npos;
  return n;
}

// What an existing deployment loses at this start is said there, once each:
// a single yt-dlp process now leaves media streams none, and a stored channel
// whose rule groups nest past the bound still loads but can no longer be
// saved. A read of the channels afterwards says neither again.
TEST(Startup, SaysOnceWhatAnExistingDeploymentNoLongerGets) {
  TempDir dir;
  // Rule groups nested `levels` deep, the top one counting as the first.
  const auto nestedGroups = [](int levels) {
    // The innermost group is level one and each pass wraps it once more, so 3 levels take two
    // passes and 1 takes none.
    std::string rules = R"({"match":"all"})";
    for (int level = 2; level <= levels; ++level) rules = R"({"match":"any","groups":[)" + rules + "]}";
    return rules;
  };
  const std::string state = dir.path() + "/linear";
  std::filesystem::create_directories(state);
  {
    // The two channels sit on either side of the bound: 33 levels is one too many, 32 is still
    // allowed.
    std::ofstream channels(state + "/channels.json");
    channels << R"([{"id":"deep","number":901,"name":"Deep","enabled":false,"sourceProvider":"archive","rules":)"
             << nestedGroups(33) << R"(},{"id":"bound","number":902,"name":"Bound","enabled":false,)"
             << R"("sourceProvider":"archive","rules":)" << nestedGroups(32) << "}]";
  }
  Child child;
  const std::string addr = startSearch(child, dir, {"LINK_YTDLP_RUNS=1", "LINEAR_STATE_DIR=" + state});
  ASSERT_FALSE(addr.empty()) << child.log();
  const std::string streams = "link: LINK_YTDLP_RUNS=1 keeps the one yt-dlp process for resolves";
  const std::string nested = "linear: channel \"deep\" nests its rule groups more than 32 levels deep";
  // Waiting for both lines first keeps the counts below from reading the log before they are
  // written.
  ASSERT_TRUE(child.waitForLog(streams)) << child.log();
  ASSERT_TRUE(child.waitForLog(nested)) << child.log();

  http::HttpClient client(http::ClientOptions{.timeout = 10s});
  // This read comes before the log is counted, so a message repeated by loading the channels again
  // would raise its count to 2.
  auto listed = client.get(Context::background(), "http://" + addr + "/api/v1/linear/channels", {}, tq::testing::kTestBodyLimit);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find("\"id\":\"deep\""), std::string::npos) << "the deep channel still loads";

  const std::string log = child.log();
  EXPECT_EQ(linesWith(log, streams), 1u) << log;
  EXPECT_EQ(linesWith(log, nested), 1u) << log;
  // `nested` names only the channel "deep"; this shorter text would also match a line about
  // "bound", so a count of 1 shows that 32 levels pass without a message.
  EXPECT_EQ(linesWith(log, "levels deep"), 1u) << "only the channel past the bound is named: " << log;
}

}  // namespace
}  // namespace tq::e2e
