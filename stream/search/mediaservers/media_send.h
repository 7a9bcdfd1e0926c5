// The request layer the Jellyfin and Plex clients share. mediaSend sends one
// request the caller has built (address, headers, body) and sorts its outcome:
// no reply is a mediaTransportError, a status outside 200-299 a mediaHTTPError
// that keeps only the request's path (so neither host nor a credential in the
// query reaches an error text or a log line), and a good reply is decoded as
// JSON into the wanted result. errMediaItemGone is how both servers say that
// they no longer have an item.
//
// Also shared: the container-to-MIME table, the playback session ids and the
// test that keeps server credentials on the server's own host.
//
// All functions are safe from any thread; they touch only what they are given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/sys/crypto.h"

namespace tq::search {

// Error kinds of the media-server calls, found through any wrapping layer.
extern const ErrorKind kMediaHTTPError;       // a reply with a status outside 200-299
extern const ErrorKind kMediaTransportError;  // no reply arrived

// The server does not have the item (bare or wrapped).
inline constexpr ErrorKind errMediaItemGone{"the server does not have this item"};

// The bare errMediaItemGone value.
Error mediaItemGone();
// "the server does not have this item: " + detail, wrapping the bare value.
Error mediaItemGoneWrap(std::string_view detail);

// A reply arrived with a status outside 200-299.
struct mediaHTTPError {
  int Status = 0;
  std::string Method;
  std::string URL;   // the path of the request's address only: no scheme, host or query
  std::string Body;  // the first 512 bytes of the reply, trimmed; may be empty

  // "METHOD PATH: status N", then ": BODY" when the body is not empty.
  std::string text() const;
  // The error value (kind kMediaHTTPError) that carries these fields.
  Error error() const;
};

// The mediaHTTPError inside err (through wrapping layers), if any.
std::optional<mediaHTTPError> asMediaHTTPError(const Error& err);
// Its status, or 0 when err holds none.
int mediaHTTPStatus(const Error& err);

// No reply arrived: the cause's text unchanged, kind kMediaTransportError,
// wrapping the cause.
Error mediaTransportError(const Error& cause);

// The first 512 bytes of a body, trimmed of white space.
std::string mediaSnippet(std::string_view body);

// The most a media-server call reads of a reply, by what it asks for; a
// longer reply is a failure rather than a memory hazard. Real answers stay far
// below each: an item with its overview and tags takes a few KiB, so a page
// of the 500 items asked for needs a few MiB, and a list of libraries, one
// item, a playback plan or the server's identity far less.
inline constexpr size_t kMediaPageLimit = 16u << 20;   // a page of items, the libraries
inline constexpr size_t kMediaRecordLimit = 4u << 20;  // one item, a playback plan, the server's own records

// The most elements a reply's list keeps: a page holds at most the 500 items
// asked for and a server some tens of libraries, so no real answer reaches it.
inline constexpr size_t kMediaListCap = 1'000;

// Sends the request; the body of a 2xx reply of at most `limit` bytes (a
// longer one fails, read no further than just past the limit), or the error
// as above.
Result<std::string> mediaSendRaw(http::HttpClient& hc, const ContextPtr& ctx, const http::ClientRequest& req,
                                 size_t limit);

// mediaSendRaw, then the body decoded as JSON into *result (the decoder's
// error unchanged), within a budget made from the limit; with no result the
// body is read and dropped.
template <class T>
Status mediaSend(http::HttpClient& hc, const ContextPtr& ctx, const http::ClientRequest& req, size_t limit,
                 T* result) {
  auto body = mediaSendRaw(hc, ctx, req, limit);
  if (!body) return fail(body.error());
  if (result == nullptr) return {};
  return json::decodeFirst(*body, *result, json::budgetFor(limit));
}
inline Status mediaSend(http::HttpClient& hc, const ContextPtr& ctx, const http::ClientRequest& req, size_t limit,
                        std::nullptr_t) {
  auto body = mediaSendRaw(hc, ctx, req, limit);
  if (!body) return fail(body.error());
  return {};
}

// Logs, as "<server>: <path> listed more than N entries; M were left out",
// that a cap cut a list of the answer to `path`; nothing when none was cut.
void mediaLogCut(std::string_view server, std::string_view path, const json::ListTally& tally);

// The MIME type of a container name: trimmed, lower-cased, cut at its first
// ","; "ts" -> "video/mp2t", "mkv" -> "video/x-matroska", ..., "" -> "",
// anything unknown -> "video/" + the name.
std::string jellyfinMime(std::string_view container);

// A fresh playback session id: "veskit-" and 16 lower-case hex digits from
// the random source; when that fails, "veskit-" and the current time in
// nanoseconds since the Unix epoch in base 36.
std::string mediaRandomSession(RandomSource& random);
std::string mediaRandomSession();

// True when `address` is an absolute address on the same scheme, host and
// port as `base` (host compared ignoring letter case). Server credentials are
// only ever added to such addresses: an address a reply names on another
// host never receives them.
bool mediaSameHost(std::string_view base, std::string_view address);

}  // namespace tq::search
