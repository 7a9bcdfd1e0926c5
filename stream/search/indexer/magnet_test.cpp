/*
 * These tests pin the tracker table, the choice of link for a result and the adding of missing
 * trackers. Expected links are built from defaultTrackers() through a small escaper kept here, so
 * the code under test is not checked against its own escaping. trackerParts does the reverse,
 * cutting a finished link back into its tracker values so that their number and order can be
 * compared.
 */
#include "search/indexer/magnet.h"

#include <gtest/gtest.h>

#include <regex>

namespace tq::search {
namespace {

// The "&tr=" parts a link ends with, in order.
std::vector<std::string> trackerParts(const std::string& link) {
  std::vector<std::string> out;
  size_t at = 0;
  // Each round moves past the four characters of "&tr=", so the next search starts inside the
  // value and cannot find the same separator again.
  while ((at = link.find("&tr=", at)) != std::string::npos) {
    at += 4;
    // The value runs to the next "&", or to the end of the link when it is the last part.
    const size_t end = link.find('&', at);
    out.push_back(link.substr(at, end == std::string::npos ? std::string::npos : end - at));
  }
  return out;
}

std::string escapedTracker(std::string_view t) {
  std::string out;
  for (char c : t) {
    if (c == ':') {
      out += "%3A";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

std::string allTrackersEscaped() {
  std::string out;
  // Follows table order, which the link comparisons below depend on.
  for (auto t : defaultTrackers()) out += "&tr=" + escapedTracker(t);
  return out;
}

TEST(DefaultTrackers, SchemesPortsAndPaths) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"udp", "1337"}, {"udp", "1337"}, {"udp", "6969"}, {"udp", "80"},   {"udp", "6969"},
      {"udp", "451"},  {"http", "6969"}, {"http", "6969"}, {"http", "7777"},
  };
  const auto trackers = defaultTrackers();
  // ASSERT rather than EXPECT, because the loop indexes want by the position in trackers and must
  // not run past its end.
  ASSERT_EQ(trackers.size(), want.size());
  // Group 1 captures the scheme and group 2 the port; the path is fixed in the pattern, so an
  // entry with another path fails the match.
  const std::regex shape(R"(^(udp|http)://[a-z0-9.-]+:(\d+)/announce$)");
  for (size_t i = 0; i < trackers.size(); ++i) {
    std::smatch m;
    const std::string t(trackers[i]);
    ASSERT_TRUE(std::regex_match(t, m, shape)) << t;
    EXPECT_EQ(m[1], want[i].first) << t;
    EXPECT_EQ(m[2], want[i].second) << t;
  }
  EXPECT_NE(std::string(trackers[6]).find("archive.org"), std::string::npos);
  EXPECT_NE(std::string(trackers[7]).find("archive.org"), std::string::npos);
}

// Covers the order of choice: magnetUrl, then guid, then the info hash. The wanted title text
// shows the query form of escaping, where a space becomes "+", "(" becomes "%28" and "&" becomes
// "%26"; a raw "&" would end the dn part early.
TEST(UsableMagnet, Table) {
  const std::string hash40 = "0123456789ABCDEF0123456789ABCDEF01234567";
  struct tc {
    std::string note;
    torrentResult in;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"magnetUrl in capitals, kept as written",
       {.title = "T", .magnetUrl = "MAGNET:?xt=urn:btih:abc&dn=X"},
       "MAGNET:?xt=urn:btih:abc&dn=X" + allTrackersEscaped()},
      {"guid when magnetUrl is not a magnet link",
       {.magnetUrl = "https://indexer/dl/1", .guid = "magnet:?xt=urn:btih:def"},
       "magnet:?xt=urn:btih:def" + allTrackersEscaped()},
      {"magnetUrl wins over guid",
       {.magnetUrl = "magnet:?xt=a", .guid = "magnet:?xt=b"},
       "magnet:?xt=a" + allTrackersEscaped()},
      {"built from an upper-case hash, trimmed, with the title escaped",
       {.title = "The Matrix (1999) & more", .infoHash = "  " + hash40 + "\n"},
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=The+Matrix+%281999%29+%26+more" +
           allTrackersEscaped()},
      {"built without a title",
       {.infoHash = hash40},
       "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567" + allTrackersEscaped()},
      {"a 39-digit hash", {.infoHash = hash40.substr(1)}, ""},
      {"a 41-digit hash", {.infoHash = hash40 + "0"}, ""},
      {"a hash with a non-hex digit", {.infoHash = "g" + hash40.substr(1)}, ""},
      {"nothing usable", {.title = "x", .magnetUrl = "http://x", .guid = "magnet:"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(usableMagnet(c.in), c.want) << c.note;
}

TEST(WithDefaultTrackers, AddsOnlyMissingOnes) {
  const auto trackers = defaultTrackers();
  const std::string base = "magnet:?xt=urn:btih:abc";

  // Already complete: unchanged.
  const std::string full = base + allTrackersEscaped();
  EXPECT_EQ(withDefaultTrackers(full), full);

  // Written with percent-escapes, raw, or in lower-case escapes: all count as present.
  const std::string some = base + "&tr=" + escapedTracker(trackers[1]) + "&tr=" + std::string(trackers[4]) +
                           "&tr=udp%3a%2f%2f" + std::string(trackers[0]).substr(6);
  const auto got = trackerParts(withDefaultTrackers(some));
  // Three of the nine are present, so six are added: 2, 3, 5, 6, 7 and 8, in table order after the
  // original three.
  ASSERT_EQ(got.size(), 3u + 6u);
  std::vector<std::string> added(got.begin() + 3, got.end());
  std::vector<std::string> want;
  for (size_t i : {2, 3, 5, 6, 7, 8}) want.push_back(escapedTracker(trackers[i]));
  EXPECT_EQ(added, want);

  // A part that does not decode is ignored.
  EXPECT_EQ(trackerParts(withDefaultTrackers(base + "&tr=%zz")).size(), 1u + 9u);
  // An unrelated tracker does not count.
  EXPECT_EQ(withDefaultTrackers(base + "&tr=udp%3A%2F%2Fother%3A1%2Fannounce"),
            base + "&tr=udp%3A%2F%2Fother%3A1%2Fannounce" + allTrackersEscaped());
}

}  // namespace
}  // namespace tq::search
