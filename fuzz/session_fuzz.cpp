// The sign-in cookie, session token and bearer token: the cookie header reader, the token
// decoder (signature, base64url, the session record) and the paths a sign-in
// may return to. A session that decodes encodes to a token that decodes the same.
#include "fuzz/fuzz_support.h"
#include "platform/core/clock.h"
#include "platform/http/cookie.h"
#include "platform/sys/encoding.h"
#include "search/access/auth.h"
#include "search/access/bearer.h"

namespace {

using namespace tq;

const search::authConfig& config() {
  static const FakeClock clock;
  static const search::authConfig cfg = [] {
    search::authConfig c;
    c.Secret = "fuzzing key";
    c.clock = &clock;
    return c;
  }();
  return cfg;
}

void sameSession(const search::session& a, const search::session& b) {
  TQ_FUZZ_CHECK(a.User == b.User && a.Email == b.Email && a.Exp == b.Exp && a.Sub == b.Sub &&
                a.EmailOK == b.EmailOK);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::text(data, size);
  const search::authConfig& cfg = config();

  // As a whole token, and as a session record under a valid signature.
  (void)cfg.decode(in);
  const std::string payload = base64UrlEncode(in);
  if (auto s = cfg.decode(payload + "." + cfg.sign(payload))) {
    auto token = cfg.encode(*s);
    TQ_FUZZ_CHECK(token.has_value());
    auto back = cfg.decode(*token);
    TQ_FUZZ_CHECK(back.has_value());
    sameSession(*s, *back);
  }

  http::Headers header;
  header.add("Cookie", in);
  if (auto value = http::readCookie(header, search::kSessionCookie)) (void)cfg.decode(*value);

  const std::string next = search::localNextPath(in);
  TQ_FUZZ_CHECK(!next.empty() && next[0] == '/');
  TQ_FUZZ_CHECK(next.size() < 2 || (next[1] != '/' && next[1] != '\\'));

  (void)search::parseJWTClaims(in);

  http::Request r;
  r.header.add("Authorization", in);
  const std::string token = search::bearerToken(r);
  TQ_FUZZ_CHECK(token.size() <= in.size());
  return 0;
}
