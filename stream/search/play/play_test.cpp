/*
 * Tests the file and query helpers directly, and the play routes against a local fake server
 * standing in for the archive. A resolver test registers `/metadata/<id>` replies, makes a
 * playArchive whose base address is that server, and calls `ask`, which runs the handler and
 * parses its JSON. `last` keeps the raw response for header and exact-body checks. Replies have to
 * be registered before an id is first asked, because the resolver caches what it read, failures
 * included.
 */
#include "search/play/play.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "search/access/auth_test_support.h"
#include "search/access/owner.h"
#include "search/archive/archive_files.h"
#include "search/archive/body_limit.h"
#include "search/play/firmware/fake_bios_library.h"
#include "search/play/play_files.h"

namespace tq::search {
namespace {

using testing_support::fakeBiosLibrary;
using tq::testing::FakeServer;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

TEST(PlayFiles, Helpers) {
  struct SizeCase {
    std::string in;
    int64_t want;
  };
  // The size is the leading run of digits after trimming, so "12abc" gives 12. Empty, non-numeric
  // and negative text gives -1, and so does the twenty-digit number, which is past the int64_t
  // maximum of 9223372036854775807.
  for (const auto& c : std::vector<SizeCase>{{"123", 123}, {" 42 ", 42}, {"+7", 7}, {"12abc", 12}, {"", -1},
                                             {"  ", -1}, {"abc", -1}, {"-5", -1}, {"99999999999999999999", -1}}) {
    EXPECT_EQ(parseArchiveSize(c.in), c.want) << c.in;
  }
  // The slash stays as a path separator, while "#" and "?" have to be escaped or they would start
  // a fragment or a query.
  EXPECT_EQ(archiveFilePath("roms/Super Mario #1?.nes"), "roms/Super%20Mario%20%231%3F.nes");

  struct NameCase {
    std::string base, core, want;
  };
  // Characters such as ":", "?" and "<" are removed, and a .zip name gets the core's own
  // extension. "?.zip" for segaMS loses its whole stem, so "game" is put in and .sms added.
  // "?.nes" already fits its core and is left as ".nes", while "?" has nothing left and becomes
  // "game".
  const NameCase names[] = {
      {"Sonic: The Hedgehog (USA).zip", "segaGG", "Sonic The Hedgehog (USA).gg"},
      {"?.nes", "nes", ".nes"},
      {"?", "nes", "game"},
      {".zip", "segaGG", ".zip.gg"},  // a leading dot is no extension
      {"?.zip", "segaMS", "game.sms"},
      {"a<b>c|d.nes", "nes", "abcd.nes"},
  };
  for (const auto& c : names) EXPECT_EQ(emulatorFileName(c.base, c.core), c.want) << c.base;
  // The whole address becomes one query value, so ":" and "/" are escaped too and the space turns
  // into "+", unlike the %20 of a path.
  EXPECT_EQ(relayAddress("https://archive.org/download/x/a b.zip"),
            "/bridge/iptv?u=https%3A%2F%2Farchive.org%2Fdownload%2Fx%2Fa+b.zip");
}

TEST(PlayOptions, Parse) {
  auto o = parsePlayOptions(url::parseQuery("bios=coleco,%20psx,nes&isolated=1"));
  ASSERT_TRUE(o.BIOS.has_value());
  // The list is split at commas and each name trimmed, which keeps " psx". The name nes is dropped
  // from it.
  EXPECT_EQ(*o.BIOS, (std::set<std::string>{"coleco", "psx"}));
  EXPECT_TRUE(o.Isolated);
  o = parsePlayOptions(url::parseQuery("bios=nes&bios=amiga&isolated=true"));
  // A repeated `bios` parameter is read past its first value: amiga comes from the second one.
  EXPECT_EQ(*o.BIOS, (std::set<std::string>{"amiga"}));
  // Only "1" turns isolation on; "true" does not.
  EXPECT_FALSE(o.Isolated);
  o = parsePlayOptions(url::parseQuery("bios=nes,COLECO"));
  // Names are matched with their case, so COLECO is dropped like nes. With no name left the option
  // is unset, not an empty set.
  EXPECT_FALSE(o.BIOS.has_value());
}

// Splices its arguments into the JSON unescaped: `emulator` must already be escaped for a JSON
// string, `files` must be a whole list, and `extra` must begin with a comma. The spaces around the
// title are there to be trimmed.
std::string item(const std::string& emulator, const std::string& files, const std::string& extra = "") {
  return R"({"metadata":{"identifier":"g","title":" A Game ","emulator":")" + emulator + "\"" + extra +
         R"(},"files":)" + files + "}";
}

class PlayResolver : public testing_support::AuthFixture {
 protected:
  // Makes "sub-owner" the owner's subject. `ask` puts the same value in the session when it plays
  // the owner, so the two have to change together.
  PlayResolver() { cfg.Owner = loadOwnerPolicyFromValues("sub-owner", ""); }

  // Each call gives a resolver with an empty cache. The sources are the firmware libraries it may
  // offer, and with none given only the caller's own or built-in firmware can lift a block.
  std::shared_ptr<playArchive> make(std::vector<firmwareSource> sources = {}) {
    playSettings s;
    // The slash at the end is deliberate: the expected addresses have a single one, so the
    // resolver must cope with a base that ends in it.
    s.base = fake.url() + "/";
    s.userAgent = "tq-test/1";
    s.sources = std::move(sources);
    return std::make_shared<playArchive>(std::move(s), cfg);
  }

  // The answer of the route for `query`, parsed; the recorder is kept in last.
  json::Value ask(playArchive& play, const std::string& query, bool owner = false) {
    auto r = makeRequest("GET", "/api/play/archive?" + query);
    if (owner) {
      // The cookie is encoded with the same `cfg` the resolver was made with, so the resolver can
      // read the session back.
      session s{.User = "alice", .Exp = 2'000'000'000, .Sub = "sub-owner"};
      r.header.set("Cookie", "veskit_session=" + *cfg.encode(s));
    }
    // Replaced on each call, so a body needed after the next `ask` has to be copied first.
    last = ResponseRecorder();
    play.handleArchive(last, r);
    // An item that cannot be played is still a 200 with its reasons in the body, so this helper
    // does not suit requests that are refused.
    EXPECT_EQ(last.status(), 200) << last.body();
    auto v = json::parseWhole(last.body());
    EXPECT_TRUE(v.has_value()) << last.body();
    return v ? *v : json::Value();
  }

  // Gives "" for a missing key, an empty text and a value that is not a string alike. Tests that
  // need to tell these apart use find() themselves.
  static std::string str(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr && m->isString() ? m->str() : std::string();
  }
  static std::string reason(const json::Value& v, std::string_view field = "code") {
    const json::Value* rs = v.find("reasons");
    if (rs == nullptr || rs->items().size() != 1) return "<none>";
    return str(rs->items()[0], field);
  }

  FakeServer fake;
  ResponseRecorder last;
};

TEST_F(PlayResolver, MissingIdIs400) {
  auto play = make();
  // The slash rules "a/b" out as an identifier, and it is no item address either.
  auto r = makeRequest("GET", "/api/play/archive?id=a/b");
  ResponseRecorder rec;
  play->handleArchive(rec, r);
  EXPECT_EQ(rec.status(), 400);
  EXPECT_EQ(rec.body(),
            "{\"error\":\"id is required: an Internet Archive identifier, or any Internet Archive item URL\"}\n");
}

TEST_F(PlayResolver, EveryBranchWithItsTexts) {
  fake.handle("/metadata/down", [](http::ResponseWriter& w, http::Request&) {
    w.writeHeader(503);
    (void)w.write("busy");
  });
  // A good answer with nothing in it means the item does not exist. It must not be reported like
  // the 503 above, which leaves the question open.
  fake.reply("/metadata/nothing", 200, "{}");
  fake.reply("/metadata/plain", 200, R"({"metadata":{"identifier":"plain","title":" Plain "},"files":[]})");
  // The JSON text carries an escaped quote, so the emulator's name is weird"emu. The expected
  // detail shows it quoted and escaped again.
  fake.reply("/metadata/odd", 200, item("weird\\\"emu", "[]"));
  fake.reply("/metadata/intv", 200, item("intv", "[]"));
  fake.reply("/metadata/mame", 200, item("mame", "[]"));
  fake.reply("/metadata/coleco", 200, item("coleco", R"([{"name":"g.col","size":"100"}])", R"(,"emulator_ext":"col")"));
  fake.reply("/metadata/dos", 200, item("dosbox", R"([{"name":"g.zip","size":"100"}])", R"(,"emulator_ext":"zip")"));
  // g.nes would suit the machine, but the item declares no extension, and a payload is not guessed
  // from file names.
  fake.reply("/metadata/noext", 200, item("nes", R"([{"name":"g.nes","size":"1"}])"));
  fake.reply("/metadata/wrongext", 200, item("nes", R"([{"name":"g.nes","size":"1"}])", R"(,"emulator_ext":["zip","7z"])"));
  // One byte past the limit: 512 * 1024 * 1024 is 536870912. Both sizes round to "512.0 MiB" in
  // the expected text.
  fake.reply("/metadata/big", 200, item("nes", R"([{"name":"dir/big.nes","size":"536870913"}])", R"(,"emulator_ext":"nes")"));

  struct Case {
    std::string id, query;
    std::string route;
    // True on the archive route as well, since the item then runs in the archive's own player.
    // Only the "none" route is not playable.
    bool playable;
    std::string code, detail;
  };
  const std::string arcade =
      "Arcade games need a romset built for the exact emulator reading it. The Internet Archive's own player uses the "
      "build these were prepared for; ours would not.";
  // coleco and dos come twice with different queries and must get different answers from one item,
  // so the caller's options have to be applied after the cached summary is read. The dos row with
  // "isolated=true" stays blocked because only "1" is accepted.
  const Case cases[] = {
      {"down", "", "none", false, "upstream",
       "the Internet Archive did not answer for this item, so whether it plays is unknown."},
      {"nothing", "", "none", false, "not_found", "the Internet Archive has no item with this identifier."},
      {"plain", "", "none", false, "not_emulated",
       "this item is not an emulated one -- the Internet Archive declares no emulator for it, so there is nothing "
       "to run."},
      {"odd", "", "archive", true, "no_core",
       "the Internet Archive runs this on \"weird\\\"emu\", which is not a machine this player has a core for. "
       "Their own player will run it."},
      {"intv", "", "archive", true, "no_core",
       "there is no browser emulator core for the Intellivision, and no other machine's core will run its software. "
       "The Internet Archive's own player will run it."},
      {"mame", "", "archive", true, "no_core", arcade},
      {"coleco", "", "archive", true, "needs_bios", std::string(blockedSystems().at("coleco").Detail)},
      {"coleco", "bios=coleco", "emulatorjs", true, "<none>", ""},
      {"dos", "isolated=true", "archive", true, "needs_isolation", std::string(blockedSystems().at("dos").Detail)},
      {"dos", "isolated=1", "emulatorjs", true, "<none>", ""},
      {"noext", "", "archive", true, "no_payload",
       "this item declares no file for NES to load, so there is nothing to hand the emulator."},
      {"wrongext", "", "archive", true, "no_payload",
       "this item names \"zip, 7z\" as its payload but has no file with that extension, so there is nothing to hand "
       "the emulator."},
      {"big", "", "archive", true, "too_large",
       "big.nes is 512.0 MiB, past the 512.0 MiB a browser tab will hold for one game. Their player streams it "
       "instead of loading it whole."},
  };
  // One resolver serves all rows, so later rows for an id are answered with its summary already
  // cached.
  auto play = make();
  for (const auto& c : cases) {
    auto v = ask(*play, "id=" + c.id + "&" + c.query);
    const std::string what = c.id + "?" + c.query;
    EXPECT_EQ(str(v, "id"), c.id) << what;
    EXPECT_EQ(str(v, "domain"), "game") << what;
    EXPECT_EQ(str(v, "type"), "release") << what;
    EXPECT_EQ(str(v, "route"), c.route) << what;
    EXPECT_EQ(v.find("playable")->boolean(), c.playable) << what;
    // `touch` goes with the in-page emulator only; on the other routes it is written as false.
    EXPECT_EQ(v.find("touch")->boolean(), c.route == "emulatorjs") << what;
    EXPECT_EQ(reason(v), c.code) << what;
    if (!c.detail.empty()) EXPECT_EQ(reason(v, "detail"), c.detail) << what;
    if (c.route == "archive") {
      EXPECT_EQ(str(v, "embed"), fake.url() + "/embed/" + c.id) << what;
    }
  }
  auto v = ask(*play, "id=plain");
  EXPECT_EQ(str(v, "title"), "Plain");
  // An item that declares no emulator has the key left out rather than written empty.
  EXPECT_EQ(v.find("emulator"), nullptr);

  // The firmware requirement is offered on the needs_bios answer.
  v = ask(*play, "id=coleco");
  ASSERT_NE(v.find("biosNeeded"), nullptr);
  EXPECT_EQ(str(*v.find("biosNeeded"), "system"), "coleco");
  EXPECT_EQ(str(*v.find("biosNeeded"), "label"), "ColecoVision BIOS");
  // The requirement is described even while nobody supplies the firmware; the missing source is
  // what says so.
  EXPECT_EQ(v.find("biosNeeded")->find("source"), nullptr);
  v = ask(*play, "id=coleco&bios=coleco");
  EXPECT_EQ(str(*v.find("biosNeeded"), "source"), "yours");
  // Firmware the caller already holds needs no download, so no address is given.
  EXPECT_EQ(v.find("biosNeeded")->find("url"), nullptr);

  // Failures are remembered: the archive was asked once for "down".
  EXPECT_EQ(fake.requestCount("/metadata/down"), 1u);
  auto reqs = fake.requests();
  // Stops the test before the first request is read from an empty list. That request is the one
  // for "down", the first row.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header.get("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header.get("User-Agent"), "tq-test/1");
}

// The guide every NES answer carries: the core's buttons and their keys.
const std::string kNesGuide =
    R"({"controls":[{"button":"A","key":"Z"},{"button":"B","key":"X"},{"button":"SELECT","key":"V"},)"
    R"({"button":"START","key":"Enter"},{"button":"UP","key":"↑"},{"button":"DOWN","key":"↓"},)"
    R"({"button":"LEFT","key":"←"},{"button":"RIGHT","key":"→"},{"button":"SWAP DISKS","key":"Q"},)"
    R"({"button":"EJECT/INSERT DISK","key":"E"},{"button":"QUICK SAVE STATE","key":"1"},)"
    R"({"button":"QUICK LOAD STATE","key":"2"},{"button":"CHANGE STATE SLOT","key":"3"}],"controlsFor":"NES"})";

TEST_F(PlayResolver, EmulatorAnswerInFull) {
  // The emulator is declared as " NES ". The answer keeps its upper case after trimming, while the
  // lookup still finds the platform and core "nes".
  fake.reply("/metadata/smb", 200, R"({"metadata":{"identifier":"smb","title":"Super Mario","emulator":" NES ",)"
                              R"("emulator_ext":"nes"},"files":[{"name":"roms/Super Mario.nes","size":"40976"}]})");
  auto play = make();
  ask(*play, "id=" + fake.url() + "/details/smb?tab=about");  // an item address on the archive's host
  // The full item address above and this plain identifier name the same item; the body compared
  // below is the one for the plain form.
  ask(*play, "id=smb");
  const std::string base = fake.url();
  const std::string direct = base + "/download/smb/roms/Super%20Mario.nes";
  // The whole body is compared, which pins the field order and the final newline. The one file
  // gets three addresses: `fetch` under /cors/, `direct` under /download/, and `url`, which is the
  // direct address passed through the relay.
  EXPECT_EQ(last.body(),
            "{\"id\":\"smb\",\"title\":\"Super Mario\",\"domain\":\"game\",\"type\":\"release\",\"emulator\":\"NES\","
            "\"platform\":\"nes\",\"system\":\"NES\",\"playable\":true,\"route\":\"emulatorjs\",\"core\":\"nes\","
            "\"coreFile\":\"fceumm\",\"rom\":{\"name\":\"Super Mario.nes\",\"file\":\"Super Mario.nes\",\"fetch\":\"" +
                base + "/cors/smb/roms/Super%20Mario.nes\",\"url\":\"" + relayAddress(direct) + "\",\"direct\":\"" +
                direct + "\",\"sizeBytes\":40976},\"embed\":\"" + base + "/embed/smb\",\"guide\":" + kNesGuide +
                ",\"touch\":true}\n");
  EXPECT_EQ(last.headers().get("Cache-Control"), "public, max-age=60");
}

TEST_F(PlayResolver, GuideComesFromTheSameMetadataAndStaysOnEveryRoute) {
  // The item declares no emulator, so the guide has to be built apart from the choice of route.
  // The description carries a tag and an entity to show that markup is removed and "&amp;" becomes
  // "&".
  fake.reply("/metadata/withguide", 200,
             R"({"metadata":{"identifier":"withguide","title":"T","description":"<b>Jump</b> &amp; run",)"
             R"("emulator_instructions":"Press F1"},"files":[{"name":"manual.pdf","format":"Text PDF","size":"10"}]})");
  auto play = make();
  auto answer = ask(*play, "id=withguide");
  EXPECT_EQ(reason(answer), "not_emulated");
  const json::Value* guide = answer.find("guide");
  ASSERT_NE(guide, nullptr) << last.body();
  EXPECT_EQ(str(*guide, "description"), "Jump & run");
  EXPECT_EQ(str(*guide, "notes"), "Press F1");
  // The instructions were written for the archive's player, and the answer marks them so, since
  // their keys need not hold elsewhere.
  EXPECT_EQ(str(*guide, "notesFor"), "archive");
  const json::Value* manuals = guide->find("manuals");
  ASSERT_NE(manuals, nullptr);
  ASSERT_EQ(manuals->items().size(), 1u);
  EXPECT_EQ(str(manuals->items()[0], "url"), fake.url() + "/download/withguide/manual.pdf");
  EXPECT_EQ(fake.requests().size(), 1u) << "the guide costs no request of its own";
}

// Items with very many files: the cache keeps the answer's few values, not
// the file lists, and the answers read from it are the same.
TEST_F(PlayResolver, TheCacheKeepsSummariesNotFileLists) {
  auto play = make();
  for (int n = 0; n < 10; ++n) {
    std::string files = R"([{"name":"g.nes","size":"100"},{"name":"Game Manual.pdf","format":"Text PDF","size":"9"})";
    for (int i = 0; i < 20000; ++i) files += R"(,{"name":"scans/page)" + std::to_string(i) + R"(.jpg","size":"1"})";
    files += "]";
    const std::string id = "many" + std::to_string(n);
    fake.reply("/metadata/" + id, 200,
               R"({"metadata":{"identifier":")" + id + R"(","title":"Big","emulator":"nes","emulator_ext":"nes"},)"
               R"("files":)" + files + "}");
    auto first = ask(*play, "id=" + id);
    EXPECT_TRUE(first.find("playable")->boolean()) << last.body();
    // Copied, because the second `ask` replaces `last`.
    const std::string firstBody = last.body();
    ask(*play, "id=" + id);
    EXPECT_EQ(last.body(), firstBody) << "the cached answer is the read one";
    // Two answers from one request: without it the equal bodies would not prove that the second
    // came from the cache.
    EXPECT_EQ(fake.requestCount("/metadata/" + id), 1u);
  }
  // Ten items of twenty thousand files each: a few KiB in all.
  EXPECT_EQ(play->metaCache().size(), 10u);
  // 40960 bytes for ten entries that were read from 200020 files, so the count cannot include the
  // lists.
  EXPECT_LT(play->metaCache().bytes(), 10u * 4096) << play->metaCache().bytes();
}

TEST_F(PlayResolver, MetadataPastTheBodyLimitIsNoAnswer) {
  // The description alone is as long as the limit, so the JSON around it takes the body past it.
  fake.reply("/metadata/huge", 200, item("nes", R"([{"name":"g.nes","size":"100"}])",
                                         R"(,"emulator_ext":"nes","description":")" +
                                             std::string(kArchiveMetadataBodyLimit, 'x') + "\""));
  auto play = make();
  // Reads the metadata directly to see the error's text, which the route does not pass on: there
  // the failure is the general "upstream".
  auto meta = play->metadata(Context::background(), "huge");
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().text(), "archive metadata huge: the answer is larger than 16.0 MiB");
  EXPECT_EQ(reason(ask(*play, "id=huge")), "upstream");
}

TEST_F(PlayResolver, SizeBoundsAndStreamOnly) {
  auto sized = [&](const std::string& id, int64_t size, const std::string& extra = "") {
    fake.reply("/metadata/" + id, 200, item("nes", R"([{"name":"g.nes","size":")" + std::to_string(size) + "\"}]",
                                       R"(,"emulator_ext":"nes")" + extra));
  };
  // Both limits are inclusive. A file of exactly kMaxDirectBytes still plays, and one of exactly
  // kMaxRelayBytes still gets a relay address, which one byte more loses.
  sized("max", kMaxDirectBytes);
  sized("relaymax", kMaxRelayBytes);
  sized("relayover", kMaxRelayBytes + 1);
  sized("stream", 1000, R"(,"collection":["stream_only"])");
  auto play = make();

  auto v = ask(*play, "id=max");
  EXPECT_EQ(str(v, "route"), "emulatorjs");
  // At 512 MiB the file is far past the relay's 48 MiB, so it plays without a relay address.
  EXPECT_EQ(str(*v.find("rom"), "url"), "");
  EXPECT_EQ(v.find("rom")->find("sizeBytes")->numberText(), "536870912");

  v = ask(*play, "id=relaymax");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(str(*v.find("rom"), "url").rfind("/bridge/iptv?u=", 0), 0u);
  v = ask(*play, "id=relayover");
  ASSERT_NE(v.find("rom")->find("url"), nullptr) << "url is always written";
  EXPECT_EQ(str(*v.find("rom"), "url"), "");
  EXPECT_NE(v.find("rom")->find("direct"), nullptr);

  v = ask(*play, "id=stream");
  EXPECT_TRUE(v.find("streamOnly")->boolean());
  // A stream-only item loses its `direct` address but keeps the other two, so it still plays here
  // without a plain download address being shown.
  EXPECT_EQ(v.find("rom")->find("direct"), nullptr);
  EXPECT_EQ(str(*v.find("rom"), "fetch"), fake.url() + "/cors/stream/g.nes");
  EXPECT_EQ(str(*v.find("rom"), "url"), relayAddress(fake.url() + "/download/stream/g.nes"));
}

TEST_F(PlayResolver, FirmwareByCallerAndPrivateAnswers) {
  fake.reply("/metadata/col", 200, item("coleco", R"([{"name":"g.col","size":"100"}])", R"(,"emulator_ext":"col")"));
  fake.reply("/metadata/ps", 200, item("psx", R"([{"name":"g.cue","size":"100"}])", R"(,"emulator_ext":"cue")"));
  fake.reply("/metadata/nes", 200, item("nes", R"([{"name":"g.nes","size":"100"}])", R"(,"emulator_ext":"nes")"));
  auto disk = std::make_shared<fakeBiosLibrary>();
  auto archive = std::make_shared<fakeBiosLibrary>();
  // The size of 8 is the length of "DISKBIOS". Only the disk library has the firmware at first, so
  // who is asking decides the answer.
  disk->add(libraryFirmware{.Core = "coleco", .Name = "coleco.rom", .Size = 8, .SHA1 = "d"}, "DISKBIOS");
  auto play = make({{"disk", disk}, {"archive", archive}});

  // The owner is offered the owner's directory, privately.
  auto v = ask(*play, "id=col", /*owner=*/true);
  EXPECT_EQ(str(v, "route"), "emulatorjs");
  EXPECT_EQ(str(*v.find("biosNeeded"), "source"), "disk");
  EXPECT_EQ(str(*v.find("biosNeeded"), "file"), "coleco.rom");
  EXPECT_EQ(str(*v.find("biosNeeded"), "url"), "/api/play/bios/disk/coleco/coleco.rom");
  EXPECT_EQ(v.find("biosNeeded")->find("sizeBytes")->numberText(), "8");
  // The same address answers the owner and a visitor differently, so a shared cache must not store
  // it.
  EXPECT_EQ(last.headers().get("Cache-Control"), "no-store, private");

  // A visitor is not told the game runs: the firmware address would refuse them.
  v = ask(*play, "id=col");
  EXPECT_EQ(str(v, "route"), "archive");
  EXPECT_EQ(reason(v), "needs_bios");
  EXPECT_EQ(v.find("biosNeeded")->find("source"), nullptr);
  // The visitor's refusal is kept out of caches as well, or the owner could be handed it.
  EXPECT_EQ(last.headers().get("Cache-Control"), "no-store, private");

  // Once the archive's hosts have it, visitors play from there.
  archive->add(libraryFirmware{.Core = "coleco", .Name = "colecovision.rom", .Size = 9, .SHA1 = "a"}, "ARCHBIOS1",
               false);
  // The same resolver now answers differently, so the earlier needs_bios result was not
  // remembered: the libraries are asked again for each answer, though the item's metadata is
  // cached.
  v = ask(*play, "id=col");
  EXPECT_EQ(str(v, "route"), "emulatorjs");
  EXPECT_EQ(str(*v.find("biosNeeded"), "url"), "/api/play/bios/archive/coleco/colecovision.rom");

  // The built-in firmware, after the sources were asked.
  const int asked = archive->firmware.load();
  // Neither library has psx firmware, so the built-in kind is used. The counter shows that the
  // archive library was still asked once before that.
  v = ask(*play, "id=ps");
  EXPECT_EQ(str(v, "route"), "emulatorjs");
  const json::Value& b = *v.find("biosNeeded");
  EXPECT_EQ(str(b, "source"), "builtin");
  EXPECT_EQ(b.find("options")->find("pcsx_rearmed_bios")->str(), "HLE");
  EXPECT_EQ(str(b, "detail"), builtInFirmware().at("psx").Detail);
  // Built-in firmware is switched on by the core option above, so there is no file to name or
  // fetch.
  EXPECT_EQ(b.find("file"), nullptr);
  EXPECT_EQ(b.find("url"), nullptr);
  EXPECT_EQ(archive->firmware.load(), asked + 1);

  // An answer that needs no firmware is the same for everyone and may be cached.
  ask(*play, "id=nes");
  EXPECT_EQ(last.headers().get("Cache-Control"), "public, max-age=60");
}

TEST_F(PlayResolver, RoutesAndSystems) {
  auto play = make();
  http::Router router;
  play->registerRoutes(router);

  ResponseRecorder rec;
  // Sent as a POST to show that this route is not limited to GET.
  auto r = makeRequest("POST", "/api/play/systems");
  router.serve(rec, r);
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().get("Access-Control-Allow-Origin"), "*");
  auto v = json::parseWhole(rec.body());
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> keys;
  for (const auto& m : v->members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bios", "domain", "maxDirectBytes", "maxRelayBytes", "systems", "type"}));
  EXPECT_EQ(v->find("maxDirectBytes")->numberText(), "536870912");
  // 48 * 1024 * 1024, in bytes.
  EXPECT_EQ(v->find("maxRelayBytes")->numberText(), "50331648");
  ASSERT_EQ(v->find("bios")->items().size(), 3u);
  EXPECT_EQ(str(v->find("bios")->items()[0], "system"), "amiga");

  const auto& systems = v->find("systems")->items();
  // One row for each table key: machines without a core are listed with a reason, not skipped.
  EXPECT_EQ(systems.size(), archivePlaySystems().size());
  std::map<std::string, const json::Value*> byKey;
  std::string prev;
  for (const auto& s : systems) {
    // Strictly less, so this rules out duplicates as well as wrong order. The empty starting value
    // sorts before any name.
    EXPECT_LT(prev, str(s, "emulator"));
    prev = str(s, "emulator");
    // Points into `v`, which has to stay alive and unchanged while the map is used.
    byKey[prev] = &s;
  }
  struct Case {
    std::string key;
    bool playable;
    std::string core, reason, unlockable;
  };
  const Case cases[] = {
      {"nes", true, "nes", "", ""},
      {"psx", true, "psx", "", ""},  // built-in firmware
      {"coleco", false, "coleco", "needs_bios", "bios"},
      {"dosbox", false, "dos", "needs_isolation", "isolation"},
      {"mame", false, "", "no_core", ""},
      {"intv", false, "", "no_core", ""},
  };
  for (const auto& c : cases) {
    // Asserted before the lookup, because operator[] would add a null pointer for a missing key
    // and the next line would follow it.
    ASSERT_TRUE(byKey.count(c.key)) << c.key;
    const json::Value& s = *byKey[c.key];
    EXPECT_EQ(s.find("playable")->boolean(), c.playable) << c.key;
    EXPECT_EQ(str(s, "core"), c.core) << c.key;
    EXPECT_EQ(str(s, "reason"), c.reason) << c.key;
    EXPECT_EQ(str(s, "unlockable"), c.unlockable) << c.key;
    // Checked both ways: psx has built-in firmware, so its row carries no requirement although its
    // core can use one.
    EXPECT_EQ(s.find("bios") != nullptr, c.unlockable == "bios") << c.key;
  }
  EXPECT_EQ(str(*byKey["intv"], "detail"), noCoreDetail("intellivision", "Intellivision"));

  // The firmware route answers GET and HEAD only.
  rec = ResponseRecorder();
  r = makeRequest("DELETE", "/api/play/bios/archive/coleco/x.rom");
  router.serve(rec, r);
  EXPECT_EQ(rec.status(), 405);
  rec = ResponseRecorder();
  r = makeRequest("HEAD", "/api/play/bios/archive/nes/x.rom");
  router.serve(rec, r);
  // A 404 rather than a 405 shows that HEAD passed the method check; this resolver has no firmware
  // sources, so there is no file to find.
  EXPECT_EQ(rec.status(), 404);
}

}  // namespace
}  // namespace tq::search
