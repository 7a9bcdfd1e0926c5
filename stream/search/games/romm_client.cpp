/*
 * Sends game-service requests, sorts their failures into kinds a caller can test for, and keeps a
 * RomM sign-in alive across calls. An authenticated read runs through withToken, which gets a
 * bearer token from takeToken, makes the call, and on a refusal drops the token and may try once
 * more. The cached token and its mark are shared between threads and change only under the mutex;
 * the scope is read without it.
 */
#include "search/games/romm_client.h"

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/http/service_status.h"
#include "platform/sys/duration.h"
#include "platform/text/strings.h"

namespace tq::search {

using namespace std::chrono_literals;

const tq::ErrorKind kGameHTTPError{"game service status"};
const tq::ErrorKind kGameTransportError{"game service transport"};
const tq::ErrorKind kRommTokenError{"RomM token request"};

namespace {

constexpr std::chrono::seconds kTokenLifetimeDefault{900};
// Stops use of a token a minute early, so that it does not run out on the way to the server. With
// the default lifetime it is reused for 900 - 60 = 840 seconds; one that lives 60 seconds or less
// is never reused.
constexpr std::chrono::seconds kTokenMargin{60};

// An error that holds no reply has status 0, so a network failure does not cost the client its
// token.
bool refused(const tq::Error& err) {
  const int status = gameHTTPStatus(err);
  return status == 401 || status == 403;
}

}  // namespace

std::string gameHTTPError::text() const { return http::ServiceStatus{Status, Method, URL, Body}.text(); }

tq::Error gameHTTPError::error() const { return http::serviceStatusError(kGameHTTPError, {Status, Method, URL, Body}); }

std::optional<gameHTTPError> asGameHTTPError(const tq::Error& err) {
  auto s = http::findServiceStatus(err, kGameHTTPError);
  if (!s) return std::nullopt;
  return gameHTTPError{s->status, std::move(s->method), std::move(s->target), std::move(s->body)};
}

int gameHTTPStatus(const tq::Error& err) {
  auto e = asGameHTTPError(err);
  return e ? e->Status : 0;
}

tq::Error gameTransportError(const tq::Error& cause) { return tq::Error(kGameTransportError, cause.text(), cause); }

void gameLogCut(std::string_view who, std::string_view what, const tq::json::ListTally& tally) {
  if (tally.cut == 0) return;
  tq::logf("{}: {} listed more than {} entries; {} were left out", who, what, kGameListCap, tally.cut);
}

tq::Result<std::string> gameSendRaw(http::HttpClient& hc, const tq::ContextPtr& ctx, const http::ClientRequest& req,
                                    size_t limit) {
  // The extra byte tells a body of exactly the limit from a longer one: with a limit of 65536, a
  // size of 65537 means there was too much.
  auto resp = hc.send(ctx, req, limit + 1);
  if (!resp) return tq::fail(gameTransportError(resp.error()));
  // The status is tested before the size, so a failing reply with a huge body is still reported by
  // its status.
  if (resp->status < 200 || resp->status > 299) {
    return tq::fail(gameHTTPError{resp->status, req.method, req.url, http::bodySnippet(resp->body)}.error());
  }
  if (resp->body.size() > limit) return tq::failf("{} {}: reply past {} bytes", req.method, req.url, limit);
  return std::move(resp->body);
}

tq::Status readJson(const tq::json::Node& v, rommTokenResp& t) {
  return tq::json::ObjectReader(v)
      .field("access_token", t.access_token)
      .field("token_type", t.token_type)
      .field("expires", t.expires)
      .done();
}

std::string rommName(const rommConfig& cfg) { return cfg.Name.empty() ? "RomM" : cfg.Name; }

std::shared_ptr<http::HttpClient> newRommHTTPClient(const rommConfig& cfg, std::chrono::nanoseconds timeout) {
  http::ClientOptions options{.timeout = timeout};
  options.server = http::ConfiguredServer{rommName(cfg), std::string(tq::text::trimRight(cfg.BaseURL, "/"))};
  return std::make_shared<http::HttpClient>(std::move(options));
}

// The clock is held by reference and must outlive the client.
rommClient::rommClient(const rommConfig& cfg, const tq::Clock* clock)
    : clock_(clock ? *clock : tq::systemClock()),
      baseURL_(std::string(tq::text::trimRight(cfg.BaseURL, "/"))),
      user_(cfg.Username),
      pass_(cfg.Password),
      hc_(cfg.HTTPClient) {
  if (!hc_) hc_ = newRommHTTPClient(cfg, 120s);
}

tq::Result<rommClient::token> rommClient::takeToken(const tq::ContextPtr& ctx) {
  {
    // The inner block ends the lock before the network call. Two threads that both find no usable
    // token may therefore both sign in; the later one to finish overwrites the cache, and each
    // uses the token it fetched.
    std::lock_guard<std::mutex> lock(mu_);
    if (!token_.empty() && clock_.steadyNow() < tokenTo_) return token{token_, false};
  }
  const std::string address = baseURL_ + "/api/token";
  http::ClientRequest req;
  req.method = "POST";
  req.url = address;
  req.body = url::encodeValues({{"grant_type", {"password"}},
                                {"password", {pass_}},
                                {"scope", {scope_.empty() ? std::string(kRommDefaultScope) : scope_}},
                                {"username", {user_}}});
  req.header.set("Content-Type", "application/x-www-form-urlencoded");
  req.header.set("Accept", "application/json");
  rommTokenResp tr;
  auto tokenError = [](const tq::Error& err) { return tq::Error(kRommTokenError, err.text(), err); };
  if (auto st = gameSend(*hc_, ctx, req, kGameTokenLimit, &tr); !st) return tq::fail(tokenError(st.error()));
  if (tr.access_token.empty()) {
    // Status 500 stands in because the reply itself had a good status but held nothing usable.
    return tq::fail(tokenError(gameHTTPError{500, "POST", address, "RomM returned no access_token"}.error()));
  }
  const std::chrono::seconds life = tr.expires > 0 ? outsideSeconds(tr.expires) : kTokenLifetimeDefault;
  std::lock_guard<std::mutex> lock(mu_);
  token_ = tr.access_token;
  // The steady clock keeps a change of the wall clock from stretching or shortening the token's
  // life.
  tokenTo_ = clock_.steadyNow() + life - kTokenMargin;
  return token{tr.access_token, true};
}

tq::Result<std::string> rommClient::accessToken(const tq::ContextPtr& ctx) {
  auto t = takeToken(ctx);
  if (!t) return tq::fail(t.error());
  return std::move(t->value);
}

void rommClient::dropToken(std::string_view token) {
  std::lock_guard<std::mutex> lock(mu_);
  // Another thread may have stored a newer token since this one was refused; the comparison keeps
  // that one.
  if (!token.empty() && token_ == token) {
    token_.clear();
    tokenTo_ = {};
  }
}

// The call may run twice, so it must be fit to repeat.
tq::Status rommClient::withToken(const tq::ContextPtr& ctx,
                                 const std::function<tq::Status(const std::string& token)>& call) {
  auto t = takeToken(ctx);
  if (!t) return tq::fail(t.error());
  tq::Status st = call(t->value);
  if (st || !refused(st.error())) return st;
  // The server no longer takes this token (revoked, or the server restarted
  // with new keys): using it until its mark would fail every call meanwhile.
  dropToken(t->value);
  // A token fetched just now and refused means the account lacks the right, or something else that
  // another sign-in would hardly change.
  if (t->fresh) return st;
  auto again = takeToken(ctx);
  if (!again) return tq::fail(again.error());
  st = call(again->value);
  // There is no third try. This token may have come from another thread's sign-in, and it too must
  // not stay cached once refused.
  if (!st && refused(st.error())) dropToken(again->value);
  return st;
}

http::ClientRequest rommClient::authedRequest(std::string_view path, const url::Values& query,
                                              const std::string& token) const {
  http::ClientRequest req;
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + url::encodeValues(query);
  req.header.set("Authorization", "Bearer " + token);
  req.header.set("Accept", "application/json");
  return req;
}

http::ClientRequest rommClient::publicRequest(std::string_view path) const {
  http::ClientRequest req;
  req.url = baseURL_ + std::string(path);
  req.header.set("Accept", "application/json");
  return req;
}

rommClientPtr newRommClient(const rommConfig& cfg, const tq::Clock* clock) {
  return std::make_unique<rommClient>(cfg, clock);
}

}  // namespace tq::search
