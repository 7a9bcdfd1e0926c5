#include "platform/url/url.h"

#include "platform/text/case.h"
#include "platform/text/quote.h"

namespace tq::url {
namespace {

bool hasControlByte(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;  // also every non-ASCII byte
    }
  }
  return true;
}

// True when s is a valid escaped form in that component: it may hold the
// sub-delimiters, ":" "@" "[" "]" and escapes as written.
bool validEncoded(std::string_view s, Component mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

struct SchemeSplit {
  std::string_view scheme, rest;
};

// A scheme is a letter followed by letters, digits, "+", "-" or "."; only
// such a run before the first ":" counts.
Result<SchemeSplit> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return failf("missing protocol scheme");
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    // An IP literal, "[v6]" or "[v6%25zone]", maybe followed by ":port".
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return failf("missing ']' in host");
    const std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return failf("invalid port {} after host", text::goQuote(colonPort));
    // The zone may escape bytes a host may not.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Component::host);
      if (!a) return fail(a.error());
      auto b = unescape(host.substr(zone, close - zone), Component::zone);
      if (!b) return fail(b.error());
      auto c = unescape(host.substr(close), Component::host);
      if (!c) return fail(c.error());
      return *a + *b + *c;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return failf("invalid port {} after host", text::goQuote(colonPort));
  }
  return unescape(host, Component::host);
}

Status parseAuthority(std::string_view authority, Url& u) {
  const size_t at = authority.rfind('@');  // the last "@" ends the userinfo
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return fail(host.error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return failf("invalid userinfo");
  Userinfo user;
  const size_t colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Component::userPassword);
  if (!name) return fail(name.error());
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Component::userPassword);
    if (!pass) return fail(pass.error());
    user.password = std::move(*pass);
  }
  u.user = std::move(user);
  return {};
}

// Sets path and, when the written form is not the default escaping of the
// decoded path, rawPath.
Status setPath(Url& u, std::string_view p) {
  auto path = unescape(p, Component::path);
  if (!path) return fail(path.error());
  u.path = std::move(*path);
  if (escape(u.path, Component::path) == p) {
    u.rawPath.clear();
  } else {
    u.rawPath = std::string(p);
  }
  return {};
}

Status setFragment(Url& u, std::string_view f) {
  auto frag = unescape(f, Component::fragment);
  if (!frag) return fail(frag.error());
  u.fragment = std::move(*frag);
  if (escape(u.fragment, Component::fragment) == f) {
    u.rawFragment.clear();
  } else {
    u.rawFragment = std::string(f);
  }
  return {};
}

Result<Url> parseWithoutFragment(std::string_view raw, bool viaRequest) {
  if (hasControlByte(raw)) return failf("invalid control character in URL");
  if (raw.empty() && viaRequest) return failf("empty url");
  Url u;
  if (raw == "*") {
    u.path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return fail(split.error());
  u.scheme = text::asciiLower(split->scheme);
  std::string_view rest = split->rest;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      // "scheme:rest" without a leading slash is opaque (mailto:, magnet:?...).
      u.opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return failf("invalid URI for request");
    // A relative path whose first segment holds a colon would read as a
    // scheme ("cache_object:foo/bar"); refuse it.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return failf("first path segment in URL cannot contain colon");
    }
  }

  if ((!u.scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parseAuthority(authority, u); !ok) return fail(ok.error());
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omitHost = true;
  }
  if (auto ok = setPath(u, rest); !ok) return fail(ok.error());
  return u;
}

Error parseError(std::string_view raw, const Error& cause) {
  return Error("parse " + text::goQuote(raw) + ": " + cause.text(), cause);
}

// Merges a reference path into a base path and removes "." and ".."
// segments; the result starts with "/" unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = std::string(base);
  } else if (ref[0] != '/') {
    const size_t slash = base.rfind('/');
    full = std::string(base.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    full += ref;
  } else {
    full = std::string(ref);
  }
  if (full.empty()) return {};

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last segment written, never the leading "/".
      const std::string written = dst.substr(1);
      const size_t index = written.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += written.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") dst.push_back('/');
  // The leading "/" written above must not double one that was already there.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string Userinfo::string() const {
  std::string s = escape(username, Component::userPassword);
  if (password) {
    s.push_back(':');
    s += escape(*password, Component::userPassword);
  }
  return s;
}

std::string Url::escapedPath() const {
  if (!rawPath.empty() && validEncoded(rawPath, Component::path)) {
    auto p = unescape(rawPath, Component::path);
    if (p && *p == path) return rawPath;
  }
  if (path == "*") return "*";  // the OPTIONS target is never escaped
  return escape(path, Component::path);
}

std::string Url::escapedFragment() const {
  if (!rawFragment.empty() && validEncoded(rawFragment, Component::fragment)) {
    auto f = unescape(rawFragment, Component::fragment);
    if (f && *f == fragment) return rawFragment;
  }
  return escape(fragment, Component::fragment);
}

std::string Url::string() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omitHost && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) out += "//";
        if (user) {
          out += user->string();
          out.push_back('@');
        }
        if (!host.empty()) out += escape(host, Component::host);
      }
    }
    const std::string p = escapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A relative path whose first segment holds a colon would read back as
      // a scheme: write it as "./a:b".
      if (std::string_view(p).substr(0, p.find('/')).find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) {
    out.push_back('?');
    out += rawQuery;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += escapedFragment();
  }
  return out;
}

namespace {

// The host part of "host:port" (brackets removed) and the port digits.
std::pair<std::string_view, std::string_view> hostAndPort(std::string_view hostport) {
  std::string_view host = hostport, port;
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Url::hostname() const { return std::string(hostAndPort(host).first); }

std::string Url::port() const { return std::string(hostAndPort(host).second); }

std::string Url::requestUri() const {
  std::string result = opaque;
  if (result.empty()) {
    result = escapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = scheme + ":" + result;
  }
  if (forceQuery || !rawQuery.empty()) {
    result.push_back('?');
    result += rawQuery;
  }
  return result;
}

Values Url::query() const { return parseQuery(rawQuery); }

Result<Url> parse(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view head = raw.substr(0, hash);
  auto u = parseWithoutFragment(head, false);
  if (!u) return fail(parseError(head, u.error()));
  if (hash == std::string_view::npos) return u;
  const std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return u;
  if (auto ok = setFragment(*u, frag); !ok) return fail(parseError(raw, ok.error()));
  return u;
}

Result<Url> parseRequestUri(std::string_view raw) {
  auto u = parseWithoutFragment(raw, true);
  if (!u) return fail(parseError(raw, u.error()));
  return u;
}

Url resolveReference(const Url& base, const Url& ref) {
  Url out = ref;
  if (ref.scheme.empty()) out.scheme = base.scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    // An absolute or network-path reference: only its dot segments go. The
    // escaped path is valid, so setting it cannot fail.
    (void)setPath(out, resolvePath(ref.escapedPath(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.forceQuery && ref.rawQuery.empty()) {
    out.rawQuery = base.rawQuery;
    if (ref.fragment.empty()) {
      out.fragment = base.fragment;
      out.rawFragment = base.rawFragment;
    }
  }
  out.host = base.host;
  out.user = base.user;
  (void)setPath(out, resolvePath(base.escapedPath(), ref.escapedPath()));
  return out;
}

Result<Url> resolve(const Url& base, std::string_view ref) {
  auto r = parse(ref);
  if (!r) return fail(r.error());
  return resolveReference(base, *r);
}

}  // namespace tq::url
