#include "platform/http/request_framing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/text/case.h"

namespace tq::http::detail {

namespace {

bool isOws(char c) { return c == ' ' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

FramingRefusal badCoding() {
  return FramingRefusal{.status = "400 Bad Request: invalid Transfer-Encoding",
                        .body = "400 Bad Request: invalid Transfer-Encoding"};
}

}  // namespace

bool hasObsFold(std::string_view header) {
  for (size_t at = header.find('\n'); at != std::string_view::npos && at + 1 < header.size();
       at = header.find('\n', at + 1)) {
    if (isOws(header[at + 1])) return true;
  }
  return false;
}

std::expected<BodyFraming, FramingRefusal> requestFraming(const Headers& header, bool http11,
                                                          std::optional<uint64_t> contentLength) {
  // A request length is a signed 64-bit count everywhere past this point:
  // a larger one would read as no length at all.
  if (contentLength && *contentLength > static_cast<uint64_t>(INT64_MAX)) {
    return std::unexpected(FramingRefusal{.status = "400 Bad Request", .body = "400 Bad Request"});
  }
  if (!header.has("Transfer-Encoding")) return BodyFraming{.chunked = false, .length = contentLength.value_or(0)};
  // An HTTP/1.0 recipient would frame the body by its length or the close;
  // a length beside chunks lets two readers disagree on where the body ends.
  if (!http11 || contentLength) return std::unexpected(badCoding());
  std::vector<std::string> codings;
  for (const std::string& coding : listElements(header, "Transfer-Encoding")) {
    std::string lower = text::asciiLower(coding);
    if (std::find(codings.begin(), codings.end(), lower) != codings.end()) return std::unexpected(badCoding());
    codings.push_back(std::move(lower));
  }
  // Whatever the codings, one that does not end in chunked has no end but
  // the close: as a request, that cannot be read.
  if (codings.empty() || codings.back() != "chunked") return std::unexpected(badCoding());
  if (codings.size() > 1) {
    return std::unexpected(
        FramingRefusal{.status = "501 Not Implemented", .body = "Unsupported transfer encoding"});
  }
  return BodyFraming{.chunked = true, .length = 0};
}

BodyDecoder BodyDecoder::ofLength(uint64_t n) {
  BodyDecoder d;
  d.left_ = n;
  d.state_ = n == 0 ? State::done : State::data;
  return d;
}

BodyDecoder BodyDecoder::chunked(size_t trailerRoom) {
  BodyDecoder d;
  d.chunked_ = true;
  d.state_ = State::sizeLine;
  d.trailerRoom_ = trailerRoom;
  return d;
}

std::optional<uint64_t> BodyDecoder::remaining() const {
  if (state_ == State::done) return 0;
  if (chunked_) return std::nullopt;
  return left_;
}

void BodyDecoder::failWith(BodyFault f) {
  state_ = State::failed;
  fault_ = f;
}

BodyDecoder::Step BodyDecoder::decode(std::string_view in, char* out, size_t room) {
  Step s;
  while (s.used < in.size()) {
    switch (state_) {
      case State::data: {
        if (s.produced == room) return s;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, std::min(in.size() - s.used, room - s.produced)));
        if (out != nullptr) std::memcpy(out + s.produced, in.data() + s.used, k);
        s.used += k;
        s.produced += k;
        left_ -= k;
        if (left_ == 0) {
          state_ = chunked_ ? State::dataEnd : State::done;
          line_ = 0;
        }
        break;
      }
      case State::dataEnd: {
        // A chunk's data ends with exactly CRLF.
        const char c = in[s.used++];
        if (c != (line_ == 0 ? '\r' : '\n')) {
          failWith(BodyFault::malformed);
          return s;
        }
        if (++line_ == 2) {
          state_ = State::sizeLine;
          line_ = 0;
        }
        break;
      }
      case State::sizeLine:
        if (!takeSizeLine(in[s.used++])) return s;
        break;
      case State::trailerLine:
        if (!takeTrailerByte(in[s.used++])) return s;
        break;
      case State::done:
      case State::failed:
        return s;
    }
  }
  return s;
}

// A chunk-size line as the reference library reads it: hex digits (at most
// 16), then either an extension after ";" (ignored, any bytes) or trailing
// blanks, then CRLF; a CR anywhere else, a bare LF or a line past the limit
// is malformed.
bool BodyDecoder::takeSizeLine(char c) {
  if (++line_ > kMaxChunkLine) {
    failWith(BodyFault::malformed);
    return false;
  }
  if (sawCR_) {
    if (c != '\n' || digits_ == 0) {
      failWith(BodyFault::malformed);
      return false;
    }
    const bool last = size_ == 0;
    left_ = size_;
    line_ = 0;
    size_ = 0;
    digits_ = 0;
    inExtension_ = sawCR_ = spaceAfterSize_ = false;
    state_ = last ? State::trailerLine : State::data;
    return true;
  }
  if (c == '\r') {
    sawCR_ = true;
    return true;
  }
  bool ok = c != '\n';
  if (ok && !inExtension_) {
    if (spaceAfterSize_) {
      ok = isOws(c);
    } else if (int v = hexValue(c); v >= 0) {
      ok = ++digits_ <= 16;
      size_ = size_ << 4 | static_cast<uint64_t>(v);
    } else if (c == ';') {
      ok = digits_ > 0;
      inExtension_ = true;
    } else {
      ok = digits_ > 0 && isOws(c);
      spaceAfterSize_ = true;
    }
  }
  if (!ok) failWith(BodyFault::malformed);
  return ok;
}

// The trailer section: "name: value" lines up to an empty line, counted
// against the room the header left. Its fields are read and dropped: no
// handler looks at trailers.
bool BodyDecoder::takeTrailerByte(char c) {
  if (++trailerUsed_ > trailerRoom_) {
    failWith(BodyFault::trailerTooLarge);
    return false;
  }
  if (sawCR_) {
    sawCR_ = false;
    if (c != '\n') {
      failWith(BodyFault::malformed);
      return false;
    }
    return endTrailerLine();
  }
  if (c == '\r') {
    sawCR_ = true;
    return true;
  }
  // A bare LF ends a line too, as in a header.
  if (c == '\n') return endTrailerLine();
  if (!trailerColon_) {
    // The name: a token (so a folded line, which starts with a blank, is
    // malformed), then a colon.
    if (c == ':' && line_ > 0) {
      trailerColon_ = true;
    } else if (!isTokenChar(c)) {
      failWith(BodyFault::malformed);
      return false;
    }
  }
  ++line_;
  return true;
}

bool BodyDecoder::endTrailerLine() {
  if (line_ == 0) {
    state_ = State::done;  // the empty line that ends the section
    return true;
  }
  if (!trailerColon_) {
    failWith(BodyFault::malformed);
    return false;
  }
  line_ = 0;
  trailerColon_ = false;
  return true;
}

}  // namespace tq::http::detail
