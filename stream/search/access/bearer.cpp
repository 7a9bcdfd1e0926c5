#include "search/access/bearer.h"

#include <mutex>
#include <utility>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"

namespace tq::search {

std::optional<session> bearerCache::lookup(const std::string& token,
                                           std::chrono::steady_clock::time_point now) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end() || !(now < it->second.expires)) return std::nullopt;
  return it->second.sess;
}

void bearerCache::store(const std::string& token, bearerEntry entry, std::chrono::steady_clock::time_point now) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(token, std::move(entry));
  if (entries_.size() <= kBearerSweepAbove) return;
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires < now; });
}

std::size_t bearerCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

std::optional<userinfoAnswer> bearerCache::shareCall(const ContextPtr& ctx, const std::string& token,
                                                     const std::function<userinfoAnswer()>& call) {
  // The starter makes the call on its own thread; only those who joined may
  // give up early.
  return calls_.runOrJoin(ctx, token, call);
}

std::size_t bearerCache::callers(const std::string& token) const { return calls_.callers(token); }

std::string bearerToken(const http::Request& r) {
  const std::string h = r.header.get("Authorization");
  if (h.size() <= 6 || !text::equalFold(std::string_view(h).substr(0, 7), "bearer ")) return {};
  return std::string(text::trimSpace(std::string_view(h).substr(7)));
}

std::string userinfoURL(const authConfig& cfg) {
  std::string_view base = cfg.Issuer;
  if (base.ends_with('/')) base.remove_suffix(1);
  constexpr std::string_view kPrefix = "/application/o/";
  if (auto at = base.find(kPrefix); at != std::string_view::npos) base = base.substr(0, at);
  return std::string(base) + "/application/o/userinfo/";
}

namespace {

// The members of a userinfo answer that matter; a member of the wrong type
// (an email_verified given as a string, say) makes the whole answer unreadable.
struct userinfoReply {
  std::string sub;
  std::string preferred_username;
  std::string email;
  std::optional<bool> email_verified;
};

Status readJson(const json::Node& v, userinfoReply& u) {
  if (!v.isObject() && !v.isNull()) return failf("userinfo: not an object");
  return json::ObjectReader(v)
      .field("sub", u.sub)
      .field("preferred_username", u.preferred_username)
      .field("email", u.email)
      .field("email_verified", u.email_verified)
      .done();
}

// What this request already learnt of its token.
struct askedBearer {
  std::string token;
  std::optional<session> sess;
};
const ContextKey<askedBearer> kAskedBearer;

const askedBearer* askedBefore(const http::Request& r, const std::string& token) {
  const askedBearer* asked = r.ctx->value(kAskedBearer);
  return asked != nullptr && asked->token == token ? asked : nullptr;
}

// One call of the userinfo endpoint under ctx; a session it gives is stored.
userinfoAnswer callUserinfo(const authConfig& cfg, const ContextPtr& ctx, const std::string& token) {
  http::Headers h;
  h.set("Authorization", "Bearer " + token);
  h.set("Accept", "application/json");
  auto resp = cfg.client->get(Context::withTimeout(ctx, kUserinfoDeadline), userinfoURL(cfg), h, kUserinfoBodyLimit);
  if (!resp) return {std::nullopt, !ctx->done()};
  if (resp->status != 200 || resp->truncated) return {};
  userinfoReply info;
  if (!json::decodeFirst(resp->body, info, json::budgetFor(kUserinfoBodyLimit))) return {};

  // The same rule as the cookie sign-in, so that one person keeps one name
  // (and with it one watchlist) whichever way they sign in.
  session s;
  s.User = !info.preferred_username.empty() ? info.preferred_username : info.sub;
  if (s.User.empty()) return {};
  s.Email = info.email;
  s.Sub = info.sub;
  // Only the identity provider's word makes an address verified: the owner
  // may be recognised by it.
  s.EmailOK = info.email_verified.value_or(false);
  const auto wall = std::chrono::duration_cast<std::chrono::seconds>(cfg.clock->now().time_since_epoch());
  s.Exp = wall.count() + std::chrono::duration_cast<std::chrono::seconds>(kBearerCacheLifetime).count();

  if (cfg.bearer) {
    const auto now = cfg.clock->steadyNow();
    cfg.bearer->store(token, bearerEntry{s, now + kBearerCacheLifetime}, now);
  }
  return {std::move(s), true};
}

// The endpoint's answer for token, from the call running for it or from a
// call of our own.
std::optional<session> askUserinfo(const authConfig& cfg, const ContextPtr& ctx, const std::string& token) {
  if (!cfg.bearer) return callUserinfo(cfg, ctx, token).sess;
  for (;;) {
    auto got = cfg.bearer->shareCall(ctx, token, [&] { return callUserinfo(cfg, ctx, token); });
    if (!got) return std::nullopt;
    // A call that ended with its starter's request says nothing of the
    // token: ask again while this request lasts.
    if (got->decided || ctx->done()) return std::move(got->sess);
  }
}

}  // namespace

localSession sessionFromBearerCache(const authConfig& cfg, const http::Request& r) {
  const std::string token = bearerToken(r);
  if (token.empty()) return {true, std::nullopt};
  if (const askedBearer* asked = askedBefore(r, token)) return {true, asked->sess};
  if (cfg.bearer) {
    if (auto hit = cfg.bearer->lookup(token, cfg.clock->steadyNow())) return {true, std::move(hit)};
  }
  if (!cfg.client) return {true, std::nullopt};
  return {};
}

std::optional<session> sessionFromBearer(const authConfig& cfg, http::Request& r) {
  const std::string token = bearerToken(r);
  if (token.empty()) return std::nullopt;
  if (const askedBearer* asked = askedBefore(r, token)) return asked->sess;
  if (cfg.bearer) {
    if (auto hit = cfg.bearer->lookup(token, cfg.clock->steadyNow())) return hit;
  }
  if (!cfg.client) return std::nullopt;
  std::optional<session> s = askUserinfo(cfg, r.ctx, token);
  // Every later check of this request (the channel routes test the owner at
  // their edge and again inside) takes this answer instead of asking again.
  r.ctx = Context::withValue(r.ctx, kAskedBearer, askedBearer{token, s});
  return s;
}

}  // namespace tq::search
