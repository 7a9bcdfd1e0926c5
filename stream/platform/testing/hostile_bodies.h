// Answers an outside service may send to exhaust a reader, for tests of
// readers that must stop at their limit or keep their records few: a plain
// body of blanks that never ends, a gzip member whose deflate stream inflates
// to blanks without end (each 13 bytes sent inflate to 2,064, so the limit is
// met on the decoded bytes long before many bytes have crossed the wire), and
// a list of empty elements served from one copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::testing {

// The start of a gzip member (its header and the first bytes of one fixed-code
// deflate block) and the 13 bytes that then repeat for ever: one blank, then
// copies of 258 bytes at distance 1 (length code 285 and distance code 0 are
// 13 bits, so 8 of them fill 13 bytes).
struct EndlessGzip {
  std::string head;
  std::string unit;
};

inline EndlessGzip endlessGzip() {
  std::string bytes;
  int used = 0;  // bits of the last byte in use
  auto bit = [&](unsigned b) {
    if (used == 0) bytes.push_back('\0');
    bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) | ((b & 1u) << used));
    used = (used + 1) % 8;
  };
  auto code = [&](unsigned c, int n) {  // Huffman codes go most significant bit first
    for (int i = n - 1; i >= 0; --i) bit(c >> i);
  };
  bit(0);           // not the last block
  bit(1), bit(0);   // fixed codes (type 1, least significant bit first)
  code(0x30 + ' ', 8);
  for (int i = 0; i < 16; ++i) code(0xC5, 8), code(0, 5);  // 258 bytes back 1
  // From bit 11 on the stream repeats every 104 bits: bytes 2 to 14, again and again.
  EndlessGzip g;
  g.head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10) + bytes.substr(0, 2);
  g.unit = bytes.substr(2, 13);
  return g;
}

// A handler answering 200 with a body that never ends: blanks, or with
// `gzip` the endless member above under Content-Encoding gzip. It writes
// until the client goes away; `sent` (when given) counts the bytes written.
inline http::Handler endlessBody(bool gzip, std::shared_ptr<std::atomic<uint64_t>> sent = nullptr) {
  return [gzip, sent](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    std::string piece;
    if (gzip) {
      const EndlessGzip g = endlessGzip();
      w.header().set("Content-Encoding", "gzip");
      if (!w.write(g.head)) return;
      if (sent) *sent += g.head.size();
      while (piece.size() < (64u << 10)) piece += g.unit;
    } else {
      piece.assign(64u << 10, ' ');
    }
    while (!r.ctx->done() && w.write(piece)) {
      if (sent) *sent += piece.size();
    }
  };
}

// `prefix`, then "{}" elements separated by commas, then `suffix`: at most
// `size` bytes, and as many elements as fit.
inline std::shared_ptr<const std::string> emptyElements(std::string_view prefix, std::string_view suffix,
                                                        size_t size) {
  auto out = std::make_shared<std::string>(prefix);
  out->reserve(size);
  while (out->size() + 3 + suffix.size() <= size) *out += out->size() == prefix.size() ? "{}" : ",{}";
  *out += suffix;
  return out;
}

// A handler answering 200 with `body`, its length declared, written a MiB at
// a time from the one copy (so serving it holds no copy of its own).
inline http::Handler servedInPieces(std::shared_ptr<const std::string> body) {
  return [body = std::move(body)](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", std::to_string(body->size()));
    const std::string_view all = *body;
    for (size_t at = 0; at < all.size(); at += 1u << 20) {
      if (!w.write(all.substr(at, 1u << 20))) return;
    }
  };
}

}  // namespace tq::testing
