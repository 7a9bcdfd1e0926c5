// Answers no real service sends, for tests of a reader's body limit: a body
// that goes on without end, and a gzip body that inflates to hundreds of
// times what is sent. Both begin with `prefix` (a whole answer the reader
// would take, say) and go on with blanks, so a reader that decoded what it
// kept of one as if it were whole would take it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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
  for (; left >= 258; left -= 258) {
    w.code(0xC5u, 8);  // length 258: code 285, no extra bits
    w.code(0, 5);      // distance 1: code 0
  }
  for (; left > 0; --left) literal(w, ' ');
  w.code(0, 7);  // end of block
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += w.take();
  const size_t blanks = decoded > prefix.size() ? decoded - prefix.size() : 0;
  const uint32_t crc = crc32(crc32(0, prefix), " ", blanks);
  for (uint32_t v : {crc, static_cast<uint32_t>(decoded)}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// Answers 200 with `prefix` and then blanks, 64 KiB a write, until the client
// goes away or `most` bytes went (so a reader without a limit ends too).
inline http::Handler endlessBody(std::string prefix, size_t most) {
  return [prefix = std::move(prefix), most](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    if (!w.write(prefix)) return;
    const std::string blanks(64u << 10, ' ');
    for (size_t sent = prefix.size(); sent < most; sent += blanks.size()) {
      if (!w.write(blanks)) return;
    }
  };
}

// Answers 200 with `body`, 64 KiB a write and without a length, so that the
// server holds no copy of it; with `encoding` it is declared so encoded.
inline http::Handler bodyInPieces(std::string body, std::string encoding = "") {
  // Shared, so that copies of the handler do not copy the body.
  auto shared = std::make_shared<const std::string>(std::move(body));
  return [shared, encoding = std::move(encoding)](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    if (!encoding.empty()) w.header().set("Content-Encoding", encoding);
    const std::string_view body = *shared;
    for (size_t at = 0; at < body.size(); at += 64u << 10) {
      if (!w.write(body.substr(at, 64u << 10))) return;
    }
  };
}

// Answers 200 with `body`, a gzip member, declared as such.
inline http::Handler gzipBody(std::string body) { return bodyInPieces(std::move(body), "gzip"); }

}  // namespace tq::testing
