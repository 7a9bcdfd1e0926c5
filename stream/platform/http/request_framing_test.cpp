/*
 * Checks the framing decision taken from a header and the incremental body decoder, mostly with
 * tables of inputs and expected results. Decoder tables run through decodeAll, which advances by
 * the bytes each step reports as used, so one wire text can be cut at different places and must
 * still give the same outcome. The last tests call decode directly to pin down what a single call
 * takes and produces.
 */
#include "platform/http/request_framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::http::detail {
namespace {

Headers withCodings(const std::vector<std::string>& lines) {
  Headers h;
  // Adding instead of setting keeps each element a header line of its own, so two lines can be
  // tested against one comma-separated line.
  for (const auto& l : lines) h.add("Transfer-Encoding", l);
  return h;
}

TEST(RequestFraming, TransferCodingsAreOneListThatEndsInChunkedAlone) {
  struct Case {
    std::vector<std::string> lines;
    bool http11;
    std::optional<uint64_t> length;
    std::string want;  // "chunked", "length N" or the refusal's status line
  };
  const std::string bad = "400 Bad Request: invalid Transfer-Encoding";
  // The order of checks shows in the refusals: "gzip, gzip, chunked" gives 400 because the
  // duplicate is found while the list is collected, before the check that answers "gzip, chunked"
  // with 501.
  const std::vector<Case> cases = {
      {{}, true, std::nullopt, "length 0"},
      {{}, true, 12, "length 12"},
      {{}, false, 12, "length 12"},
      {{"chunked"}, true, std::nullopt, "chunked"},
      {{"Chunked"}, true, std::nullopt, "chunked"},
      {{" chunked ,"}, true, std::nullopt, "chunked"},
      {{"chunked, identity"}, true, std::nullopt, bad},
      {{"identity"}, true, std::nullopt, bad},
      {{"gzip"}, true, std::nullopt, bad},
      {{""}, true, std::nullopt, bad},
      {{"chunked, chunked"}, true, std::nullopt, bad},
      {{"chunked", "chunked"}, true, std::nullopt, bad},
      {{"gzip, gzip, chunked"}, true, std::nullopt, bad},
      {{"chunked"}, false, std::nullopt, bad},
      {{"chunked"}, true, 5, bad},
      {{"gzip, chunked"}, true, std::nullopt, "501 Not Implemented"},
      {{"identity", "chunked"}, true, std::nullopt, "501 Not Implemented"},
      {{"chunked", "identity"}, true, std::nullopt, bad},
      {{"x-custom", "CHUNKED"}, true, std::nullopt, "501 Not Implemented"},
      // A length is a signed 64-bit count.
      {{}, true, uint64_t{INT64_MAX}, "length 9223372036854775807"},
      {{}, true, uint64_t{INT64_MAX} + 1, "400 Bad Request"},
      {{}, false, UINT64_MAX, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& l : c.lines) trace += "[" + l + "]";
    SCOPED_TRACE(trace + (c.http11 ? " 1.1" : " 1.0"));
    auto got = requestFraming(withCodings(c.lines), c.http11, c.length);
    // Success and refusal are turned into one string so that both compare with `want`: a 12-byte
    // body reads "length 12", a refusal its status line.
    std::string text;
    if (!got) {
      text = got.error().status;
      EXPECT_FALSE(got.error().body.empty());
    } else {
      text = got->chunked ? "chunked" : "length " + std::to_string(got->length);
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(RequestFraming, FoldedHeaderLinesAreFound) {
  EXPECT_FALSE(hasObsFold("GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n"));
  EXPECT_TRUE(hasObsFold("GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n chunked\r\n\r\n"));
  EXPECT_TRUE(hasObsFold("GET / HTTP/1.1\r\nHost: a\r\nX: b\r\n\tc\r\n\r\n"));
  // The test looks at the byte after each '\n', so lines that end in a bare LF are covered too.
  EXPECT_TRUE(hasObsFold("GET / HTTP/1.1\n Host: a\n\n"));
}

struct Decoded {
  std::string body;
  bool done = false;
  BodyFault fault = BodyFault::none;
  size_t used = 0;
};

// Feeds `wire` to the decoder in pieces of `piece` bytes, reading into a
// buffer of `room` bytes at a time.
Decoded decodeAll(BodyDecoder d, std::string_view wire, size_t piece, size_t room = 7) {
  Decoded out;
  std::string buf(room, '\0');
  size_t at = 0;
  while (!d.done() && d.fault() == BodyFault::none && at < wire.size()) {
    std::string_view in = wire.substr(at, std::min(piece, wire.size() - at));
    auto step = d.decode(in, buf.data(), buf.size());
    out.body.append(buf.data(), step.produced);
    // Bytes a step did not use are offered again. With room 7, a ten-byte chunk fed whole yields
    // seven bytes first and needs a second call for the other three.
    at += step.used;
    // A step without progress would repeat forever, as `at` would stay put.
    if (step.used == 0 && step.produced == 0) break;
  }
  out.done = d.done();
  out.fault = d.fault();
  out.used = at;
  return out;
}

TEST(RequestFraming, ChunkedBodiesDecodeWhateverThePieces) {
  struct Case {
    std::string wire;
    std::string body;  // when it decodes
    BodyFault fault;
  };
  // "1;" and CRLF around the extension: a line of exactly the limit, and one
  // byte more.
  const std::string longExt = "1;" + std::string(kMaxChunkLine - 4, 'e') + "\r\nx\r\n0\r\n\r\n";
  // Some malformed cases turn on one byte: in "3 ;x" only blanks may follow the first blank, in
  // "3\r\nabcd" the 'd' stands where CR is due, and the run of seventeen hex digits exceeds the 16
  // that fit in 64 bits.
  const std::vector<Case> cases = {
      {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde", BodyFault::none},
      {"0\r\n\r\n", "", BodyFault::none},
      {"A\r\n0123456789\r\n0000\r\n\r\n", "0123456789", BodyFault::none},
      {"3;name=value;x\r\nabc\r\n0;last\r\n\r\n", "abc", BodyFault::none},
      {"3 \t\r\nabc\r\n0\r\n\r\n", "abc", BodyFault::none},
      {"3\r\nabc\r\n0\r\nExpires: never\r\nX-Sum: 1\r\n\r\n", "abc", BodyFault::none},
      {"3\r\nabc\r\n0\r\nX-Sum: 1\n\n", "abc", BodyFault::none},
      {longExt, "x", BodyFault::none},
      {"1;" + std::string(kMaxChunkLine - 3, 'e') + "\r\nx\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"1;" + std::string(64 << 10, 'e'), "", BodyFault::malformed},
      {"\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {";x\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {" 3\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3 ;x\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3 3\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3\r\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3x\r\nabc\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3\r\nabcd\r\n0\r\n\r\n", "", BodyFault::malformed},
      {"3\r\nabc\n0\r\n\r\n", "", BodyFault::malformed},
      {"11111111111111111\r\n", "", BodyFault::malformed},
      {"3\r\nabc\r\n0\r\nno colon\r\n\r\n", "", BodyFault::malformed},
      {"3\r\nabc\r\n0\r\nX: 1\r\n folded\r\n\r\n", "", BodyFault::malformed},
      {"3\r\nabc\r\n0\r\n: empty name\r\n\r\n", "", BodyFault::malformed},
  };
  for (const auto& c : cases) {
    // One-byte pieces cut between CR and LF and inside every line, so the parse state has to
    // survive from call to call; the last size delivers everything at once.
    for (size_t piece : {size_t{1}, size_t{3}, c.wire.size()}) {
      SCOPED_TRACE(c.wire.substr(0, 40) + " in pieces of " + std::to_string(piece));
      Decoded d = decodeAll(BodyDecoder::chunked(1 << 10), c.wire, piece);
      EXPECT_EQ(d.fault, c.fault);
      if (c.fault == BodyFault::none) {
        EXPECT_TRUE(d.done);
        EXPECT_EQ(d.body, c.body);
        // Full use of the wire shows that the CRLF closing the trailer section was taken as well.
        EXPECT_EQ(d.used, c.wire.size());
      } else {
        // The body is not compared here, since bytes ahead of a fault are already delivered:
        // "3\r\nabcd" yields "abc" first.
        EXPECT_FALSE(d.done);
      }
    }
  }
}

TEST(RequestFraming, TheTrailerCountsAgainstTheRoomTheHeaderLeft) {
  const std::string trailer = "X-A: " + std::string(100, 'a') + "\r\n";
  const std::string wire = "1\r\nx\r\n0\r\n" + trailer + "\r\n";
  // The room must also hold the closing empty line. The trailer line is 5 + 100 + 2 = 107 bytes,
  // so 109 is enough and 108 fails on the final LF.
  EXPECT_TRUE(decodeAll(BodyDecoder::chunked(trailer.size() + 2), wire, 5).done);
  EXPECT_EQ(decodeAll(BodyDecoder::chunked(trailer.size() + 1), wire, 5).fault, BodyFault::trailerTooLarge);
  // A trailer that never ends fails once it has used the room, however it
  // arrives.
  const std::string endless = "1\r\nx\r\n0\r\nX-A: " + std::string(64 << 10, 'a');
  EXPECT_EQ(decodeAll(BodyDecoder::chunked(4096), endless, 1000).fault, BodyFault::trailerTooLarge);
}

TEST(RequestFraming, ALengthBodyEndsAtItsLengthAndLeavesWhatFollows) {
  BodyDecoder d = BodyDecoder::ofLength(5);
  EXPECT_EQ(d.remaining(), 5u);
  char buf[3];
  auto s = d.decode("hello GET", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, s.produced), "hel");
  EXPECT_EQ(s.used, 3u);
  EXPECT_EQ(d.remaining(), 2u);
  // Two bytes are left although three fit in the buffer, so the length and not the room ends this
  // call, and " GET" stays unused.
  s = d.decode("lo GET", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, s.produced), "lo");
  EXPECT_EQ(s.used, 2u);
  EXPECT_TRUE(d.done());
  EXPECT_EQ(d.remaining(), 0u);
  EXPECT_TRUE(BodyDecoder::ofLength(0).done());
}

TEST(RequestFraming, TheEndOfAChunkedBodyIsTakenWithItsLastByte) {
  // The reader asks for exactly the body's size: the last chunk and the
  // empty trailer behind it are taken at once, so the body is done without
  // another read, and the next request is left where it is.
  BodyDecoder d = BodyDecoder::chunked(1024);
  char buf[3];
  // The buffer is full after "abc", yet decoding goes on, because the room is checked only while
  // data bytes are due. The call uses 3 + 5 + 3 + 2 = 13 bytes.
  auto s = d.decode("3\r\nabc\r\n0\r\n\r\nGET /", buf, sizeof buf);
  EXPECT_EQ(std::string(buf, s.produced), "abc");
  EXPECT_TRUE(d.done());
  EXPECT_EQ(s.used, std::string("3\r\nabc\r\n0\r\n\r\n").size());
  EXPECT_EQ(d.remaining(), 0u);
  // Counting without copying, as the server does when it reads a body away.
  BodyDecoder skip = BodyDecoder::chunked(1024);
  // With a null `out` nothing is written, so the room can be SIZE_MAX; `produced` adds up both
  // chunks, 2 + 1.
  auto counted = skip.decode("2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", nullptr, SIZE_MAX);
  EXPECT_EQ(counted.produced, 3u);
  EXPECT_TRUE(skip.done());
  // A chunked body has no known remainder until it is done, when remaining() becomes 0 as checked
  // above.
  EXPECT_FALSE(BodyDecoder::chunked(1024).remaining().has_value());
}

}  // namespace
}  // namespace tq::http::detail
