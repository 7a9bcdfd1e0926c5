// How a request is framed on the wire, past what the header parser checks:
// obsolete line folding, the transfer codings, and the body itself, read a
// piece at a time within bounds of its own. The server decodes bodies here
// rather than in the header parser, so that what is not body (chunk lines,
// trailers) can never grow past a limit however a client sends it. Pure
// functions; a decoder belongs to one request and is not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace tq::http::detail {

// The longest chunk-size line, extensions and CRLF included.
inline constexpr size_t kMaxChunkLine = 4096;

// True when a header line is folded onto the line before it (a line that
// starts with a space or a tab): such a request is refused (400), as one
// header can then be read as two different ones. `header`: the raw header
// section, start line included.
bool hasObsFold(std::string_view header);

// The body a request's header announces.
struct BodyFraming {
  bool chunked = false;
  uint64_t length = 0;  // when not chunked; 0: no body
};

// A request whose framing the server refuses: the bare answer's status line
// ("400 Bad Request: ...") and body, after which the connection closes.
struct FramingRefusal {
  std::string status;
  std::string body;
};

// Reads the framing from the request's header. Transfer-Encoding lines are
// read as one list: it must end in chunked and name no coding twice (else
// 400), and may name nothing but chunked (else 501); HTTP/1.0 requests may
// not carry it at all, nor may it stand beside a Content-Length (400). A
// length past 2^63 - 1 is refused too (400).
// `contentLength` is the length the header parser validated, if any.
std::expected<BodyFraming, FramingRefusal> requestFraming(const Headers& header, bool http11,
                                                          std::optional<uint64_t> contentLength);

// Why a body could not be read, apart from the client going away.
enum class BodyFault {
  none,
  malformed,        // bad chunk framing or trailer line: 400
  trailerTooLarge,  // the trailer outgrew what the header limit left: 431
};

class BodyDecoder {
 public:
  // A body of exactly n bytes.
  static BodyDecoder ofLength(uint64_t n);
  // A chunked body whose trailer section may hold up to trailerRoom bytes.
  static BodyDecoder chunked(size_t trailerRoom);

  struct Step {
    size_t used = 0;      // bytes of the input taken (framing and body)
    size_t produced = 0;  // body bytes written out
  };
  // Decodes from `in`, writing at most `room` body bytes to `out` (or
  // counting them only, when out is null). Framing that follows the last
  // byte written is taken too, so a body whose end is in `in` is done()
  // as soon as its last byte is out. On a fault, stops where it was found.
  Step decode(std::string_view in, char* out, size_t room);

  bool done() const { return state_ == State::done; }
  BodyFault fault() const { return fault_; }
  bool chunked() const { return chunked_; }
  // Body bytes still to come, when the length is known.
  std::optional<uint64_t> remaining() const;

 private:
  enum class State {
    data,         // `left` body bytes follow
    sizeLine,     // in a chunk-size line: `line` bytes so far
    dataEnd,      // the CRLF after a chunk's data: `line` of its bytes seen
    trailerLine,  // in a trailer line: `line` bytes so far
    done,
    failed,
  };
  BodyDecoder() = default;
  bool takeSizeLine(char c);
  bool takeTrailerByte(char c);
  bool endTrailerLine();
  void failWith(BodyFault f);

  bool chunked_ = false;
  State state_ = State::done;
  BodyFault fault_ = BodyFault::none;
  uint64_t left_ = 0;  // data bytes left: of the body, or of the chunk
  // The chunk-size line, parsed as it arrives.
  size_t line_ = 0;
  uint64_t size_ = 0;
  int digits_ = 0;
  bool inExtension_ = false;
  bool sawCR_ = false;
  bool spaceAfterSize_ = false;
  bool lastChunk_ = false;
  // The trailer section.
  size_t trailerRoom_ = 0;
  size_t trailerUsed_ = 0;
  bool trailerColon_ = false;
};

}  // namespace tq::http::detail
