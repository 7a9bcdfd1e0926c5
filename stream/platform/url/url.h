// A lenient URL, parsed and written out again as the reference library's
// net/url does: pasted links with spaces, "|", braces or non-ASCII in the
// path are accepted and re-escaped on output, the query is kept raw, control
// bytes, bad escapes, bad hosts and non-numeric ports are refused. Url is a
// plain value; all functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/url/escape.h"
#include "platform/url/hostport.h"
#include "platform/url/path.h"
#include "platform/url/query.h"

namespace tq::url {

struct Userinfo {
  std::string username;
  std::optional<std::string> password;  // absent differs from empty ("user:")
  // The escaped form, "user" or "user:pass".
  std::string string() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

struct Url {
  std::string scheme;  // lower-cased
  std::string opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  std::optional<Userinfo> user;
  std::string host;     // decoded, "host" or "host:port"
  std::string path;     // decoded
  std::string rawPath;  // the path as written, kept only when it differs from the default escaping
  bool forceQuery = false;  // a "?" with nothing after it
  std::string rawQuery;     // without the "?", never decoded or checked
  std::string fragment;     // decoded
  std::string rawFragment;  // as written, kept only when it differs from the default escaping
  bool omitHost = false;    // "scheme:/path": no "//" is written back

  // The whole URL in normal form.
  std::string string() const;
  // The path as it goes on the wire: the written form when that is a valid
  // encoding of path, else path escaped.
  std::string escapedPath() const;
  std::string escapedFragment() const;
  // The host without its port (and without the brackets of an IPv6 literal).
  std::string hostname() const;
  // The port digits, or "" when there are none.
  std::string port() const;
  // "path?query" (or the opaque part) as sent in an HTTP request line.
  std::string requestUri() const;
  bool isAbs() const { return !scheme.empty(); }
  // The query parsed as url.ParseQuery does; bad pairs are dropped.
  Values query() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// The same as u.escapedPath(), for callers that prefer a free function.
inline std::string escapedPath(const Url& u) { return u.escapedPath(); }

// url.Parse: an absolute or relative URL, with an optional "#fragment".
Result<Url> parse(std::string_view raw);

// url.ParseRequestURI: an HTTP request target, an absolute URL or an absolute
// path ("*" too). No fragment is split off.
Result<Url> parseRequestUri(std::string_view raw);

// url.URL.ResolveReference (RFC 3986 section 5.2, dot segments removed).
Url resolveReference(const Url& base, const Url& ref);

// Parses ref leniently and resolves it against base (how a redirect's
// Location is followed).
Result<Url> resolve(const Url& base, std::string_view ref);

}  // namespace tq::url
