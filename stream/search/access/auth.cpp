#include "search/access/auth.h"

#include <array>
#include <chrono>
#include <utility>

#include "platform/core/log.h"
#include "platform/http/client.h"
#include "platform/http/cookie.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "platform/sys/encoding.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/access/bearer.h"

namespace tq::search {

namespace {

// How long the token exchange of a callback may take.
constexpr std::chrono::seconds kTokenExchangeDeadline{15};
// The most of a token endpoint reply that is read.
constexpr std::size_t kTokenBodyLimit = 1 << 20;

constexpr std::array<std::string_view, 6> kTVDevices = {"roku", "androidtv", "firetv", "tizen", "tvos", "webos"};

int64_t unixNow(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

http::Cookie authCookie(std::string_view name, std::string value, int maxAge) {
  http::Cookie c;
  c.name = std::string(name);
  c.value = std::move(value);
  c.path = "/";
  c.maxAge = maxAge;
  c.secure = true;
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  return c;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// A 302 to `target`, with the short HTML note browsers show when they do not
// follow it (GET and HEAD only, and only when no content type is set).
void redirectFound(http::ResponseWriter& w, const http::Request& r, const std::string& target) {
  http::Headers& h = w.header();
  h.set("Location", target);
  const bool note = (r.method == "GET" || r.method == "HEAD") && !h.has("Content-Type");
  if (note) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(302);
  if (note) (void)w.write("<a href=\"" + htmlEscape(target) + "\">Found</a>.\n\n");
}

// The bytes a cookie value may carry; the cookie writer drops the others.
bool cookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The claim as text when it is a JSON string, else "".
std::string claimText(const json::Value& claims, std::string_view name) {
  const json::Value* v = claims.find(name);
  return v && v->isString() ? v->str() : std::string();
}

struct tokenReply {
  std::string id_token;
};

Status readJson(const json::Node& v, tokenReply& t) {
  if (!v.isObject() && !v.isNull()) return failf("token reply: not an object");
  return json::ObjectReader(v).field("id_token", t.id_token).done();
}

}  // namespace

void writeJson(json::JsonWriter& w, const session& s) {
  w.beginObject();
  w.field("u", s.User);
  w.field("e", s.Email);
  w.field("x", s.Exp);
  w.fieldOpt("s", s.Sub);
  w.fieldOpt("ev", s.EmailOK);
  w.endObject();
}

Status readJson(const json::Node& v, session& s) {
  if (!v.isObject() && !v.isNull()) return failf("session: not an object");
  return json::ObjectReader(v)
      .field("u", s.User)
      .field("e", s.Email)
      .field("x", s.Exp)
      .field("s", s.Sub)
      .field("ev", s.EmailOK)
      .done();
}

Result<std::string> sessionJSON(const session& s) { return json::toJson(s); }

std::string authConfig::sign(std::string_view data) const { return hexEncode(hmacSha256(Secret, data)); }

Result<std::string> authConfig::encode(const session& s) const {
  auto text = sessionJSON(s);
  if (!text) return fail(text.error());
  std::string payload = base64UrlEncode(*text);
  std::string mac = sign(payload);
  return payload + "." + mac;
}

std::optional<session> authConfig::decode(std::string_view token) const {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload = token.substr(0, dot);
  const std::string_view mac = token.substr(dot + 1);
  if (!constantTimeEqual(sign(payload), mac)) return std::nullopt;
  auto raw = base64UrlDecode(payload);
  if (!raw) return std::nullopt;
  session s;
  if (!json::decodeWhole(*raw, s, json::budgetFor(raw->size()))) return std::nullopt;
  if (s.Exp < unixNow(*clock)) return std::nullopt;
  return s;
}

authConfig loadAuthConfig(const envLookup& env) {
  authConfig c;
  std::string base = env("SSO_BASE");
  if (base.empty()) base = std::string(kDefaultSSOBase);
  while (base.ends_with('/')) base.pop_back();
  std::string slug = env("SSO_APP_SLUG");
  if (slug.empty()) slug = std::string(kDefaultAppSlug);
  c.Issuer = base + "/application/o/" + slug + "/";
  c.AuthorizeURL = base + "/application/o/authorize/";
  c.TokenURL = base + "/application/o/token/";
  c.ClientID = env("SSO_CLIENT_ID");
  c.ClientSecret = env("SSO_CLIENT_SECRET");

  const std::string scope = text::toLower(text::trimSpace(env("AUTH_SCOPE")));
  c.Scope = (scope == "all" || scope == "off" || scope == "tv") ? scope : "tv";

  c.RedirectURI = env("SSO_REDIRECT_URI");
  if (c.RedirectURI.empty()) c.RedirectURI = std::string(kDefaultRedirectURI);

  c.Secret = env("SESSION_SECRET");
  if (c.Secret.empty()) {
    auto key = c.random->bytes(32);
    // Signing with a predictable key would let anyone forge a session.
    if (!key) fatalf("auth: no random session key: {}", key.error());
    c.Secret = std::move(*key);
  }
  c.Enabled = !c.ClientID.empty() && !c.ClientSecret.empty();
  c.Owner = loadOwnerPolicy(env);

  http::ClientOptions opts;  // no time-out of its own: every call has a deadline
  c.client = std::make_shared<http::HttpClient>(opts);
  c.bearer = std::make_shared<bearerCache>();
  return c;
}

std::optional<session> sessionFrom(const authConfig& cfg, http::Request& r) {
  localSession local = sessionFromLocal(cfg, r);
  if (local.known) return std::move(local.sess);
  return sessionFromBearer(cfg, r);
}

localSession sessionFromLocal(const authConfig& cfg, http::Request& r) {
  if (auto cookie = r.cookie(kSessionCookie)) {
    if (auto s = cfg.decode(*cookie)) return {true, std::move(s)};
  }
  return sessionFromBearerCache(cfg, r);
}

std::string localNextPath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return "/";
  for (unsigned char c : raw) {
    // Browsers drop tabs and line breaks from addresses and read "\" as "/",
    // so "/\t/evil" and "/\evil" lead off the site.
    if (c < 0x20 || c == 0x7f || c == '\\') return "/";
  }
  // Check what the cookie will hold, not what was asked for: dropping a quote
  // turns "/"/evil" into "//evil".
  std::string clean;
  for (unsigned char c : raw) {
    if (cookieValueByte(c)) clean.push_back(static_cast<char>(c));
  }
  if (clean.empty() || clean.front() != '/') return "/";
  if (clean.size() >= 2 && clean[1] == '/') return "/";
  // An encoded slash, backslash or control byte right after the first slash
  // becomes "//" or "/\" once something on the way decodes it.
  if (clean.size() >= 4 && clean[1] == '%') {
    const int hi = hexDigit(clean[2]), lo = hexDigit(clean[3]);
    if (hi >= 0 && lo >= 0) {
      const int b = hi * 16 + lo;
      if (b == '/' || b == '\\' || b < 0x20 || b == 0x7f) return "/";
    }
  }
  return clean;
}

Result<std::string> randomToken(RandomSource& random) {
  auto bytes = random.bytes(24);
  if (!bytes) return fail(bytes.error());
  return base64UrlEncode(*bytes);
}

void handleLogin(const authConfig& cfg, http::ResponseWriter& w, http::Request& r) {
  auto state = randomToken(*cfg.random);
  if (!state) {
    http::plainError(w, "could not start sign-in", 500);
    return;
  }
  http::setCookie(w, authCookie(kStateCookie, *state, kStateMaxAge));
  http::setCookie(w, authCookie(kNextCookie, localNextPath(r.queryValue("next")), kStateMaxAge));

  const url::Values q = {
      {"client_id", {cfg.ClientID}},
      {"redirect_uri", {cfg.RedirectURI}},
      {"response_type", {"code"}},
      {"scope", {"openid profile email"}},
      {"state", {*state}},
  };
  redirectFound(w, r, cfg.AuthorizeURL + "?" + url::encodeValues(q));
}

namespace {

// The token endpoint's reply as far as it came: the status once its header
// arrived (0 when none did) and at most kTokenBodyLimit bytes of the body,
// kept also when the body broke off.
struct tokenExchange {
  int status = 0;
  std::string body;
};

tokenExchange exchangeCode(const authConfig& cfg, const ContextPtr& ctx, const http::ClientRequest& req) {
  tokenExchange out;
  if (!cfg.client) return out;
  // Streamed, so that a transfer failing in the body still leaves the head.
  (void)cfg.client->stream(
      ctx, req,
      [&](const http::ClientResponse& head) {
        out.status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        const size_t room = kTokenBodyLimit - out.body.size();
        out.body.append(chunk.substr(0, room));
        return chunk.size() <= room;  // past the limit: cut and stop
      });
  return out;
}

}  // namespace

void handleCallback(const authConfig& cfg, http::ResponseWriter& w, http::Request& r) {
  const url::Values query = r.query();
  const auto state = r.cookie(kStateCookie);
  if (!state || state->empty() || url::firstValue(query, "state") != *state) {
    http::plainError(w, "sign-in expired or was tampered with; start again", 400);
    return;
  }
  const std::string code = url::firstValue(query, "code");
  if (code.empty()) {
    http::plainError(w, "no authorization code returned", 400);
    return;
  }

  const url::Values form = {
      {"client_id", {cfg.ClientID}},
      {"client_secret", {cfg.ClientSecret}},
      {"code", {code}},
      {"grant_type", {"authorization_code"}},
      {"redirect_uri", {cfg.RedirectURI}},
  };
  http::ClientRequest req;
  req.method = "POST";
  req.url = cfg.TokenURL;
  req.header.set("Content-Type", "application/x-www-form-urlencoded");
  req.body = url::encodeValues(form);
  auto ctx = Context::withTimeout(r.ctx, kTokenExchangeDeadline);
  const tokenExchange reply = exchangeCode(cfg, ctx, req);
  if (reply.status == 0) {
    http::plainError(w, "could not reach the sign-in service", 502);
    return;
  }
  // The status says whether the code was refused even when the body broke
  // off after the header.
  if (reply.status != 200) {
    http::plainError(w, "sign-in was refused", 403);
    return;
  }
  tokenReply tok;
  if (!json::decodeWhole(reply.body, tok, json::budgetFor(kTokenBodyLimit)) || tok.id_token.empty()) {
    http::plainError(w, "sign-in response was not understood", 502);
    return;
  }

  // The ID token came straight from the token endpoint over our own
  // authenticated request, which stands in for its signature.
  const json::Value claims = parseJWTClaims(tok.id_token).value_or(json::Value());
  const std::string preferred = claimText(claims, "preferred_username");
  const std::string email = claimText(claims, "email");
  const std::string sub = claimText(claims, "sub");
  if (preferred.empty() && sub.empty()) {
    http::plainError(w, "sign-in did not identify a user", 403);
    return;
  }
  session s;
  s.User = !preferred.empty() ? preferred : sub;
  s.Email = email;
  s.Sub = sub;
  s.EmailOK = emailIsVerified(claims);
  s.Exp = unixNow(*cfg.clock) + kSessionMaxAge;
  auto token = cfg.encode(s);
  if (!token) {
    http::plainError(w, "could not start a session", 500);
    return;
  }
  http::setCookie(w, authCookie(kSessionCookie, *token, kSessionMaxAge));
  redirectFound(w, r, localNextPath(r.cookie(kNextCookie).value_or("/")));
}

void handleLogout(const authConfig& cfg, http::ResponseWriter& w, http::Request& r) {
  http::setCookie(w, authCookie(kSessionCookie, "", -1));
  redirectFound(w, r, "/");
}

void handleVerify(const authConfig& cfg, http::ResponseWriter& w, http::Request& r) {
  if (!cfg.enabled()) {
    w.writeHeader(200);
    return;
  }
  auto s = sessionFrom(cfg, r);
  if (!s) {
    w.writeHeader(401);
    return;
  }
  w.header().set("X-Veskit-User", s->User);
  w.header().set("X-Veskit-Email", s->Email);
  w.writeHeader(200);
}

void handleMe(const authConfig& cfg, http::ResponseWriter& w, http::Request& r) {
  w.header().set("Content-Type", "application/json");
  auto s = sessionFrom(cfg, r);
  json::JsonWriter out;
  out.beginObject();
  if (s) {
    out.field("authenticated", true);
    out.field("email", s->Email);
    out.field("owner", isOwner(cfg, r));
    out.field("user", s->User);
  } else {
    out.field("authenticated", false);
  }
  out.endObject();
  w.writeHeader(s ? 200 : 401);
  (void)w.write(out.str() + "\n");
}

bool isTVRequest(const http::Request& r) {
  const std::string device = text::toLower(text::trimSpace(r.queryValue("device")));
  for (std::string_view tv : kTVDevices) {
    if (device == tv) return true;
  }
  return text::toLower(r.header.get("User-Agent")).find("roku") != std::string::npos;
}

namespace {

// Whether the sign-in check asks this request for a session at all.
bool signInAsked(const authConfig& cfg, const http::Request& r) {
  return cfg.enabled() && cfg.Scope != "off" && (cfg.Scope != "tv" || isTVRequest(r));
}

void refuseSignIn(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(401);
  (void)w.write("{\"error\":\"sign-in required\",\"login\":\"/auth/login\"}\n");
}

}  // namespace

http::Handler requireAuth(const authConfig& cfg, http::Handler next) {
  return [&cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!signInAsked(cfg, r)) {
      next(w, r);
      return;
    }
    if (!sessionFrom(cfg, r)) {
      refuseSignIn(w);
      return;
    }
    // Admitted by its session: no shared cache may keep the answer for
    // others, and the browser keeps it per sign-in.
    privateWriter pw(w, privacy::perUser);
    next(pw, r);
  };
}

http::Attempt requireAuthAttempt(const authConfig& cfg, http::Attempt next) {
  return [&cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!signInAsked(cfg, r)) return next(w, r);
    localSession local = sessionFromLocal(cfg, r);
    if (!local.known) return false;
    if (local.sess) {
      privateWriter pw(w, privacy::perUser);
      return next(pw, r);
    }
    refuseSignIn(w);
    return true;
  };
}

bool emailIsVerified(const json::Value& claims) {
  const json::Value* v = claims.find("email_verified");
  if (!v) return false;
  if (v->isBool()) return v->boolean();
  if (v->isString()) return text::equalFold(v->str(), "true");
  return false;
}

std::optional<json::Value> parseJWTClaims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(dot + 1);
  const std::string_view payload = rest.substr(0, rest.find('.'));
  auto raw = base64UrlDecode(payload);
  if (!raw) return std::nullopt;
  auto v = json::parseWhole(*raw);
  if (!v || !v->isObject()) return std::nullopt;
  return std::move(*v);
}

}  // namespace tq::search
