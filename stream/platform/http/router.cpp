/*
 * Parses patterns into segments when routes are added, and matches requests against those segments
 * when serving. add() refuses any pair of patterns where neither is clearly the narrower, and
 * find() relies on that to choose a winner whatever the order of registration. A request goes
 * through match(), which yields a redirect, a route or neither, and then serveMatch(), which
 * answers or, on the I/O thread, may decline. Serving only reads the route list, so it needs no
 * lock once registration is over.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/url/escape.h"
#include "platform/url/path.h"

namespace tq::http {

namespace {

// Percent-decoding of one path segment; a bad escape keeps the segment as it
// came, as the reference mux does.
std::string unescapeSegment(std::string_view s) {
  auto decoded = url::pathUnescape(s);
  return decoded ? *decoded : std::string(s);
}

// "/a/b" -> {"a", "b"}; "/" -> {""}; "/a/" -> {"a", ""}. Segments stay escaped.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  // A path without a leading slash gives no segments. Each route has at least one, so such a path
  // can match none of them.
  if (p.empty() || p[0] != '/') return out;
  p.remove_prefix(1);
  for (;;) {
    size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// How the requests matched by one pattern relate to those matched by another, read from the first
// to the second: MoreSpecific means the first takes a subset. Overlaps means they share requests
// but each also has some of its own.
enum class Rel { Equivalent, MoreSpecific, MoreGeneral, Overlaps, Disjoint };

// Merges the relations of two parts of a pattern. Disjoint wins, because one part that can't match
// is enough to keep the patterns apart, and Equivalent gives way to the other side. Opposite
// directions make an overlap: "/{y}/b" against "/a/{x}" is MoreGeneral, then MoreSpecific, so
// Overlaps.
Rel combine(Rel a, Rel b) {
  if (a == Rel::Disjoint || b == Rel::Disjoint) return Rel::Disjoint;
  if (a == Rel::Equivalent) return b;
  if (b == Rel::Equivalent) return a;
  if (a == b) return a;
  return Rel::Overlaps;
}

// An empty method stands for every method, and GET counts as wider than HEAD because match() falls
// back to GET routes for HEAD requests.
Rel compareMethods(const std::string& a, const std::string& b) {
  if (a == b) return Rel::Equivalent;
  if (a.empty()) return Rel::MoreGeneral;
  if (b.empty()) return Rel::MoreSpecific;
  if (a == "GET" && b == "HEAD") return Rel::MoreGeneral;
  if (a == "HEAD" && b == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

// Both kinds of quote are escaped because the text lands inside a quoted href attribute as well as
// in HTML.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Makes a location fit for a header: the bytes C3 A9 become "%C3%A9". An existing '%' is left
// alone, so escapes already in the path aren't escaped twice.
std::string hexEscapeNonAscii(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// True when cleanRequestPath would give the path back unchanged, found
// without building the cleaned copy: almost every request's path is clean.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t start = 1;  // of the current segment
  // Runs one step past the end so that the last segment is checked too: in "/a/." the final "." is
  // only seen at i == 4.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view seg = p.substr(start, i - start);
    // An empty segment is only allowed as the last one (a trailing slash).
    if (seg.empty() && i < p.size()) return false;
    if (seg == "." || seg == "..") return false;
    start = i + 1;
  }
  return true;
}

// The path as it came on the wire (escapes kept), so that "%2F" stays inside
// its segment.
std::string escapedPath(const Request& r) {
  // Without a '?', find returns npos and substr keeps the whole target.
  if (!r.target.empty() && r.target[0] == '/') return r.target.substr(0, r.target.find('?'));
  return url::escapedPath(r.url);
}

void redirectToClean(ResponseWriter& w, const Request& r, const std::string& cleaned) {
  std::string location = cleaned;
  if (!r.url.rawQuery.empty()) location += "?" + r.url.rawQuery;
  Headers& h = w.header();
  // Read before the headers are changed below: a Content-Type set earlier by the caller is kept
  // and also suppresses the HTML body.
  const bool hadType = h.has("Content-Type");
  h.set("Location", hexEscapeNonAscii(location));
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (!hadType && r.method == "GET") {
    (void)w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = url::cleanPath(in);
  // path.Clean drops a trailing slash, but here it is part of the path.
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

void Router::handle(std::string pattern, Handler h) { add(std::move(pattern), std::move(h), false, nullptr); }

void Router::handleNonBlocking(std::string pattern, Handler h) { add(std::move(pattern), std::move(h), true, nullptr); }

void Router::handleWithAttempt(std::string pattern, Attempt attempt, Handler h) {
  // An empty attempt is what handle() passes, so without this check the route would quietly be
  // registered as one that always needs a worker.
  if (!attempt) throw std::invalid_argument("http: nil attempt for pattern " + pattern);
  add(std::move(pattern), std::move(h), false, std::move(attempt));
}

void Router::add(std::string pattern, Handler h, bool nonBlocking, Attempt attempt) {
  if (!h) throw std::invalid_argument("http: nil handler for pattern " + pattern);
  Route route;
  route.pattern = pattern;
  std::string_view rest(pattern);
  size_t sp = rest.find_first_of(" \t");
  // "GET /a" splits into the method "GET" and the path "/a". A lone "GET" has no blank, stays
  // whole in rest and fails the leading-slash check.
  if (sp != std::string_view::npos) {
    route.method = std::string(rest.substr(0, sp));
    rest.remove_prefix(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    for (char c : route.method) {
      if (c <= ' ' || c >= 0x7f) throw std::invalid_argument("http: bad method in pattern " + pattern);
    }
  }
  if (rest.empty() || rest[0] != '/') throw std::invalid_argument("http: pattern must start with a path: " + pattern);
  std::set<std::string> names;
  for (std::string_view seg : splitPath(rest)) {
    Segment s;
    if (!seg.empty() && seg.front() == '{') {
      if (seg.back() != '}') throw std::invalid_argument("http: bad wildcard segment in " + pattern);
      // The length can't underflow: a lone "{" was refused above because its last character isn't
      // '}', so seg has at least two characters.
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (!isIdentifier(name)) throw std::invalid_argument("http: bad wildcard name in " + pattern);
      if (!names.insert(std::string(name)).second) {
        throw std::invalid_argument("http: duplicate wildcard name in " + pattern);
      }
      s.wildcard = true;
      s.text = std::string(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        throw std::invalid_argument("http: bad wildcard segment in " + pattern);
      }
      // Literals are stored decoded because match() decodes the request's segments before
      // comparing them.
      s.text = unescapeSegment(seg);
    }
    route.segments.push_back(std::move(s));
  }
  // The new route is compared with every earlier one before it is stored, so a throw leaves the
  // router as it was.
  for (const Route& other : routes_) {
    Rel rel = compareMethods(route.method, other.method);
    if (rel != Rel::Disjoint) {
      if (route.segments.size() != other.segments.size()) {
        rel = Rel::Disjoint;
      } else {
        for (size_t i = 0; i < route.segments.size() && rel != Rel::Disjoint; ++i) {
          const Segment& a = route.segments[i];
          const Segment& b = other.segments[i];
          // Two wildcards are equivalent whatever their names, which is why "/a/{x}" and "/a/{y}"
          // conflict.
          Rel seg = Rel::Equivalent;
          if (a.wildcard && !b.wildcard) {
            seg = Rel::MoreGeneral;
          } else if (!a.wildcard && b.wildcard) {
            seg = Rel::MoreSpecific;
          } else if (!a.wildcard && a.text != b.text) {
            seg = Rel::Disjoint;
          }
          rel = combine(rel, seg);
        }
      }
    }
    // MoreSpecific and MoreGeneral are let through, since a request matching both patterns has a
    // clear winner.
    if (rel == Rel::Equivalent || rel == Rel::Overlaps) {
      throw std::invalid_argument("http: pattern \"" + pattern + "\" conflicts with pattern \"" + other.pattern + "\"");
    }
  }
  route.h = std::move(h);
  route.nonBlocking = nonBlocking;
  route.attempt = std::move(attempt);
  // Growing the vector can move the routes, and Match holds a pointer into it, so no route may be
  // added while a match is in use.
  routes_.push_back(std::move(route));
}

// A wildcard takes a whole, non-empty segment: "/a/{x}" does not match "/a/".
bool Router::segmentMatches(const Segment& s, const std::string& value) {
  return s.wildcard ? !value.empty() : s.text == value;
}

// Looks only at routes registered under exactly this method, with "" meaning those without one;
// the fallbacks between methods belong to match(). Returns null when nothing fits.
const Router::Route* Router::find(std::string_view method, const std::vector<std::string>& segments) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (r.segments.size() != segments.size() || r.method != method) continue;
    bool match = true;
    for (size_t i = 0; i < segments.size() && match; ++i) {
      match = segmentMatches(r.segments[i], segments[i]);
    }
    if (!match) continue;
    if (!best) {
      best = &r;
      continue;
    }
    // A literal segment is preferred to a wildcard at the first place where
    // the two differ.
    for (size_t i = 0; i < segments.size(); ++i) {
      // The first difference settles it because add() has ruled out pairs that point in opposite
      // directions. For "/a/b", the route "/a/b" replaces "/a/{x}" at the second segment.
      if (r.segments[i].wildcard != best->segments[i].wildcard) {
        if (!r.segments[i].wildcard) best = &r;
        break;
      }
    }
  }
  return best;
}

Router::Match Router::match(const Request& r) const {
  Match m;
  std::string path = escapedPath(r);
  // CONNECT requests are never redirected to a cleaned path.
  if (r.method != "CONNECT" && !isCleanPath(path)) {
    std::string cleaned = cleanRequestPath(path);
    if (cleaned != path) {
      m.redirect = true;
      m.cleaned = std::move(cleaned);
      return m;
    }
  }
  std::vector<std::string_view> raw = splitPath(path);
  m.segments.reserve(raw.size());
  // Decoding comes after splitting, so "a%2Fb" becomes the single value "a/b" rather than two
  // segments.
  for (std::string_view s : raw) m.segments.push_back(unescapeSegment(s));
  m.route = find(r.method, m.segments);
  // The order runs from narrow to wide: the exact method, GET for a HEAD request, then routes
  // without a method.
  if (!m.route && r.method == "HEAD") m.route = find("GET", m.segments);
  if (!m.route) m.route = find("", m.segments);
  return m;
}

void Router::serve(ResponseWriter& w, Request& r) const { (void)serveMatch(w, r, match(r), false); }

bool Router::serveMatch(ResponseWriter& w, Request& r, const Match& m, bool onIoThread) const {
  if (m.redirect) {
    redirectToClean(w, r, m.cleaned);
    return true;
  }
  const std::vector<std::string>& segments = m.segments;
  const Route* route = m.route;
  if (!route) {
    // The set removes duplicates and sorts, so the Allow header has the same order however the
    // routes were added.
    std::set<std::string> allowed;
    for (const Route& other : routes_) {
      if (other.method.empty() || other.segments.size() != segments.size()) continue;
      bool match = true;
      for (size_t i = 0; i < segments.size() && match; ++i) {
        match = segmentMatches(other.segments[i], segments[i]);
      }
      if (!match) continue;
      allowed.insert(other.method);
      if (other.method == "GET") allowed.insert("HEAD");
    }
    if (allowed.empty()) {
      plainError(w, "404 page not found", 404);
      return true;
    }
    std::string allow;
    for (const std::string& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().set("Allow", allow);
    plainError(w, "Method Not Allowed", 405);
    return true;
  }
  // Declines before touching the request or the writer, leaving both for the worker.
  if (onIoThread && !route->nonBlocking && !route->attempt) return false;
  // A request may come through twice, first for an attempt that declines and then for the handler,
  // so values from the earlier pass are dropped.
  r.pathValues.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    // Indexing both lists by i is sound because find() only returns routes with the same number of
    // segments.
    if (route->segments[i].wildcard) r.pathValues[route->segments[i].text] = segments[i];
  }
  if (onIoThread && route->attempt) return route->attempt(w, r);
  route->h(w, r);
  return true;
}

Handler Router::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

// Only the yes or no leaves this function, so a declined request is matched afresh when serve()
// runs it.
Attempt Router::ioThreadAttempt() const {
  return [this](ResponseWriter& w, Request& r) { return serveMatch(w, r, match(r), true); };
}

}  // namespace tq::http
