// The RomM client and the request function of the game-service clients.
// gameSend sends one prepared request and turns its outcome into the two
// game-service error values (a reply with a failing status, or no reply at
// all); rommClient signs in to a RomM server with the password grant, keeps
// the bearer token until shortly before it expires and makes authenticated
// and public reads. The RomM provider and the RomM firmware source each build
// a client of their own.
//
// rommClient is safe for concurrent use: its mutex guards the cached token
// only and is never held across a network call. The free functions are pure
// or touch only the objects passed to them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/url/query.h"

namespace tq::search {

// Error kinds of the game-service calls, found through any wrapping layer.
extern const tq::ErrorKind kGameHTTPError;       // a reply with a status outside 200-299
extern const tq::ErrorKind kGameTransportError;  // no reply arrived
// The token request of a RomM client failed: its error is wrapped with the
// text unchanged, so a 404 of the sign-in is not taken for a missing title.
extern const tq::ErrorKind kRommTokenError;

// A reply arrived with a status outside 200-299.
struct gameHTTPError {
  int Status = 0;
  std::string Method;
  std::string URL;   // the whole request address, or a short label
  std::string Body;  // the first 512 bytes of the reply, trimmed; may be empty

  // "METHOD URL: status N", then ": BODY" when the body is not empty.
  std::string text() const;
  // The error value (kind kGameHTTPError) that carries these fields.
  tq::Error error() const;
};

// The gameHTTPError inside err (looking through wrapping layers), if any.
std::optional<gameHTTPError> asGameHTTPError(const tq::Error& err);
// Its status, or 0 when err holds no gameHTTPError.
int gameHTTPStatus(const tq::Error& err);

// No reply arrived: the error (kind kGameTransportError) has the cause's text
// unchanged and wraps the cause.
tq::Error gameTransportError(const tq::Error& cause);

// The most a game-service call reads of a reply, by what it asks for; a
// longer one is a failure rather than a memory hazard. Real answers stay far
// below each: a ROM or a release candidate takes a few KiB with its metadata,
// so a page of ROMs, the platforms with their firmware, or Romarr's releases,
// queue and wanted list need a few MiB at most; one ROM, a status or a reply
// far less, and a token a few hundred bytes.
inline constexpr size_t kGameListLimit = 16u << 20;
inline constexpr size_t kGameRecordLimit = 4u << 20;
inline constexpr size_t kGameTokenLimit = 64u << 10;

// The most elements a reply's list keeps: a page asks for tens of ROMs, a
// library holds some hundreds of platforms, Romarr lists its releases, queue
// and wanted games by the hundred; no real answer reaches it.
inline constexpr size_t kGameListCap = 10'000;

// Logs, as "<who>: <what> listed more than N entries; M were left out", that
// the cap cut a list; nothing when none was cut.
void gameLogCut(std::string_view who, std::string_view what, const tq::json::ListTally& tally);

// Sends the prepared request. No reply: a gameTransportError. Status
// 200-299: the body, of at most `limit` bytes (a longer one fails, read no
// further than just past the limit). Any other status: a gameHTTPError with
// the method, the whole address and the trimmed first 512 bytes of the body.
tq::Result<std::string> gameSendRaw(http::HttpClient& hc, const tq::ContextPtr& ctx, const http::ClientRequest& req,
                                    size_t limit);

// gameSendRaw, then the JSON body decoded into *result when one is wanted
// (the decoder's error returned unchanged), within a budget made from the
// limit.
template <class T>
tq::Status gameSend(http::HttpClient& hc, const tq::ContextPtr& ctx, const http::ClientRequest& req, size_t limit,
                    T* result) {
  auto body = gameSendRaw(hc, ctx, req, limit);
  if (!body) return tq::fail(body.error());
  if (result == nullptr) return {};
  return tq::json::decodeFirst(*body, *result, tq::json::budgetFor(limit));
}
inline tq::Status gameSend(http::HttpClient& hc, const tq::ContextPtr& ctx, const http::ClientRequest& req,
                           size_t limit, std::nullptr_t) {
  auto body = gameSendRaw(hc, ctx, req, limit);
  if (!body) return tq::fail(body.error());
  return {};
}

// The RomM settings. The client reads BaseURL, Username, Password and
// HTTPClient; ID, Name and LibraryLimit belong to the provider.
struct rommConfig {
  std::string ID;
  std::string Name;
  std::string BaseURL;
  std::string Username;
  std::string Password;
  std::shared_ptr<http::HttpClient> HTTPClient;  // may be null
  int LibraryLimit = 0;
};

// The token reply of POST /api/token.
struct rommTokenResp {
  std::string access_token;
  std::string token_type;
  int64_t expires = 0;  // lifetime in seconds
};
tq::Status readJson(const tq::json::Node& v, rommTokenResp& t);

inline constexpr std::string_view kRommDefaultScope = "roms.read platforms.read";

// The display name of a RomM server: the configured one, else "RomM".
std::string rommName(const rommConfig& cfg);

// An HTTP client for calls to the configured RomM server, with this overall
// time-out: the password and the bearer token go with its calls, so it
// follows a redirect only on that server and only for a read.
std::shared_ptr<http::HttpClient> newRommHTTPClient(const rommConfig& cfg, std::chrono::nanoseconds timeout);

class rommClient {
 public:
  // Without a client in the config, newRommHTTPClient with a 120-second
  // time-out is made.
  // `clock` (not owned; nullptr: the system clock) dates the token.
  explicit rommClient(const rommConfig& cfg, const tq::Clock* clock = nullptr);
  rommClient(const rommClient&) = delete;
  rommClient& operator=(const rommClient&) = delete;

  // Address with every trailing "/" removed.
  const std::string& baseURL() const { return baseURL_; }
  http::HttpClient& hc() const { return *hc_; }
  // Both a user name and a password are set.
  bool hasCredentials() const { return !user_.empty() && !pass_.empty(); }
  // The scopes asked for with each token. Set it before the first call.
  void setScope(std::string scope) { scope_ = std::move(scope); }
  const std::string& scope() const { return scope_; }

  // The cached token while it is before its mark; otherwise a new one from
  // POST /api/token (password grant), kept until now + its lifetime (900
  // seconds when none is given) - 60 seconds. A reply without a token is a
  // gameHTTPError of status 500. Every failure of the token request comes
  // wrapped as kRommTokenError.
  tq::Result<std::string> accessToken(const tq::ContextPtr& ctx);

  // Forgets the cached token when it is still `token` (a server refused it),
  // so the next call signs in again.
  void dropToken(std::string_view token);

  // Runs call with a bearer token. When the server refuses a token that came
  // from the cache (a gameHTTPError of status 401 or 403), the token is dropped
  // and call runs once more with a newly fetched one; a refused fresh token is
  // dropped and the refusal returned. Errors of the token request itself are
  // returned as accessToken gives them.
  tq::Status withToken(const tq::ContextPtr& ctx, const std::function<tq::Status(const std::string& token)>& call);

  // An authenticated GET of base + path (plus "?" and the encoded query when it
  // has entries), a reply of at most `limit` bytes decoded into *result when
  // one is wanted; outcome by gameSend.
  template <class T = tq::json::Value>
  tq::Status getAuthed(const tq::ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit,
                       T* result = nullptr) {
    return withToken(ctx, [&](const std::string& token) {
      return gameSend(*hc_, ctx, authedRequest(path, query, token), limit, result);
    });
  }

  // A GET of base + path with no token; outcome by gameSend (the body is
  // read and dropped when no result is wanted).
  template <class T = tq::json::Value>
  tq::Status getPublic(const tq::ContextPtr& ctx, std::string_view path, size_t limit, T* result = nullptr) {
    return gameSend(*hc_, ctx, publicRequest(path), limit, result);
  }

 private:
  // A token and whether it was fetched by this call.
  struct token {
    std::string value;
    bool fresh = false;
  };
  tq::Result<token> takeToken(const tq::ContextPtr& ctx);
  http::ClientRequest authedRequest(std::string_view path, const url::Values& query, const std::string& token) const;
  http::ClientRequest publicRequest(std::string_view path) const;

  const tq::Clock& clock_;
  std::string baseURL_;
  std::string user_;
  std::string pass_;
  std::shared_ptr<http::HttpClient> hc_;
  std::string scope_{kRommDefaultScope};

  std::mutex mu_;  // guards token_ and tokenTo_
  std::string token_;
  std::chrono::steady_clock::time_point tokenTo_{};
};

using rommClientPtr = std::unique_ptr<rommClient>;

// The client for these settings. Never fails.
rommClientPtr newRommClient(const rommConfig& cfg, const tq::Clock* clock = nullptr);

}  // namespace tq::search
