/*
 * Tests how firmware is chosen for a play answer and how the route then serves its bytes, with
 * in-memory fakes standing in for the disk, library and archive sources. The fixture fills the
 * fakes and signs an owner's session cookie; most tests then call chooseFirmware or serveFirmware
 * directly, and one sends its requests through a real HTTP server. The archive fake starts with
 * its file unindexed, so a choice has to run before the route can serve it. The last test replaces
 * the fakes with a real rommFirmware that talks to a fake RomM server.
 */
#include "search/play/firmware/bios_choice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/http/answer_builds.h"
#include "platform/http/client.h"
#include "platform/testing/body_limit.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fake_server.h"
#include "platform/testing/recorder.h"
#include "search/access/auth_test_support.h"
#include "search/access/owner.h"
#include "search/play/firmware/bios_romm.h"
#include "search/play/firmware/fake_bios_library.h"

namespace tq::search {
namespace {

using testing_support::fakeBiosLibrary;
using tq::testing::makeRequest;
using tq::testing::ResponseRecorder;

// The quotes belong to the ETag, so a bare 0123abcd must not match. In the third row the middle
// entry matches only once the spaces round it are trimmed and one W/ is taken off. W/W/"0123abcd"
// still has a W/ left after that, so it fails. A blank value matches nothing, unlike the star.
TEST(MatchesETag, Forms) {
  const std::string etag = "\"0123abcd\"";
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"\"0123abcd\"", true},
      {"W/\"0123abcd\"", true},
      {"\"other\", W/\"0123abcd\" ,\"x\"", true},
      {"  *  ", true},
      {"0123abcd", false},
      {"", false},
      {"   ", false},
      {"\"other\"", false},
      {"W/W/\"0123abcd\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesETag(c.value, etag), c.want) << c.value;
}

// A slash inside a name becomes %2F, so the name stays one path segment and the route still sees
// three values. A question mark becomes %3F, as it would otherwise start the query string.
TEST(BiosContentPath, EscapesEachPart) {
  EXPECT_EQ(biosContentPath("archive", "coleco", "colecovision.rom"), "/api/play/bios/archive/coleco/colecovision.rom");
  EXPECT_EQ(biosContentPath("disk", "amiga", "kick 1.3/x?.rom"), "/api/play/bios/disk/amiga/kick%201.3%2Fx%3F.rom");
}

// Small generated stand-ins for firmware: no real console firmware here.
libraryFirmware fw(std::string core, std::string name, std::string hash, int64_t size) {
  // The hash is free text such as "d1sk", not a digest of the bytes: the tests only look for it
  // again in the ETag.
  return libraryFirmware{.Core = std::move(core), .Name = std::move(name), .Size = size, .SHA1 = std::move(hash)};
}

// Coleco firmware is in both the disk and the archive under different names, and amiga firmware in
// the library alone, so the name in a result tells which source was chosen.
class FirmwareChoice : public testing_support::AuthFixture {
 protected:
  FirmwareChoice() {
    // This value has to equal the Sub that ownerRequest puts in its session, or the owner's
    // requests would be refused like a visitor's.
    cfg.Owner = loadOwnerPolicyFromValues("sub-owner", "");
    // Each size equals the length of the bytes beside it (8, 6 and 9); the route tests expect the
    // 6 and the 9 back as Content-Length.
    disk->add(fw("coleco", "coleco.rom", "d1sk", 8), "DISKBIOS");
    library->add(fw("amiga", "kick34005.A500", "11b", 6), "KICK13");
    archive->add(fw("coleco", "colecovision.rom", "a7c", 9), "ARCHBIOS1", /*indexed=*/false);
    // The order matters: the first source that has the core wins, so the owner gets coleco from
    // the disk although the archive has it too.
    sources = {{"disk", disk}, {"library", library}, {"archive", archive}};
  }

  // The cookie is signed with the fixture's cfg, so the route accepts it only when it is given
  // that same cfg.
  http::Request ownerRequest(const std::string& target, const std::string& method = "GET") {
    auto r = makeRequest(method, target);
    session s{.User = "alice", .Exp = 2'000'000'000, .Sub = "sub-owner"};
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(s));
    return r;
  }

  // Runs the firmware route with the path values the router would set.
  ResponseRecorder serve(http::Request r, const std::string& source, const std::string& system,
                         const std::string& file) {
    r.pathValues = {{"source", source}, {"system", system}, {"file", file}};
    ResponseRecorder rec;
    // Neither shared copies nor a bound on builds is passed, so these tests cover the route
    // without either.
    serveFirmware(rec, r, sources, cfg);
    return rec;
  }

  // The fakes are held by shared pointer, so a test can still add files, make opens fail or read
  // counters after the source list has taken its own pointers.
  std::shared_ptr<fakeBiosLibrary> disk = std::make_shared<fakeBiosLibrary>();
  std::shared_ptr<fakeBiosLibrary> library = std::make_shared<fakeBiosLibrary>();
  std::shared_ptr<fakeBiosLibrary> archive = std::make_shared<fakeBiosLibrary>();
  std::vector<firmwareSource> sources;
};

// The same core gives different answers to different askers: coleco comes from the disk for the
// owner, while a visitor is passed on to the archive. No source holds psx firmware, so even the
// owner ends at the built-in one.
TEST_F(FirmwareChoice, OwnerGetsOwnerSourcesVisitorsOnlyFetchableOnes) {
  const auto ctx = Context::background();
  struct Case {
    std::string core;
    bool owner;
    std::string source, name, url;
  };
  const Case cases[] = {
      {"coleco", true, "disk", "coleco.rom", "/api/play/bios/disk/coleco/coleco.rom"},
      {"coleco", false, "archive", "colecovision.rom", "/api/play/bios/archive/coleco/colecovision.rom"},
      {"amiga", true, "library", "kick34005.A500", "/api/play/bios/library/amiga/kick34005.A500"},
      // A visitor never hears of the owner's Kickstart: the core's own one.
      {"amiga", false, "builtin", "", ""},
      {"psx", true, "builtin", "", ""},
  };
  for (const auto& c : cases) {
    // BIOS stays null, so no asker claims a copy of their own and "yours" cannot be the answer.
    auto use = chooseFirmware(ctx, sources, c.core, firmwareAsker{.owner = c.owner});
    ASSERT_TRUE(use.has_value()) << c.core;
    EXPECT_EQ(use->Source, c.source) << c.core << " owner=" << c.owner;
    EXPECT_EQ(use->Name, c.name);
    EXPECT_EQ(use->URL, c.url);
  }
  // Visitors' choices never asked the owner-only sources.
  auto visitorDisk = std::make_shared<fakeBiosLibrary>();
  // Both owner-only names share one fake, so a single counter shows that neither was asked. Coleco
  // has no built-in firmware to fall back on, which leaves the choice empty.
  std::vector<firmwareSource> only = {{"disk", visitorDisk}, {"library", visitorDisk}};
  EXPECT_EQ(chooseFirmware(ctx, only, "coleco", firmwareAsker{}), std::nullopt);
  EXPECT_EQ(visitorDisk->firmware.load(), 0);
}

// Covers the outcomes that no source decides. A copy the client says it has wins even over a disk
// that holds firmware for the core, an empty source list leaves the built-in firmware, and a core
// with neither gets none.
TEST_F(FirmwareChoice, OwnCopyBuiltInAndNone) {
  const auto ctx = Context::background();
  const std::set<std::string> mine = {"coleco"};
  auto use = chooseFirmware(ctx, sources, "coleco", firmwareAsker{.BIOS = &mine, .owner = true});
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->Source, "yours");
  // The client has the file already, so there is no name or address for it to fetch.
  EXPECT_TRUE(use->Name.empty());
  EXPECT_TRUE(use->URL.empty());
  EXPECT_EQ(disk->firmware.load(), 0);  // no source is asked then

  use = chooseFirmware(ctx, {}, "psx", firmwareAsker{});
  ASSERT_TRUE(use.has_value());
  EXPECT_EQ(use->Source, "builtin");
  // The core is told through this option to use its own firmware, so a built-in answer carries
  // options where another would carry an address.
  EXPECT_EQ(use->Options, (std::map<std::string, std::string>{{"pcsx_rearmed_bios", "HLE"}}));
  EXPECT_FALSE(use->Detail.empty());

  EXPECT_EQ(chooseFirmware(ctx, {}, "coleco", firmwareAsker{}), std::nullopt);  // no built-in row
  EXPECT_EQ(chooseFirmware(ctx, sources, "nes", firmwareAsker{.owner = true}), std::nullopt);
  EXPECT_EQ(chooseFirmware(ctx, sources, "dos", firmwareAsker{.owner = true}), std::nullopt);
}

TEST_F(FirmwareChoice, RouteServesIndexedFirmwareAndRefusesAlike) {
  // The archive source knows the file only after a play answer looked it up.
  auto rec = serve(makeRequest("GET", "/x"), "archive", "coleco", "colecovision.rom");
  EXPECT_EQ(rec.status(), 404);
  // The choice looks the core up and so indexes the file. The route serves only what is indexed,
  // which is why this call turns the 404 above into the 200 below.
  ASSERT_TRUE(chooseFirmware(Context::background(), sources, "coleco", firmwareAsker{}));

  // The name is asked for in capitals, yet Content-Disposition below has the source's own
  // spelling: the match ignores case and the answer is written from the indexed record.
  rec = serve(makeRequest("GET", "/x"), "archive", "coleco", "COLECOVISION.ROM");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "ARCHBIOS1");
  EXPECT_EQ(rec.headers().get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(rec.headers().get("Content-Length"), "9");
  EXPECT_EQ(rec.headers().get("Content-Disposition"), "inline; filename=\"colecovision.rom\"");
  EXPECT_EQ(rec.headers().get("ETag"), "\"a7c\"");
  // 86400 seconds is one day. With "private" no shared cache may store the file, which matters for
  // the owner-only sources, as they send the same header.
  EXPECT_EQ(rec.headers().get("Cache-Control"), "private, max-age=86400");

  // Every refusal is the same plain 404.
  struct Refusal {
    std::string what;
    bool owner;
    std::string source, system, file;
  };
  // The owner's rows show that a refusal can come from the request itself and not from missing
  // rights. "yours" and "builtin" are sources a play answer can name, but the route has no bytes
  // to serve for them.
  const Refusal refusals[] = {
      {"disk to a visitor", false, "disk", "coleco", "coleco.rom"},
      {"library to a visitor", false, "library", "amiga", "kick34005.A500"},
      {"no requirement", true, "archive", "nes", "x.rom"},
      {"the client's own copy", true, "yours", "coleco", "coleco.rom"},
      {"built-in", true, "builtin", "psx", "x"},
      {"other file name", true, "disk", "coleco", "other.rom"},
      {"unknown core for the source", true, "library", "coleco", "coleco.rom"},
  };
  for (const auto& c : refusals) {
    auto r = c.owner ? ownerRequest("/x") : makeRequest("GET", "/x");
    auto got = serve(std::move(r), c.source, c.system, c.file);
    EXPECT_EQ(got.status(), 404) << c.what;
    // Body and type are compared as well as the status, since a difference in either would tell a
    // visitor that a refused source is there.
    EXPECT_EQ(got.body(), "404 page not found\n") << c.what;
    EXPECT_EQ(got.headers().get("Content-Type"), "text/plain; charset=utf-8") << c.what;
  }

  // The owner reaches the owner's sources.
  rec = serve(ownerRequest("/x"), "disk", "coleco", "coleco.rom");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "DISKBIOS");
}

TEST_F(FirmwareChoice, HeadETagAnd304) {
  // HEAD: the headers of GET, Content-Length included, no body.
  auto head = serve(ownerRequest("/x", "HEAD"), "library", "amiga", "kick34005.A500");
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.headers().get("Content-Length"), "6");
  EXPECT_EQ(head.headers().get("ETag"), "\"11b\"");
  EXPECT_EQ(head.headers().get("Content-Disposition"), "inline; filename=\"kick34005.A500\"");

  // The four values match the ETag "11b" as a strong tag, as a weak one, as the second entry of a
  // list and through the star.
  for (std::string inm : {"\"11b\"", "W/\"11b\"", "\"zz\", W/\"11b\"", "*"}) {
    auto r = ownerRequest("/x");
    r.header.set("If-None-Match", inm);
    // The fake counts its opens, so an unchanged count shows that the ETag was compared from the
    // index record alone.
    const int opensBefore = library->opened.load();
    auto rec = serve(std::move(r), "library", "amiga", "kick34005.A500");
    EXPECT_EQ(rec.status(), 304) << inm;
    EXPECT_EQ(rec.body(), "");
    EXPECT_EQ(rec.headers().get("ETag"), "\"11b\"");
    EXPECT_EQ(rec.headers().get("Cache-Control"), "private, max-age=86400");
    EXPECT_EQ(library->opened.load(), opensBefore) << "a 304 reads no bytes";
  }
  auto r = ownerRequest("/x");
  // Without its quotes 11b is not the ETag, so the whole file is sent.
  r.header.set("If-None-Match", "11b");
  EXPECT_EQ(serve(std::move(r), "library", "amiga", "kick34005.A500").status(), 200);

  // A firmware without a hash has no ETag and never answers 304.
  library->add(fw("psx", "scph5501.bin", "", 4), "PSX1");
  r = ownerRequest("/x");
  // Even the star finds nothing to match here, as an empty hash gives no ETag.
  r.header.set("If-None-Match", "*");
  auto rec = serve(std::move(r), "library", "psx", "scph5501.bin");
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.headers().get("ETag"), "");
}

TEST_F(FirmwareChoice, HeadOverTheWireKeepsTheLength) {
  // Through a real server: HEAD keeps the Content-Length of GET and sends no body.
  tq::testing::FakeServer server;
  server.handle("/api/play/bios/library/amiga/kick34005.A500", [this](http::ResponseWriter& w, http::Request& r) {
    r.pathValues = {{"source", "library"}, {"system", "amiga"}, {"file", "kick34005.A500"}};
    // The session is signed inside the handler, so the requests sent below need no cookie.
    session s{.User = "alice", .Exp = 2'000'000'000, .Sub = "sub-owner"};
    r.header.set("Cookie", "veskit_session=" + *cfg.encode(s));
    serveFirmware(w, r, sources, cfg);
  });
  http::HttpClient client;
  // Both turns expect a Content-Length of 6, but only GET may bring the six bytes of KICK13.
  for (std::string method : {"HEAD", "GET"}) {
    http::ClientRequest req;
    req.method = method;
    req.url = server.url() + "/api/play/bios/library/amiga/kick34005.A500";
    auto resp = client.send(Context::background(), req, tq::testing::kTestBodyLimit);
    ASSERT_TRUE(resp.has_value()) << method;
    EXPECT_EQ(resp->status, 200) << method;
    EXPECT_EQ(resp->header.get("Content-Length"), "6") << method;
    EXPECT_EQ(resp->body, method == "HEAD" ? "" : "KICK13") << method;
  }
}

// Firmware bytes come from outside sources under the site's origin: no
// answer of the route may be taken for a page of the site, and each keeps
// its own type.
TEST_F(FirmwareChoice, EveryAnswerIsGuardedAgainstRunningAsAPage) {
  // Built ahead of the table, because its header must be set before it is moved into a row.
  auto notModified = ownerRequest("/x");
  notModified.header.set("If-None-Match", "\"11b\"");
  struct Case {
    std::string what;
    http::Request request;
    std::string source, system, file;
    int status;
    std::string type;
  } cases[] = {
      {"a file", ownerRequest("/x"), "library", "amiga", "kick34005.A500", 200, "application/octet-stream"},
      {"its head", ownerRequest("/x", "HEAD"), "library", "amiga", "kick34005.A500", 200, "application/octet-stream"},
      {"not modified", std::move(notModified), "library", "amiga", "kick34005.A500", 304, ""},
      {"a refusal", makeRequest("GET", "/x"), "disk", "coleco", "coleco.rom", 404, "text/plain; charset=utf-8"},
  };
  for (auto& c : cases) {
    // The request is moved out of its row, which is why the table is not const and the loop takes
    // each row by reference.
    auto rec = serve(std::move(c.request), c.source, c.system, c.file);
    EXPECT_EQ(rec.status(), c.status) << c.what;
    EXPECT_EQ(rec.headers().get("Content-Type"), c.type) << c.what;
    // With nosniff a browser keeps to the declared type. With sandbox, bytes opened as a page run
    // no scripts and do not count as the site's origin.
    EXPECT_EQ(rec.headers().get("X-Content-Type-Options"), "nosniff") << c.what;
    EXPECT_EQ(rec.headers().get("Content-Security-Policy"), "sandbox") << c.what;
  }
  // Failing opens are switched on last, since they would turn the 200 of the plain GET above into
  // a 502.
  library->failOpen(true);
  auto failed = serve(ownerRequest("/x"), "library", "amiga", "kick34005.A500");
  EXPECT_EQ(failed.status(), 502);
  EXPECT_EQ(failed.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(failed.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(failed.headers().get("Content-Security-Policy"), "sandbox");
}

// The file is indexed and the owner asks, so the request gets past every check that answers 404
// and fails only for want of bytes.
TEST_F(FirmwareChoice, UndeliverableFirmwareIs502) {
  library->failOpen(true);
  auto rec = serve(ownerRequest("/x"), "library", "amiga", "kick34005.A500");
  EXPECT_EQ(rec.status(), 502);
  // The message names the source and the core, but not the cause of the failure.
  EXPECT_EQ(rec.body(), "{\"error\":\"the library firmware source did not serve a file for amiga\"}\n");
  library->failOpen(false);
  // Opens no longer fail on demand here, so the empty file alone brings the 502.
  library->add(fw("amiga", "kick34005.A500", "11b", 0), "");  // zero bytes
  rec = serve(ownerRequest("/x"), "library", "amiga", "kick34005.A500");
  EXPECT_EQ(rec.status(), 502);
}

// The owner's RomM library downloads a file the first time it is served.
// That download is made before the reader takes a place of the answer bound,
// so a slow library keeps no other large answer waiting; only the reading of
// the reader's copy is done under the place.
TEST_F(FirmwareChoice, ALibraryDownloadIsMadeBeforeAPlaceIsTaken) {
  // 300 << 10 is 307,200 bytes. A small file would be read without a place and the test would show
  // nothing, which the assertion below rules out.
  const std::string bytes(300 << 10, 'k');  // large enough to take a place
  ASSERT_GE(bytes.size(), http::kSmallBuildBytes);
  const std::string content = "/api/firmware/7/content/COLECOVISION.ROM";
  tq::testing::FakeServer romm;
  romm.reply("/api/token", 200, R"({"access_token":"t","expires":3600})");
  // The slug is the one biosPlatformSlugs gives for coleco, and the id 7 and the file name make up
  // the content path above. If one of them were changed alone, the source would find no firmware
  // or ask for another address.
  romm.reply("/api/platforms", 200,
             fmt::format(R"([{{"id":3,"slug":"colecovision","firmware":[{{"id":7,"file_name":"COLECOVISION.ROM",)"
                         R"("file_size_bytes":{},"sha1_hash":"abc"}}]}}])",
                         bytes.size()));
  romm.reply(content, 200, bytes, "application/octet-stream");
  rommConfig rc;
  rc.BaseURL = romm.url() + "/";
  rc.Username = "u";
  rc.Password = "p";
  auto lib = std::make_shared<rommFirmware>(rc);
  // Only the index is built here. The file has not been asked for yet, so its request count is
  // still 0.
  ASSERT_TRUE(lib->Firmware(Context::background(), "coleco"));  // as a play answer looks it up
  sources = {{"library", lib}};

  // There is one place in all, so while the other answer holds it the reader cannot start to read
  // its copy.
  http::AnswerBuilds builds(1);
  ResponseRecorder holder;
  auto held = builds.enter(holder, makeRequest("GET", "/other"), http::kSmallBuildBytes);
  ASSERT_TRUE(held && held->holdsPlace());
  // The reader thread writes this recorder, so it is read only after the join.
  ResponseRecorder rec;
  std::thread reader([&] {
    http::Request r = ownerRequest("/x");
    r.pathValues = {{"source", "library"}, {"system", "coleco"}, {"file", "COLECOVISION.ROM"}};
    serveFirmware(rec, r, sources, cfg, nullptr, &builds);
  });
  // Once the reader is queued for the place, the order is settled: a request counted now was made
  // before the place was taken, and a count of 0 would mean that the download was left until after
  // it.
  EXPECT_TRUE(tq::testing::eventually([&] { return builds.places().waiting() == 1; }));
  EXPECT_EQ(romm.requestCount(content), 1u) << "the reader waits for a place before the library is asked";
  // The reader needs this place to finish, so the release has to come before the join. The two
  // checks above are EXPECT and not ASSERT, so that a failure still reaches both calls; destroying
  // a thread that was not joined would end the process.
  held->release();
  reader.join();
  EXPECT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), bytes);
  // The count is still 1, so the read under the place used the bytes that were kept and asked the
  // library for nothing.
  EXPECT_EQ(romm.requestCount(content), 1u);
  // A place that was not given back would keep later large answers waiting.
  EXPECT_EQ(builds.places().held(), 0);
}

}  // namespace
}  // namespace tq::search
