// The address parser and the query decoder: a parsed address written back
// parses to the same text, and encoded query values decode to themselves.
#include "fuzz/fuzz_support.h"
#include "platform/url/query.h"
#include "platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = tq::fuzz::text(data, size);
  if (auto u = tq::url::parse(in)) {
    const std::string once = u->string();
    // Two texts the reference library also writes in a form it does not read
    // back: a path that starts with "//" under no host (it then reads as a
    // host), and an IPv6 zone holding a byte it escapes but refuses escaped.
    const bool hostlessSlashes = u->host.empty() && u->opaque.empty() && u->escapedPath().starts_with("//");
    const bool zone = u->host.find('%') != std::string::npos;
    if (!hostlessSlashes && !zone) {
      auto again = tq::url::parse(once);
      TQ_FUZZ_CHECK(again.has_value());
      TQ_FUZZ_CHECK(again->string() == once);
    }
    (void)u->hostname();
    (void)u->port();
    (void)u->requestUri();
    if (auto ref = tq::url::parse("../a/./b?c#d")) (void)tq::url::resolveReference(*u, *ref);
  }
  (void)tq::url::parseRequestUri(in);

  const tq::url::Values values = tq::url::parseQuery(in);
  auto back = tq::url::parseQueryStrict(tq::url::encodeValues(values));
  TQ_FUZZ_CHECK(back.has_value());
  TQ_FUZZ_CHECK(*back == values);
  return 0;
}
