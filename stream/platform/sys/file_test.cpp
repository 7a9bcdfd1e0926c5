/*
 * Tests the file helpers on a real directory that each test gets fresh and that is removed
 * afterwards. The atomic write is checked from both ends: what the target holds and whether a
 * temporary file remains, after success and after failures before and after the rename. A SyncLog,
 * alive during the write, shows which paths were synced and can make one sync fail. The other
 * tests cover directory creation, whole-file reads and sorted listings.
 */
#include "platform/sys/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/sync_log.h"

namespace tq {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tq-sys-file-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the writable string, which then holds the
    // real name.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fixed mask makes the mode checks independent of the shell that started the tests. The mask
    // belongs to the whole process, so TearDown puts the old one back.
    oldMask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldMask_);
    // With an error code, a failed clean-up does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream closes at the end of the statement, so the content is in the file when
  // put returns.
  static void put(const std::string& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  static mode_t modeOf(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permission bits, so that the result compares with
    // plain modes such as 0600.
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t oldMask_ = 0;
};

TEST_F(Files, AtomicWriteCreatesAndReplaces) {
  const std::string target = path("state.json");
  ASSERT_TRUE(writeFileAtomic(target, "{\"a\":1}", 0600).has_value());
  EXPECT_EQ(readFile(target).value(), "{\"a\":1}");
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_FALSE(fs::exists(target + ".tmp"));

  // A stale, longer temporary file is truncated, and the target replaced whole.
  put(target + ".tmp", std::string(10000, 'x'));
  ASSERT_TRUE(writeFileAtomic(target, std::string("b\0c", 3), 0600).has_value());
  EXPECT_EQ(readFile(target).value(), std::string("b\0c", 3));
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(Files, SyncedWriteSyncsTheDirectoryOfAnyPathForm) {
  // The directory sync must find the directory for a nested path, a path at
  // the root of a relative tree and a bare name in the working directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  ASSERT_TRUE(fs::create_directory("sub"));
  // The directories to sync are ".", "sub", "." and dir_, in this order.
  const std::vector<std::string> targets = {"bare.json", "sub/nested.json", "./dotted.json", dir_ + "/absolute.json"};
  for (const std::string& target : targets) {
    put(target, "old");
    auto written = writeFileAtomic(target, "new " + target, 0600);
    EXPECT_TRUE(written.has_value()) << target << ": " << (written ? "" : written.error().text());
    EXPECT_EQ(readFile(target).value_or(""), "new " + target);
    EXPECT_FALSE(fs::exists(target + ".tmp")) << target;
  }
  // Leaves the test directory before TearDown removes it.
  fs::current_path(cwd);
}

TEST_F(Files, EveryAtomicWriteSyncsItsFileThenItsDirectory) {
  ASSERT_TRUE(fs::create_directory(path("sub")));
  for (const std::string& target : {path("state.json"), path("sub/nested.json")}) {
    // Made anew for each target, so that the syncs of one write cannot count for the next.
    testing::SyncLog syncs;
    ASSERT_TRUE(writeFileAtomic(target, "{}", 0600).has_value()) << target;
    EXPECT_TRUE(syncs.syncedWithFolder(target)) << target << ": " << ::testing::PrintToString(syncs.paths());
  }
}

TEST_F(Files, AFailedSyncIsReportedAndTheRenameDecidesWhatStays) {
  struct row {
    std::string failing;  // the path whose sync fails
    std::string content;  // what the target holds afterwards
    bool notSynced;       // the error is of kind kDirectoryNotSynced
  };
  const std::string target = path("state.json");
  // The write syncs the temporary file, renames it, then syncs the directory. A failure at the
  // first step means no rename and "old" stays; at the last step "new" is already in place, and
  // only the error kind tells the caller so.
  for (const row& r : std::vector<row>{{target + ".tmp", "old", false}, {dir_, "new", true}}) {
    put(target, "old");
    testing::SyncLog syncs;
    syncs.failSyncOf(r.failing, EIO);
    auto written = writeFileAtomic(target, "new", 0600);
    ASSERT_FALSE(written.has_value()) << r.failing;
    EXPECT_EQ(written.error().is(kDirectoryNotSynced), r.notSynced) << written.error().text();
    EXPECT_EQ(readFile(target).value(), r.content) << r.failing;
    EXPECT_FALSE(fs::exists(target + ".tmp")) << r.failing;
  }
}

TEST_F(Files, ContentHandedOverInPiecesArrivesWhole) {
  // Pieces that fit the sink's buffer, fill it exactly, straddle it and
  // exceed it.
  std::string expected;
  std::vector<std::string> pieces;
  // With a buffer of 65536 bytes, 1 + 65535 fills it exactly and the empty piece still fits. The
  // next 1 forces a flush, and 65536 flushes that byte and goes straight to the file. Then 3 is
  // buffered, 200000 flushes it and bypasses the buffer, and 7 reaches the file only through the
  // final flush.
  for (size_t n : {size_t{1}, size_t{65535}, size_t{0}, size_t{1}, size_t{65536}, size_t{3}, size_t{200000}, size_t{7}}) {
    std::string piece(n, '\0');
    // The alphabet runs on across pieces by total offset, so a piece written out of order breaks
    // the sequence.
    for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    expected += piece;
    pieces.push_back(std::move(piece));
  }
  const std::string target = path("pieces");
  testing::SyncLog syncs;
  auto written = writeFileAtomic(target, 0600, [&](FileSink& out) -> Status {
    for (const auto& p : pieces) {
      if (auto st = out.write(p); !st) return st;
    }
    return {};
  });
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(readFile(target).value(), expected);
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_TRUE(syncs.syncedWithFolder(target));

  // A fill that fails leaves the old content and no temporary file.
  auto refused = writeFileAtomic(target, 0600, [](FileSink& out) -> Status {
    // More than the buffer holds, so these bytes are already in the temporary file when the fill
    // gives up.
    if (auto st = out.write(std::string(100000, 'x')); !st) return st;
    return failf("no more");
  });
  ASSERT_FALSE(refused.has_value());
  // The fill's own error comes back unchanged, without an operation or path in front.
  EXPECT_EQ(refused.error().text(), "no more");
  EXPECT_EQ(readFile(target).value(), expected);
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(Files, AtomicWriteHonoursTheUmask) {
  ASSERT_TRUE(writeFileAtomic(path("budget.json"), "{}", 0666).has_value());
  // 0666 without the bits of the mask 022 is 0644.
  EXPECT_EQ(modeOf(path("budget.json")), 0644u);
  ASSERT_TRUE(writeFileAtomic(path("plain"), "").has_value());
  EXPECT_EQ(modeOf(path("plain")), 0644u);
  EXPECT_EQ(readFile(path("plain")).value(), "");
}

TEST_F(Files, AtomicWriteFailureLeavesNoTemporaryFile) {
  // Opening the temporary file already fails here, because its directory is missing.
  auto missingDir = writeFileAtomic(path("no/such/dir/file"), "x");
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_TRUE(missingDir.error().is(kNotFound));

  // Renaming over a non-empty directory fails after the temporary file exists.
  const std::string target = path("occupied");
  ASSERT_TRUE(fs::create_directory(target));
  put(target + "/inside", "keep");
  auto blocked = writeFileAtomic(target, "new");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_EQ(readFile(target + "/inside").value(), "keep");
}

TEST_F(Files, MkdirAll) {
  const std::string deep = path("a/b//c/");
  // The doubled and trailing slashes are skipped when looking for the parent: "a/b//c/" leads to
  // "a/b", then to "a".
  ASSERT_TRUE(mkdirAll(deep, 0755).has_value());
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  EXPECT_EQ(modeOf(path("a/b")), 0755u);
  EXPECT_TRUE(mkdirAll(deep, 0755).has_value());  // already there

  ASSERT_TRUE(mkdirAll(path("private"), 0700).has_value());
  EXPECT_EQ(modeOf(path("private")), 0700u);

  put(path("file"), "x");
  EXPECT_FALSE(mkdirAll(path("file"), 0755).has_value());
  // The parent is tried first, and it is a file, so the call fails before any mkdir.
  EXPECT_FALSE(mkdirAll(path("file/sub"), 0755).has_value());
}

TEST_F(Files, ReadFile) {
  auto missing = readFile(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNotFound));
  EXPECT_NE(missing.error().text().find(path("missing")), std::string::npos);

  std::string big(200000, '\0');
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, NUL included, and
  // at 200000 bytes it needs more than one read of 64 KiB.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  put(path("big"), big);
  EXPECT_EQ(readFile(path("big")).value(), big);

  auto directory = readFile(dir_);
  ASSERT_FALSE(directory.has_value());
  // The directory exists, so its error must not look like a missing file.
  EXPECT_FALSE(directory.error().is(kNotFound));
}

TEST_F(Files, ReadDirNamesIsSortedByBytes) {
  for (const char* name : {"b", "a.tmp", "B", "a", "Z", "_x", "é"}) put(path(name), "");
  ASSERT_TRUE(fs::create_directory(path("sub")));
  auto names = readDirNames(dir_);
  ASSERT_TRUE(names.has_value());
  // Bytes compare as unsigned: capitals come before "_", that before small letters, and "é", whose
  // first UTF-8 byte is 0xC3, comes last. A name precedes longer ones that start with it.
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "Z", "_x", "a", "a.tmp", "b", "sub", "é"}));

  EXPECT_EQ(readDirNames(path("sub")).value(), std::vector<std::string>{});

  auto missing = readDirNames(path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(kNotFound));
  auto notDir = readDirNames(path("b"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_FALSE(notDir.error().is(kNotFound));
}

}  // namespace
}  // namespace tq
