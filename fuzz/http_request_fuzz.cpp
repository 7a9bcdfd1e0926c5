// The server's request parser: bytes from a client become a method, target,
// header and body, the way a connection reads them, and the target is parsed
// as the exchange does before any handler runs.
#include <array>

#include "fuzz/fuzz_support.h"
#include "platform/http/connection.h"
#include "platform/http/exchange.h"
#include "platform/http/wire.h"

namespace {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tq::http::detail::RequestParser;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = tq::fuzz::text(data, size);
  RequestParser parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  while (!parser.is_header_done() && !rest.empty()) {
    const size_t used = parser.put(net::buffer(rest.data(), rest.size()), ec);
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

  // The body goes into a small buffer, a piece at a time, as a handler reads it.
  std::array<char, 512> buf;
  size_t total = 0;
  while (!parser.is_done() && !rest.empty()) {
    parser.out = buf.data();
    parser.outSize = buf.size();
    const size_t used = parser.put(net::buffer(rest.data(), rest.size()), ec);
    total += buf.size() - parser.outSize;
    rest.remove_prefix(used);
    if (ec == bhttp::error::need_buffer) {
      ec = {};
      continue;
    }
    if (ec || used == 0) break;
  }
  if (!parser.chunked() && parser.content_length() && parser.is_done()) {
    TQ_FUZZ_CHECK(total == *parser.content_length());
  }
  return 0;
}
