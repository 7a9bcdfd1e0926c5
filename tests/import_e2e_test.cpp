// The real tq-search binary in its catalogue import mode: the report on
// standard output, the log line on standard error, the exit status and the
// catalogue file it leaves behind.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "auth_e2e_support.h"
#include "platform/json/value.h"

namespace tq::e2e {
namespace {

using tq::testing::readText;

// Each test writes an export into a fresh directory, runs the import to its end through a shell
// and judges it from outside: exit status, both output streams and the catalogue file. runImport
// is the one way in and returns what it captured as an ImportRun, so the tests never handle the
// process themselves. One test follows a good export into a new catalogue; the other feeds in two
// bad exports and expects an existing catalogue to stay as it was.
struct ImportRun {
  // Stays -1 when the command did not exit normally, a value no real exit status (0 to 255) can
  // equal.
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error (the log)
};

// Runs the import with VIMM_PATH set to the catalogue path.
ImportRun runImport(const TempDir& dir, const std::string& exportPath, const std::string& catalogue) {
  // The shell splits this line and nothing is quoted, so the paths must hold no spaces or shell
  // characters. Both output files have fixed names in `dir`: a second run in the same directory
  // overwrites the first one's.
  const std::string cmd = "env VIMM_PATH=" + catalogue + " " + std::string(TQ_SEARCH_BIN) + " -import-vimm " +
                          exportPath + " >" + dir.path() + "/stdout.txt 2>" + dir.path() + "/stderr.txt";
  // Returns only after the command has ended, so both files are complete when read below. The
  // result is a wait status, not an exit code: on Linux an exit with 1 arrives as 256 and has to
  // be decoded.
  const int rc = std::system(cmd.c_str());
  ImportRun r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = readText(dir.path() + "/stdout.txt");
  r.err = readText(dir.path() + "/stderr.txt");
  return r;
}

// One row for each path: 10 has a usable title and a player core, 9 has the title "Home" and must
// take its name from the filename, 11 has no platform, file or link and is skipped. 10 stands
// before 9, so the catalogue's order (9 first) cannot be the export's.
constexpr std::string_view kExport = R"({
  "version": 1,
  "generated_at": "2026-12-01T10:00:00Z",
  "source": "test extension",
  "items": [
    {"vault_id": "10", "title": "Super Metroid", "filename": "Super Metroid (USA).sfc", "platform": "Super Nintendo",
     "page_url": "https://vimm.net/vault/10", "download_url": "https://vimm.net/dl/10", "size_bytes": 3145728,
     "ejs": "snes"},
    {"vault_id": "9", "title": "Home", "filename": "Metroid (USA).nes", "platform": "Nintendo",
     "page_url": "https://vimm.net/vault/9", "play_url": "https://vimm.net/p/9"},
    {"vault_id": "11", "title": "Unscanned", "platform": ""}
  ]
})";

TEST(ImportMode, PrintsTheReportWritesTheCatalogueAndExitsZero) {
  TempDir dir;
  const std::string exportPath = dir.write("export.json", std::string(kExport));
  // The test does not create state/, so the import has to.
  const std::string catalogue = dir.path() + "/state/vimm.json";
  ImportRun r = runImport(dir, exportPath, catalogue);
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared whole, so spacing, line order and the lines with a zero count matter too. The 3 rows
  // read are the 2 published plus the 1 skipped, and both count as added because there was no
  // catalogue before.
  EXPECT_EQ(r.out,
            "read 3 rows from the export\n"
            "published 2 entries (2 added, 0 updated, 0 unchanged)\n"
            "  titles: 1 from the page, 1 recovered from a filename\n"
            "  machines: 2 entries on a system this site has a slug for, 0 without one\n"
            "skipped 1 rows:\n"
            "       1  not yet scanned (no platform, no file, no download or play URL)\n"
            "       0  no usable title from either the page or a filename\n"
            "       0  no verified target to offer\n"
            "       0  no vault id\n"
            "playable in this site's player: 1 (the rest link to vimm.net)\n"
            "platforms published:\n"
            "       1  Nintendo             nes\n"
            "       1  Super Nintendo       snes\n");
  EXPECT_NE(r.err.find("catalogue written to " + catalogue + "\n"), std::string::npos) << r.err;
  // The import mode builds no server: nothing of normal start-up is logged.
  EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("PROWLARR_API_KEY"), std::string::npos) << r.err;

  auto written = json::parseWhole(readText(catalogue));
  ASSERT_TRUE(written) << readText(catalogue);
  // A missing or non-string field becomes a text that fails the comparison readably instead of a
  // null dereference.
  auto text = [](const json::Value* v) { return v && v->isString() ? v->str() : std::string("<absent>"); };
  ASSERT_TRUE(written->find("version"));
  EXPECT_EQ(written->find("version")->numberText(), "1");
  EXPECT_EQ(text(written->find("source")), "test extension");
  EXPECT_EQ(text(written->find("generated_at")), "2026-12-01T10:00:00Z");
  // The time differs on each run, so only its length is checked; "<absent>" has 8 characters and
  // fails as well.
  EXPECT_EQ(text(written->find("imported_at")).size(), 20u);  // UTC, whole seconds: 2026-12-15T06:40:42Z
  const json::Value* entries = written->find("entries");
  ASSERT_TRUE(entries && entries->isArray());
  ASSERT_EQ(entries->items().size(), 2u);
  const json::Value& metroid = entries->items()[0];
  EXPECT_EQ(text(metroid.find("vault_id")), "9");
  EXPECT_EQ(text(metroid.find("title")), "Metroid");
  EXPECT_EQ(text(metroid.find("title_from")), "file");
  EXPECT_EQ(text(metroid.find("play")), "https://vimm.net/p/9");
  const json::Value& superMetroid = entries->items()[1];
  EXPECT_EQ(text(superMetroid.find("vault_id")), "10");
  EXPECT_EQ(text(superMetroid.find("core")), "snes");
  EXPECT_FALSE(std::filesystem::exists(catalogue + ".tmp"));
}

TEST(ImportMode, FailuresEndWithStatusOneAndLeaveTheCatalogue) {
  // The malformed export fails before anything is reported; the unknown platform is found after
  // the rows are read, so its report has already begun.
  struct Case {
    std::string name, exportText, stdoutStart, logLine;
  } cases[] = {
      {"malformed export", "{\"items\": [", "", "import: parse export: "},
      {"unknown platform", R"({"items": [{"vault_id": "1", "platform": "Neo Geo"}]})", "read 1 rows from the export\n",
       "import: unknown Vimm platforms: Neo Geo (1) -- add them to vimmSystems in vimm"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string exportPath = dir.write("export.json", c.exportText);
    const std::string old = R"({"version":1,"source":"old","entries":[]})";
    const std::string catalogue = dir.write("vimm.json", old);
    ImportRun r = runImport(dir, exportPath, catalogue);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with(c.stdoutStart)) << c.name << ": " << r.out;
    // Every string starts with the empty one, so the check above proves nothing for this case.
    if (c.stdoutStart.empty()) EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(c.logLine), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("catalogue written"), std::string::npos) << c.name << ": " << r.err;
    // Byte for byte the old text: a failed import must not even rewrite the file with equal
    // content in another form.
    EXPECT_EQ(readText(catalogue), old) << c.name;
  }
}

}  // namespace
}  // namespace tq::e2e
