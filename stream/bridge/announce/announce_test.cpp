/*
 * Tests the announce code without a network: the bencode scanner on whole and damaged replies,
 * what parseBencodeAnnounce keeps of a reply, the address built for the tracker, and the form of
 * randomID. Replies are plain byte strings, with compact packing the peers, and parsed results are
 * compared as JSON text, so the order and omission of fields are tested too.
 */
#include <gtest/gtest.h>

#include "bridge/announce/announce_handler.h"
#include "bridge/announce/bencode.h"
#include "platform/json/writer.h"
#include "platform/url/url.h"

namespace tq::bridge {
namespace {

std::string json(const AnnounceResp& r) {
  json::JsonWriter w;
  writeJson(w, r);
  return w.take();
}

std::string compact(std::initializer_list<std::tuple<int, int, int, int, int>> peers) {
  std::string out;
  for (auto [a, b, c, d, port] : peers) {
    out += {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d),
            static_cast<char>(port >> 8), static_cast<char>(port & 0xff)};
  }
  return out;
}

TEST(Bencode, Scanner) {
  const std::string reply = "d8:completei5e10:incompletei3e8:intervali1800e5:peers6:abcdefe";
  EXPECT_EQ(keyIndex(reply, "peers"), reply.find("5:peers"));
  EXPECT_FALSE(keyIndex(reply, "failure reason"));
  EXPECT_EQ(bencodeInt(reply, "interval"), 1800);
  EXPECT_EQ(bencodeInt(reply, "complete"), 5);
  EXPECT_EQ(bencodeInt(reply, "incomplete"), 3);
  EXPECT_EQ(bencodeBytes(reply, "peers"), "abcdef");

  // Empty and absent are different results: a length of 0 gives an empty string, a broken or
  // cut-off one gives nothing.
  struct Case {
    std::string data;
    std::optional<std::string> want;
  } bytes[] = {
      {"5:peers0:", ""},
      {"5:peers3:ab", std::nullopt},               // runs past the end
      {"5:peers:ab", std::nullopt},                // no digits
      {"5:peersx3:abc", std::nullopt},             // not a digit
      {"5:peers12345678901:", std::nullopt},       // 11 digits, then past the end
      {"5:peers123456789012:", std::nullopt},      // 12 digits: no colon within 12 positions
      {"5:peers3", std::nullopt},
      {"5:peers2:ab5:peers1:c", "ab"},             // the first occurrence counts
  };
  for (const auto& c : bytes) {
    auto got = bencodeBytes(c.data, "peers");
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.data;
  }
  // An integer that cannot be read gives 0. With no closing e the rest of the text is taken, so a
  // reply cut off after i42 still gives 42.
  struct IntCase {
    std::string data;
    int64_t want;
  } ints[] = {
      {"8:intervali60e", 60}, {"8:intervali-5e", -5}, {"8:interval3:abc", 0},
      {"8:intervalixe", 0},   {"8:intervali42", 42},  {"8:intervalie", 0},
  };
  for (const auto& c : ints) EXPECT_EQ(bencodeInt(c.data, "interval"), c.want) << c.data;
}

TEST(Bencode, AnnounceReply) {
  struct Case {
    std::string name, reply, want;
  } cases[] = {
      {"public peers only, port 0 dropped",
       "d8:intervali1800e5:peers18:" +
           compact({{10, 0, 0, 1, 6881}, {198, 51, 100, 7, 0}, {198, 51, 100, 7, 51413}}) + "e",
       R"({"peers":[{"host":"198.51.100.7","port":51413}],"interval":1800})"},
      {"13 bytes: two peers", "d5:peers13:" + compact({{198, 51, 100, 7, 1}, {198, 51, 100, 8, 2}}) + "xe",
       R"({"peers":[{"host":"198.51.100.7","port":1},{"host":"198.51.100.8","port":2}]})"},
      {"failure reason wins",
       "d14:failure reason9:not found5:peers6:" + compact({{198, 51, 100, 7, 1}}) + "e",
       R"({"peers":[],"error":"not found"})"},
      {"counts", "d8:completei4e10:incompletei2e5:peers0:e", R"({"peers":[],"seeders":4,"leechers":2})"},
      {"peers as dictionaries", "d5:peersld2:ip12:198.51.100.74:porti1eeee", R"({"peers":[]})"},
      {"not bencode", "<html>404</html>", R"({"peers":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json(parseBencodeAnnounce(c.reply)), c.want) << c.name;
  // A refusal is not made by the parser, so its peers stay unset and print as null, not as an
  // empty list.
  AnnounceResp refused;
  refused.error = "bad infohash";
  EXPECT_EQ(json(refused), R"({"peers":null,"error":"bad infohash"})");
}

TEST(Announce, QueryGoesBeforeTheFragment) {
  const std::string ih(20, '\x01');
  struct Case {
    std::string tracker, want;
  } cases[] = {
      {"http://198.51.100.7/announce", "http://198.51.100.7/announce?compact=1"},
      {"http://198.51.100.7/announce?key=abc", "http://198.51.100.7/announce?key=abc&compact=1"},
      {"http://198.51.100.7/announce#frag", "http://198.51.100.7/announce?compact=1"},
      {"http://198.51.100.7/a?k=1#frag", "http://198.51.100.7/a?k=1&compact=1"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.tracker);
    ASSERT_TRUE(u);
    const std::string got = announceAddress(*u, ih, "-TQ0001-abcdefghijkl");
    // Only the start is compared here; the rest of the query is searched for below, with each 0x01
    // byte of the hash escaped as %01.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.tracker;
    EXPECT_EQ(got.find('#'), std::string::npos) << got;
    EXPECT_NE(got.find("&downloaded=0&event=started&info_hash=%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01%01"
                       "%01%01%01&left=0&numwant=100&peer_id=-TQ0001-abcdefghijkl&port=6881&uploaded=0"),
              std::string::npos)
        << got;
  }
}

// The characters depend on the clock, so only the length and the alphabet can be checked.
TEST(Announce, RandomIdAlphabet) {
  const std::string id = randomID(12);
  ASSERT_EQ(id.size(), 12u);
  for (char c : id) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << id;
}

}  // namespace
}  // namespace tq::bridge
