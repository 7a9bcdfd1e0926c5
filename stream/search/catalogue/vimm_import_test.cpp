/*
 * Exercises the catalogue import from its small text helpers up to whole runs. The helper tests
 * feed tables of input and expected output to the suffix, title, address, count and ordering
 * functions. The run tests write an export, and often an old catalogue, into a temporary
 * directory, call importVimm with a fixed clock, and check the outcome's report and error together
 * with the bytes left on disk. Two exports and catalogues are shared as constants, so a change to
 * one of their rows shifts the expected counts in several tests.
 */
#include "search/catalogue/vimm_import.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/testing/sync_log.h"
#include "platform/testing/temp_dir.h"

namespace tq::search {
namespace {

using testing::readText;
using testing::TempDir;

// 2023-11-14T22:13:20Z.
const FakeClock kClock;

// ---- the small steps -------------------------------------------------------------

TEST(StripVimmExtension, ListedCutUnlistedFlagged) {
  // The flag is expected only for a short suffix that stays on the name. "Game.7z" keeps its text
  // and raises it, while ".nes" raises nothing, since cutting there would leave an empty name.
  // Only the last suffix goes, so "a.b.gba" gives "a.b".
  struct Case {
    std::string name, out;
    bool unlisted;
  } cases[] = {
      {"Metroid (USA).nes", "Metroid (USA)", false},
      {"Game.SFC", "Game", false},
      {"Game.wbfs", "Game", false},
      {"Game.7z", "Game.7z", true},
      {"Game.zip", "Game.zip", true},
      {"Game (Rev 1.1)", "Game (Rev 1.1)", false},  // the text after the dot holds a bracket
      {"Game.toolong", "Game.toolong", false},      // more than five characters: no suffix
      {"Game.", "Game.", false},
      {".nes", ".nes", false},
      {"Game", "Game", false},
      {"", "", false},
      {"a.b.gba", "a.b", false},
  };
  // The input name is streamed into each failure, because one loop covers the whole table and the
  // line alone would not tell the cases apart.
  for (const auto& c : cases) {
    auto [out, unlisted] = stripVimmExtension(c.name);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(unlisted, c.unlisted) << c.name;
  }
}

// Pins the fallback order and the cleaning of file names. "Home" and " THE VAULT " are rejected
// whatever their case and outer blanks, so the file name is used. There the suffix goes first,
// then bracketed groups, underscores, repeated blanks and dashes at either end; a trailing ", The"
// moves to the front. "(USA).nes" has nothing left after that, so both title and origin come back
// empty.
TEST(VimmTitle, PageTitleUnlessNoiseThenFileName) {
  struct Case {
    std::string page, file, title, from;
  } cases[] = {
      {"  Super Metroid ", "x.sfc", "Super Metroid", "page"},
      {"Home", "Metroid (USA).nes", "Metroid", "file"},
      {" THE VAULT ", "Metroid (USA).nes", "Metroid", "file"},
      {"", "Legend of Zelda, The - A Link to the Past (USA).sfc", "The Legend of Zelda - A Link to the Past", "file"},
      {"", "  _Sonic   the [b1]  Hedgehog {x} - ", "Sonic the Hedgehog", "file"},
      {"", "\u2014 Game \u2013.md", "Game", "file"},
      {"", "Game.7z", "Game.7z", "file"},
      {"vimm's lair", "", "", ""},
      {"", "(USA).nes", "", ""},
  };
  for (const auto& c : cases) {
    auto [title, from] = vimmTitle(c.page, c.file);
    EXPECT_EQ(title, c.title) << c.page << " | " << c.file;
    EXPECT_EQ(from, c.from) << c.page << " | " << c.file;
  }
}

// The host must be vimm.net itself or end in ".vimm.net": "notvimm.net" lacks the dot and
// "vimm.net.example.com" merely begins with the name, so both give an empty text. Normalising
// trims the ends, lowers the scheme and escapes a blank as %20, but leaves the host's case and an
// explicit port as they were. A broken escape such as "%zz" rejects the whole address.
TEST(VimmURL, OnlyHttpsOnTheSite) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {" https://vimm.net/vault/5 ", "https://vimm.net/vault/5"},
      {"HTTPS://Download.VIMM.net/download/?mediaId=5", "https://Download.VIMM.net/download/?mediaId=5"},
      {"https://vimm.net:443/vault/5", "https://vimm.net:443/vault/5"},
      {"https://vimm.net/a b", "https://vimm.net/a%20b"},
      {"http://vimm.net/vault/5", ""},
      {"https://example.com/vault/5", ""},
      {"https://notvimm.net/vault/5", ""},
      {"https://vimm.net.example.com/", ""},
      {"vimm.net/vault/5", ""},
      {"https://vimm.net/%zz", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(vimmURL(c.in), c.out) << c.in;
}

// The map hands its labels over as 3DO, Amiga, Neo Geo, so the expected text proves a sort by
// count. The two labels with count 2 keep alphabetical order between them.
TEST(DescribeCounts, LargestFirstTiesByLabel) {
  EXPECT_EQ(describeCounts({{"Neo Geo", 2}, {"3DO", 1}, {"Amiga", 2}}), "Amiga (2), Neo Geo (2), 3DO (1)");
  EXPECT_EQ(describeCounts({}), "");
}

TEST(VaultIdOrder, WholeNumbersByValueBeforeText) {
  // The awkward ids are chosen on purpose. "010" and "10" have equal value, so text decides and
  // "010" comes first. The twenty-digit id is larger than a 64-bit integer can hold, so a
  // comparison that parses into one would misplace it. The empty id and "-3" do not count as whole
  // numbers and sort by text, ahead of "1a" and "abc".
  const std::vector<std::string> ids{"100", "abc", "9", "10", "1a", "010", "", "99999999999999999999", "-3"};
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end(), vaultIdBefore);
  EXPECT_EQ(sorted, (std::vector<std::string>{"9", "010", "10", "100", "99999999999999999999", "", "-3", "1a", "abc"}));

  // A strict weak ordering over every triple, which the mixed rule (by value
  // only when both are numbers) is not: 9 < 10, 10 < "1a", "1a" < 9.
  for (const auto& a : ids) {
    // No id may come before itself; std::sort has undefined behaviour with a comparator that
    // breaks this.
    EXPECT_FALSE(vaultIdBefore(a, a)) << a;
    for (const auto& b : ids) {
      // Asymmetry: if a comes before b, b must not come before a.
      if (vaultIdBefore(a, b)) {
        EXPECT_FALSE(vaultIdBefore(b, a)) << a << " " << b;
      }
      for (const auto& c : ids) {
        // Transitivity is tested over all 729 triples of the nine ids, so a cycle between numeric
        // and text ids would show up here.
        if (vaultIdBefore(a, b) && vaultIdBefore(b, c)) {
          EXPECT_TRUE(vaultIdBefore(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
}

// ---- whole runs -------------------------------------------------------------------

constexpr std::string_view kSmallExport = R"({
  "version": 2,
  "generated_at": "2026-12-01T10:00:00Z",
  "source": "",
  "items": [
    {"vault_id": " 10 ", "title": "Super Metroid", "filename": "Super Metroid (USA).sfc", "platform": "Super Nintendo",
     "page_url": "https://vimm.net/vault/10", "play_url": "", "download_url": "https://download.vimm.net/download/?mediaId=10",
     "playable": true, "downloadable": true, "size_bytes": 3145728, "ejs": " snes "},
    {"vault_id": "9", "title": "Home", "filename": "Metroid (USA).nes", "platform": "Nintendo",
     "page_url": "http://vimm.net/vault/9", "download_url": "https://vimm.net/dl/9"},
    {"vault_id": "100", "title": "", "filename": "Game.7z", "platform": "Xbox", "play_url": "https://vimm.net/p/100"},
    {"vault_id": "  ", "title": "No id", "platform": "Nintendo", "play_url": "https://vimm.net/p/x"},
    {"vault_id": "200", "title": "Not yet scanned", "platform": ""},
    {"vault_id": "300", "title": "Sonic", "platform": "Genesis", "page_url": "https://example.com/sonic"},
    {"vault_id": "400", "title": "the vault", "platform": "Genesis", "download_url": "https://vimm.net/dl/400"}
  ]
})";

// The seven rows of kSmallExport split into three published (10, 9 and 100) and four skipped, each
// for a different reason: a blank id, no platform, no accepted address (300) and a noise title
// without a file name (400). The two rejected addresses are the http page of row 9, which is
// published all the same, and the example.com page of row 300. These and the suffix line are
// notes, not part of the four skips. Row 10 alone counts as playable, as it names a core; row 100
// has just a play address.
constexpr std::string_view kSmallReport =
    "read 7 rows from the export\n"
    "published 3 entries (3 added, 0 updated, 0 unchanged)\n"
    "  titles: 1 from the page, 2 recovered from a filename\n"
    "  machines: 2 entries on a system this site has a slug for, 1 without one\n"
    "skipped 4 rows:\n"
    "       1  not yet scanned (no platform, no file, no download or play URL)\n"
    "       1  no usable title from either the page or a filename\n"
    "       1  no verified target to offer\n"
    "       1  no vault id\n"
    "       2  URLs rejected for not being https on vimm.net\n"
    "       1  filenames ending in a suffix that was left alone\n"
    "playable in this site's player: 1 (the rest link to vimm.net)\n"
    "platforms published:\n"
    "       1  Nintendo             nes\n"
    "       1  Super Nintendo       snes\n"
    "       1  Xbox                 \u2014 no slug on this site \u2014\n";

TEST(ImportVimm, SmallExportIntoANewCatalogue) {
  TempDir dir;
  const std::string exportPath = dir.write("export.json", std::string(kSmallExport));
  // Neither "state" nor "nested" exists yet, so the run succeeds only if the parent directories
  // are created before the temporary file is opened.
  const std::string catalogue = dir.path() + "/state/nested/vimm.json";  // directories are made
  auto outcome = importVimm(exportPath, catalogue, kClock);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(outcome.report->String(), kSmallReport);
  EXPECT_EQ(outcome.report->Systems, (labelCounts{{"Nintendo", 1}, {"Super Nintendo", 1}, {"Xbox", 1}}));

  // Compares the exact bytes, so key order, compact form and omitted fields are all pinned.
  // Optional fields without a value are left out, yet "page" is written even when empty, as in
  // entry 9, whose http page was rejected. Entries come out as 9, 10, 100, although the export
  // lists 10 first, and the padded id and core of row 10 are stored trimmed.
  EXPECT_EQ(readText(catalogue),
            R"({"version":1,"source":"Vimm.net catalogue extension","generated_at":"2026-12-01T10:00:00Z",)"
            R"("imported_at":"2023-11-14T22:13:20Z","entries":[)"
            R"({"vault_id":"9","title":"Metroid","title_from":"file","file":"Metroid (USA).nes","platform":"Nintendo",)"
            R"("system":"nes","page":"","download":"https://vimm.net/dl/9"},)"
            R"({"vault_id":"10","title":"Super Metroid","title_from":"page","page_title":"Super Metroid",)"
            R"("file":"Super Metroid (USA).sfc","platform":"Super Nintendo","system":"snes",)"
            R"("page":"https://vimm.net/vault/10","download":"https://download.vimm.net/download/?mediaId=10",)"
            R"("size":3145728,"core":"snes"},)"
            R"({"vault_id":"100","title":"Game.7z","title_from":"file","file":"Game.7z","platform":"Xbox",)"
            R"("page":"","play":"https://vimm.net/p/100"}]})");
  // The rename must have consumed the temporary file; a leftover would mean that the last step was
  // a copy or never ran.
  EXPECT_FALSE(std::filesystem::exists(catalogue + ".tmp"));

  // The written file loads as the catalogue the server reads.
  auto store = loadVimmStore({.path = catalogue});
  // Reading back through loadVimmStore ties the writer's field names and types to those the reader
  // accepts.
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(vimmCount(store->get()), 3);

  // The same export again changes nothing.
  auto again = importVimm(exportPath, catalogue, kClock);
  // This run starts from the catalogue that the first one wrote. Published still says 3, because
  // it counts the entries in the result and not the changes; Unchanged takes over the 3 that were
  // Added before.
  ASSERT_FALSE(again.error);
  EXPECT_EQ(again.report->Published, 3);
  EXPECT_EQ(again.report->Added, 0);
  EXPECT_EQ(again.report->Updated, 0);
  EXPECT_EQ(again.report->Unchanged, 3);
}

// The ids stand as 7, 5, 3, out of order, so a run that fails to sort is noticed. The Saturn entry
// has no system, which makes it the one counted under NoSlug after a merge.
constexpr std::string_view kExisting = R"({"version":1,"source":"older export","generated_at":"2026-01-01T00:00:00Z",
  "imported_at":"2026-01-02T00:00:00Z","entries":[
  {"vault_id":"7","title":"Kirby","title_from":"page","page_title":"Kirby","platform":"Game Boy","system":"gb",
   "page":"https://vimm.net/vault/7","play":"https://vimm.net/p/7","download":"https://vimm.net/d/7","size":4096},
  {"vault_id":"5","title":"Zelda","title_from":"page","page_title":"Zelda","platform":"Nintendo","system":"nes",
   "page":"https://vimm.net/vault/5","play":"https://vimm.net/p/5"},
  {"vault_id":"3","title":"Untouched","title_from":"page","page_title":"Untouched","platform":"Saturn",
   "page":"https://vimm.net/vault/3","download":"https://vimm.net/d/3","core":"yabause"}
]})";

TEST(ImportVimm, TheCatalogueIsSyncedWithItsFolder) {
  TempDir dir;
  const std::string exportPath = dir.write("export.json", std::string(kSmallExport));
  const std::string catalogue = dir.path() + "/vimm.json";
  // Declared before the import so that the syncs made during the run fall within its lifetime.
  tq::testing::SyncLog syncs;
  auto outcome = importVimm(exportPath, catalogue, kClock);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  // Syncing the file alone is not enough: on POSIX systems the new name left by a rename may be
  // lost in a crash until the directory holding it is synced as well.
  EXPECT_TRUE(syncs.syncedWithFolder(catalogue)) << ::testing::PrintToString(syncs.paths());
}

// Each of the four resulting entries takes a different path. 7 gets a new play address and is
// updated; 5 is in the export but brings nothing new; 12 is added; 3 is absent from the export and
// must survive. Row 5 has neither title nor address of its own and still is not skipped, since the
// stored entry supplies both.
TEST(ImportVimm, MergesIntoTheExistingCatalogue) {
  TempDir dir;
  const std::string catalogue = dir.write("vimm.json", std::string(kExisting));
  const std::string exportPath = dir.write("export.json", R"({"source":"  ","generated_at":"","items":[
    {"vault_id":"7","platform":"Game Boy","play_url":"https://vimm.net/p/7b","download_url":"  ","title":"Home"},
    {"vault_id":"5","platform":"Nintendo","play_url":""},
    {"vault_id":"12","platform":"Game Boy Color","title":"Tetris DX","play_url":"https://vimm.net/p/12"}
  ]})");
  auto outcome = importVimm(exportPath, catalogue, kClock);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  const vimmImportReport& r = *outcome.report;
  // The counters cover the merged catalogue and not just the export's rows: 1 added, 1 updated and
  // 2 unchanged make the 4 published, and the titles from the page likewise include the stored
  // ones.
  EXPECT_EQ(r.Published, 4);
  EXPECT_EQ(r.Added, 1);
  EXPECT_EQ(r.Updated, 1);
  EXPECT_EQ(r.Unchanged, 2);
  EXPECT_EQ(r.NoSlug, 1);  // the untouched Saturn entry
  EXPECT_EQ(r.TitlesFromPage, 4);
  EXPECT_EQ(r.Systems, (labelCounts{{"Game Boy", 1}, {"Game Boy Color", 1}, {"Nintendo", 1}, {"Saturn", 1}}));

  vimmCatalogue written;
  // Decoded into the structure here, because the checks below concern single fields and should not
  // break when the layout of the JSON changes.
  ASSERT_TRUE(json::decodeWhole(readText(catalogue), written, json::kUnlimited));
  EXPECT_EQ(written.source, "older export");  // a blank export source does not count
  EXPECT_EQ(written.generated_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(written.imported_at, "2023-11-14T22:13:20Z");
  ASSERT_EQ(written.entries.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& e : written.entries) ids.push_back(e.vault_id);
  // Sorting as plain text would put "12" first; by value it belongs last.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "5", "7", "12"}));

  const vimmEntry& untouched = written.entries[0];
  EXPECT_EQ(untouched.title, "Untouched");
  EXPECT_EQ(untouched.core, "yabause");
  EXPECT_EQ(untouched.system, "");
  const vimmEntry& kirby = written.entries[2];
  EXPECT_EQ(kirby.play, "https://vimm.net/p/7b");        // the new address
  EXPECT_EQ(kirby.download, "https://vimm.net/d/7");     // a blank one keeps the stored address
  EXPECT_EQ(kirby.page_title, "Kirby");                  // a noise title keeps the stored one
  EXPECT_EQ(kirby.size, 4096);
  EXPECT_EQ(written.entries[1].play, "https://vimm.net/p/5");
  EXPECT_EQ(written.entries[3].title, "Tetris DX");
  EXPECT_EQ(written.entries[3].system, "gbc");
}

// For each broken input the error must name the step that failed, no report may come back, and the
// old catalogue must stay as it was. The last case is well-formed JSON whose entry is a number
// instead of an object, so a wrong shape counts as unreadable just like broken syntax.
TEST(ImportVimm, UnreadableInputsWriteNothing) {
  struct Case {
    std::string name;
    std::optional<std::string> exportText;     // nullopt: no export file
    std::optional<std::string> catalogueText;  // nullopt: no catalogue file
    std::string errorStart;
  } cases[] = {
      {"missing export", std::nullopt, std::string(kExisting), "read export: "},
      {"malformed export", "{\"items\": [", std::string(kExisting), "parse export: "},
      {"export of the wrong shape", R"({"items": {"vault_id": "1"}})", std::string(kExisting), "parse export: "},
      {"trailing text", R"({"items": []} {})", std::string(kExisting), "parse export: "},
      {"malformed catalogue", R"({"items": []})", "{\"entries\": [1]}", "existing catalogue CATALOGUE is unreadable: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string exportPath = dir.path() + "/export.json";
    if (c.exportText) dir.write("export.json", *c.exportText);
    // Each case in the table sets catalogueText, which is what permits the unchecked dereference
    // here and in the final comparison. A case without a catalogue would need a check first.
    const std::string catalogue = dir.write("vimm.json", *c.catalogueText);
    auto outcome = importVimm(exportPath, catalogue, kClock);
    ASSERT_TRUE(outcome.error) << c.name;
    EXPECT_FALSE(outcome.report) << c.name;
    std::string want = c.errorStart;
    // The temporary path is known only at run time, so the table holds the nine-letter word
    // CATALOGUE and the real path is put in its place.
    if (auto at = want.find("CATALOGUE"); at != std::string::npos) want.replace(at, 9, catalogue);
    // Only the start is compared, as the rest of the message is the detail from the file or JSON
    // layer.
    EXPECT_EQ(outcome.error->text().substr(0, want.size()), want) << c.name << ": " << outcome.error->text();
    EXPECT_EQ(readText(catalogue), *c.catalogueText) << c.name;
  }

  // A catalogue path that cannot be read at all (here a directory).
  TempDir dir;
  const std::string exportPath = dir.write("export.json", std::string(kSmallExport));
  // A missing catalogue just means a new one, but a path that exists and cannot be read must stop
  // the run; otherwise the import would start from nothing and lose the stored entries. The
  // message differs from the one for bad content.
  std::filesystem::create_directory(dir.path() + "/vimm.json");
  auto outcome = importVimm(exportPath, dir.path() + "/vimm.json", kClock);
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.report);
  EXPECT_TRUE(outcome.error->text().starts_with("read catalogue: ")) << outcome.error->text();
}

// Labels are trimmed but matched with case: " Neo Geo " adds to "Neo Geo" for a count of 2, "
// Nintendo " is known, "nintendo" is not. The 3DO row is counted even though its id is blank, so
// platforms are checked before rows are skipped for other reasons. One unknown label holds back
// the whole run, including the good row 4.
TEST(ImportVimm, UnknownPlatformsStopBeforeWriting) {
  TempDir dir;
  const std::string catalogue = dir.write("vimm.json", std::string(kExisting));
  const std::string exportPath = dir.write("export.json", R"({"items":[
    {"vault_id":"1","platform":"Neo Geo","play_url":"https://vimm.net/p/1","title":"A"},
    {"vault_id":"2","platform":" Neo Geo ","title":"B"},
    {"vault_id":"","platform":"3DO"},
    {"vault_id":"4","platform":" Nintendo ","title":"C","play_url":"https://vimm.net/p/4"},
    {"vault_id":"5","platform":"nintendo"}
  ]})");
  auto outcome = importVimm(exportPath, catalogue, kClock);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->text(),
            "unknown Vimm platforms: Neo Geo (2), 3DO (1), nintendo (1) -- add them to vimmSystems in vimm, mapping "
            "to a slug from systems or to \"\" where this site has none");
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(outcome.report->Read, 5);
  // Only Read is filled in, because the run stops before merging. The lines for rejected addresses
  // and odd suffixes are missing here, as they are printed only when their count is above zero,
  // while the four skip reasons are printed even at zero.
  EXPECT_EQ(outcome.report->String(),
            "read 5 rows from the export\n"
            "published 0 entries (0 added, 0 updated, 0 unchanged)\n"
            "  titles: 0 from the page, 0 recovered from a filename\n"
            "  machines: 0 entries on a system this site has a slug for, 0 without one\n"
            "skipped 0 rows:\n"
            "       0  not yet scanned (no platform, no file, no download or play URL)\n"
            "       0  no usable title from either the page or a filename\n"
            "       0  no verified target to offer\n"
            "       0  no vault id\n"
            "playable in this site's player: 0 (the rest link to vimm.net)\n"
            "platforms published:\n");
  EXPECT_EQ(readText(catalogue), kExisting);
}

// The merge itself succeeds, so the report is complete and Published is 3; only the write fails.
// Error and report must therefore come back together.
TEST(ImportVimm, FailedWriteKeepsTheCatalogueAndReports) {
  TempDir dir;
  const std::string exportPath = dir.write("export.json", std::string(kSmallExport));
  const std::string catalogue = dir.path() + "/vimm.json";
  // The temporary file cannot be created where a directory stands.
  std::filesystem::create_directory(catalogue + ".tmp");
  auto outcome = importVimm(exportPath, catalogue, kClock);
  ASSERT_TRUE(outcome.error);
  ASSERT_TRUE(outcome.report);
  EXPECT_EQ(outcome.report->Published, 3);
  // The rename must not happen after a failed write, so nothing appears under the final name.
  EXPECT_FALSE(std::filesystem::exists(catalogue));
}

// An empty path makes the run a rehearsal: it merges into an empty catalogue and reports the same
// numbers as a real first import.
TEST(ImportVimm, EmptyCataloguePathOnlyReports) {
  TempDir dir;
  const std::string exportPath = dir.write("export.json", std::string(kSmallExport));
  auto outcome = importVimm(exportPath, "", kClock);
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.report->String(), kSmallReport);
}

// Counts are right-aligned to eight columns and labels padded to twenty characters plus one blank.
// The accented letter takes two bytes in UTF-8, so padding by bytes would leave that row one
// column short.
TEST(ImportReport, WideLabelsPadByCharacter) {
  vimmImportReport r;
  r.Systems = {{"Sega CD", 12}, {"Caf\u00e9 Machine", 3}};
  const std::string text = r.String();
  EXPECT_NE(text.find("      12  Sega CD              \u2014 no slug on this site \u2014\n"), std::string::npos) << text;
  // Twelve characters (thirteen bytes) padded to twenty characters.
  EXPECT_NE(text.find("       3  Caf\u00e9 Machine         \u2014 no slug on this site \u2014\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace tq::search
