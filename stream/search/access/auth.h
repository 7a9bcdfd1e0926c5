// Sign-in: the settings `authConfig`, the signed session cookie, the five
// sign-in routes (OpenID Connect authorization-code flow against the owner's
// identity provider) and `requireAuth`, the sign-in check of the public browse
// routes. A request's session comes from the `veskit_session` cookie, or else
// from a bearer token checked by bearer.h.
//
// An authConfig is built once at start and only read afterwards, so every
// function here may run on many request threads at once. Handlers returned by
// requireAuth keep a reference to the config: it must outlive them (it lives in
// the server record for the life of the process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/sys/crypto.h"
#include "search/access/owner.h"

namespace tq::http {
class HttpClient;
}

namespace tq::search {

class bearerCache;

// The cookies of sign-in.
inline constexpr std::string_view kSessionCookie = "veskit_session";
inline constexpr std::string_view kStateCookie = "veskit_state";
inline constexpr std::string_view kNextCookie = "veskit_next";

inline constexpr int64_t kSessionMaxAge = 30 * 24 * 3600;  // seconds
inline constexpr int64_t kStateMaxAge = 600;              // state and next cookies

// Built-in deployment defaults, used when the environment leaves them empty.
inline constexpr std::string_view kDefaultSSOBase = "http://127.0.0.1:9000";
inline constexpr std::string_view kDefaultAppSlug = "veskit-web";
inline constexpr std::string_view kDefaultRedirectURI = "http://127.0.0.1:8802/auth/callback";

// One signed-in identity, from the session cookie or from a bearer token. Its
// user name is the key of the per-user library.
struct session {
  std::string User;     // "u"
  std::string Email;    // "e"
  int64_t Exp = 0;      // "x": expiry, Unix seconds
  std::string Sub;      // "s", left out when empty
  bool EmailOK = false;  // "ev", left out when false
};

// The JSON form of a session: members in the order u, e, x, s, ev.
void writeJson(json::JsonWriter& w, const session& s);
Status readJson(const json::Node& v, session& s);
// The compact JSON text of a session.
Result<std::string> sessionJSON(const session& s);

// Reads the environment; tests pass their own.
using envLookup = std::function<std::string(std::string_view key)>;

struct authConfig {
  std::string Issuer;        // base + "/application/o/" + slug + "/"
  std::string AuthorizeURL;  // base + "/application/o/authorize/"
  std::string TokenURL;      // base + "/application/o/token/"
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURI;
  std::string Secret;  // key of the session signature (raw bytes)
  bool Enabled = false;
  std::string Scope = "tv";  // "all", "tv" or "off"
  ownerPolicy Owner;

  // Services the sign-in code uses; loadAuthConfig fills them, tests replace them.
  const Clock* clock = &systemClock();
  RandomSource* random = &systemRandom();
  // The client of the token exchange and the userinfo calls. It has no
  // time-out of its own: each call carries its own deadline.
  std::shared_ptr<http::HttpClient> client;
  // Answers of the userinfo endpoint, per bearer token (bearer.h).
  std::shared_ptr<bearerCache> bearer;

  // Sign-in is configured: client id and secret are both set.
  bool enabled() const { return Enabled; }
  // Lower-case hexadecimal HMAC-SHA-256 of data under Secret.
  std::string sign(std::string_view data) const;
  // The session token: base64url(JSON) "." hex(HMAC over the base64 text).
  Result<std::string> encode(const session& s) const;
  // The session of a token, when its signature holds, it decodes and its
  // expiry is not before the current second.
  std::optional<session> decode(std::string_view token) const;
};

// The settings from the environment start-up read (never fails). Without
// SESSION_SECRET the key is 32 fresh random bytes, so sessions end with the
// process.
authConfig loadAuthConfig(const envLookup& env);

// The session of a request: a valid `veskit_session` cookie (the first one),
// else a bearer token checked against the identity provider.
std::optional<session> sessionFrom(const authConfig& cfg, http::Request& r);

// What sessionFrom would answer, when that can be told without calling the
// identity provider: `known` is false only for a bearer token that is not
// in the cache (and a client to ask about it); otherwise `sess` is the
// request's session, or none.
struct localSession {
  bool known = false;
  std::optional<session> sess;
};
localSession sessionFromLocal(const authConfig& cfg, http::Request& r);

// The sign-in routes, each registered for every method.
void handleLogin(const authConfig& cfg, http::ResponseWriter& w, http::Request& r);
void handleCallback(const authConfig& cfg, http::ResponseWriter& w, http::Request& r);
void handleLogout(const authConfig& cfg, http::ResponseWriter& w, http::Request& r);
void handleVerify(const authConfig& cfg, http::ResponseWriter& w, http::Request& r);
void handleMe(const authConfig& cfg, http::ResponseWriter& w, http::Request& r);

// The sign-in check: the scope "all" asks every caller for a session, "tv"
// only television clients, "off" nobody; without sign-in nobody is asked.
// A refusal is 401 {"error":"sign-in required","login":"/auth/login"}.
// A caller admitted because it was asked for a session is answered through
// a privateWriter (privacy::perUser): "public" becomes "private" in the
// answer's Cache-Control, which varies on Cookie and Authorization too.
// Answers to callers that were not asked keep the handler's headers.
http::Handler requireAuth(const authConfig& cfg, http::Handler next);
// The same check where the request may not wait for the identity provider:
// declines (returns false, having written nothing) when only a userinfo
// call could decide; otherwise refuses as requireAuth does, or passes the
// request on to `next`.
http::Attempt requireAuthAttempt(const authConfig& cfg, http::Attempt next);

// A television client: its first `device` query value is one of the TV device
// names, or its User-Agent mentions "roku".
bool isTVRequest(const http::Request& r);

// The local path to return to after sign-in: `raw` cleaned as the cookie
// writer cleans values, when it is a path on this site; otherwise "/".
std::string localNextPath(std::string_view raw);

// Whether the ID token claims say the address is verified: true only for a
// boolean true or a string that reads "true" in any case. An absent or null
// claim is not a verification.
bool emailIsVerified(const json::Value& claims);

// The payload of a JWT (its second segment) as a JSON object; nothing when the
// token does not parse. The signature is not looked at.
std::optional<json::Value> parseJWTClaims(std::string_view token);

// 24 random bytes as URL-safe Base64 without padding (32 characters).
Result<std::string> randomToken(RandomSource& random);

}  // namespace tq::search
