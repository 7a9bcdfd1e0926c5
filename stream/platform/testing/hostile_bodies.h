// Answers an outside service may send to exhaust a reader, for tests of
// readers that must stop at their limit or keep their records few: a body
// that goes on without end, plain or as a gzip member whose deflate stream
// never ends; a gzip member that inflates to hundreds of times what is sent;
// a list of the smallest elements; and a body served in pieces from one copy.
// The hostile ones may begin with a prefix (a whole answer the reader would
// take, say) and go on with blanks, so that a reader that decoded what it
// kept of one as if it were whole would take it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::testing {

namespace hostile_detail {

// Bits into bytes, first bit lowest, as deflate packs them.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1u);
  }
  // A Huffman code goes out from its highest bit.
  void code(uint32_t value, int length) {
    for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u);
  }
  size_t bitsWritten() const { return out_.size() * 8 + used_; }
  std::string take() {
    if (used_ > 0) out_.push_back(static_cast<char>(byte_));
    byte_ = 0;
    used_ = 0;
    return std::move(out_);
  }

 private:
  void put(uint32_t bit) {
    byte_ |= static_cast<uint8_t>(bit << used_);
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(byte_));
      byte_ = 0;
      used_ = 0;
    }
  }
  std::string out_;
  uint8_t byte_ = 0;
  int used_ = 0;
};

// A literal byte in deflate's fixed code.
inline void literal(BitWriter& w, uint8_t b) {
  if (b < 144) {
    w.code(0x30u + b, 8);
  } else {
    w.code(0x190u + (b - 144u), 9);
  }
}

// 258 bytes again, from 1 back: length code 285 and distance code 0, 13 bits.
inline void copyOfTheLast(BitWriter& w) {
  w.code(0xC5u, 8);
  w.code(0, 5);
}

inline uint32_t crc32(uint32_t crc, std::string_view data, size_t repeat = 1) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t r = 0; r < repeat; ++r) {
    for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

inline constexpr std::string_view kGzipHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);

}  // namespace hostile_detail

// A gzip member that inflates to `prefix` and then blanks, `decoded` bytes in
// all: each 258 blanks cost 13 bits, so it inflates to about 150 times what
// is sent.
inline std::string gzipBomb(std::string_view prefix, size_t decoded) {
  using namespace hostile_detail;
  BitWriter w;
  w.bits(1, 1);  // the last block
  w.bits(1, 2);  // fixed codes
  for (unsigned char b : prefix) literal(w, b);
  size_t left = decoded > prefix.size() ? decoded - prefix.size() : 0;
  if (left > 0) {
    literal(w, ' ');
    --left;
  }
  for (; left >= 258; left -= 258) copyOfTheLast(w);
  for (; left > 0; --left) literal(w, ' ');
  w.code(0, 7);  // end of block
  std::string out(kGzipHeader);
  out += w.take();
  const size_t blanks = decoded > prefix.size() ? decoded - prefix.size() : 0;
  const uint32_t crc = crc32(crc32(0, prefix), " ", blanks);
  for (uint32_t v : {crc, static_cast<uint32_t>(decoded)}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// A gzip member that never ends: `head` (its header and the start of one
// fixed-code deflate block that is not the last: the prefix, one blank, and
// the first copies of it) and then `unit` again and again. The copies of 258
// blanks are 13 bits each, so from the first byte boundary among them on, the
// stream repeats every 13 bytes, each inflating to 2,064 blanks: the limit is
// met on the decoded bytes long before many bytes have crossed the wire.
struct EndlessGzip {
  std::string head;
  std::string unit;
};

inline EndlessGzip endlessGzip(std::string_view prefix = "") {
  using namespace hostile_detail;
  BitWriter w;
  w.bits(0, 1);  // not the last block
  w.bits(1, 2);  // fixed codes
  for (unsigned char b : prefix) literal(w, b);
  literal(w, ' ');
  const size_t copiesFrom = w.bitsWritten();
  // Enough copies to pass the next byte boundary and then fill 13 bytes.
  for (int i = 0; i < 16; ++i) copyOfTheLast(w);
  const std::string bytes = w.take();
  const size_t repeatsFrom = (copiesFrom + 7) / 8;
  return {std::string(kGzipHeader) + bytes.substr(0, repeatsFrom), bytes.substr(repeatsFrom, 13)};
}

// How endlessBody answers.
struct Endless {
  std::string prefix = {};  // what the body begins with
  bool gzip = false;        // the endless member above, under Content-Encoding gzip
  // Stops once this many bytes went (compressed ones, with gzip), so that a
  // reader without a limit ends too.
  size_t most = std::numeric_limits<size_t>::max();
  std::shared_ptr<std::atomic<uint64_t>> sent = nullptr;  // when given, counts the bytes written
};

// A handler answering 200 with `prefix` and then blanks, 64 KiB a write,
// until the client goes away or `most` bytes went.
inline http::Handler endlessBody(Endless how = {}) {
  return [how = std::move(how)](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    std::string start = how.prefix;
    std::string piece;
    if (how.gzip) {
      EndlessGzip g = endlessGzip(how.prefix);
      w.header().set("Content-Encoding", "gzip");
      start = std::move(g.head);
      while (piece.size() < (64u << 10)) piece += g.unit;
    } else {
      piece.assign(64u << 10, ' ');
    }
    size_t written = 0;
    auto send = [&](std::string_view bytes) {
      if (!w.write(bytes)) return false;
      written += bytes.size();
      if (how.sent) *how.sent += bytes.size();
      return true;
    };
    if (!start.empty() && !send(start)) return;
    while (written < how.most && !r.ctx->done() && send(piece)) {
    }
  };
}

// `prefix`, then `element` again and again, separated by commas, then
// `suffix`: at most `size` bytes, and as many elements as fit (`count`, when
// given, says how many).
inline std::string listOf(std::string_view prefix, std::string_view element, std::string_view suffix, size_t size,
                          size_t* count = nullptr) {
  std::string out(prefix);
  out.reserve(size);
  size_t n = 0;
  while (out.size() + 1 + element.size() + suffix.size() <= size) {
    if (n++ > 0) out += ',';
    out += element;
  }
  out += suffix;
  if (count) *count = n;
  return out;
}

// A list of the smallest elements a list takes: "{}" as often as fits.
inline std::string emptyElements(std::string_view prefix, std::string_view suffix, size_t size) {
  return listOf(prefix, "{}", suffix, size);
}

// How servedInPieces frames a body.
struct Pieces {
  bool declareLength = false;  // a Content-Length, which a reader may reserve at once
  std::string encoding = {};   // a Content-Encoding, such as "gzip"
};

// A handler answering 200 with `body`, 64 KiB a write from the one copy, so
// that serving it (and copies of the handler) hold no copy of their own;
// without a declared length it goes chunked.
inline http::Handler servedInPieces(std::shared_ptr<const std::string> body, Pieces how = {}) {
  return [body = std::move(body), how = std::move(how)](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    if (how.declareLength) w.header().set("Content-Length", std::to_string(body->size()));
    if (!how.encoding.empty()) w.header().set("Content-Encoding", how.encoding);
    const std::string_view all = *body;
    for (size_t at = 0; at < all.size(); at += 64u << 10) {
      if (!w.write(all.substr(at, 64u << 10))) return;
    }
  };
}

inline http::Handler servedInPieces(std::string body, Pieces how = {}) {
  return servedInPieces(std::make_shared<const std::string>(std::move(body)), std::move(how));
}

}  // namespace tq::testing
