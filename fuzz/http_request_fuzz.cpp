// The server's request parser: bytes from a client become a method, target,
// header and body, the way a connection reads them (the header through the
// header parser, checked for folded lines and its body framing; the body
// through the body decoder), and the target is parsed as the exchange does
// before any handler runs.
#include <array>

#include "fuzz/fuzz_support.h"
#include "platform/http/connection.h"
#include "platform/http/exchange.h"
#include "platform/http/request_framing.h"
#include "platform/http/wire.h"

namespace {

namespace net = boost::asio;
using tq::http::detail::BodyDecoder;
using tq::http::detail::BodyFault;
using tq::http::detail::RequestParser;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = tq::fuzz::text(data, size);
  RequestParser parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  size_t headerBytes = 0;
  while (!parser.is_header_done() && !rest.empty()) {
    const size_t used = parser.put(net::buffer(rest.data(), rest.size()), ec);
    if (tq::http::detail::hasObsFold(rest.substr(0, used))) return 0;
    headerBytes += used;
    rest.remove_prefix(used);
    if (ec) break;
  }
  if (ec || !parser.is_header_done()) return 0;

  tq::http::Request req;
  req.method = parser.method;
  req.target = parser.target;
  req.header = parser.header;
  if (tq::http::detail::parseRequestTarget(req)) {
    (void)req.query();
    (void)req.cookie("session");
  }
  (void)tq::http::headerHasToken(req.header.get("Connection"), "close");
  (void)tq::http::headerHasToken(req.header.get("Expect"), "100-continue");

  const auto declared = parser.content_length();
  auto framing = tq::http::detail::requestFraming(req.header, parser.version == 11,
                                                  declared ? std::optional<uint64_t>(*declared) : std::nullopt);
  if (!framing) return 0;
  constexpr size_t kHeaderLimit = 64 * 1024;
  BodyDecoder decoder = framing->chunked ? BodyDecoder::chunked(kHeaderLimit - std::min(headerBytes, kHeaderLimit))
                                         : BodyDecoder::ofLength(framing->length);

  // The body goes into a small buffer, a piece at a time, as a handler reads
  // it, from input that arrives in pieces of varying size.
  std::array<char, 512> buf;
  size_t total = 0, piece = 1;
  while (!decoder.done() && decoder.fault() == BodyFault::none && !rest.empty()) {
    const std::string_view in = rest.substr(0, std::min(piece, rest.size()));
    const BodyDecoder::Step step = decoder.decode(in, buf.data(), buf.size());
    TQ_FUZZ_CHECK(step.used <= in.size() && step.produced <= buf.size());
    total += step.produced;
    rest.remove_prefix(step.used);
    piece = piece % 97 + 1;
  }
  if (!framing->chunked && decoder.done()) TQ_FUZZ_CHECK(total == framing->length);
  return 0;
}
