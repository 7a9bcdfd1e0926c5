/*
 * Turns a Cookie into the text of a Set-Cookie line, and finds a cookie's value in a request's
 * Cookie lines. Writing forgives all but the name: cookieString filters bad bytes out of the value
 * and path and leaves out a bad domain, but a bad name yields an empty string, which setCookie
 * takes as nothing to add. Reading is stricter: readCookie passes over a value with a bad byte and
 * looks further. Both directions share the token and value byte tests.
 */
#include "platform/http/cookie.h"

#include <arpa/inet.h>

#include "platform/core/log.h"
#include "platform/http/response_writer.h"

namespace tq::http {

namespace {

// Printable ASCII except space and the separators below. These include '=' and ';', so a name that
// passes cannot run into its value or the next attribute.
bool isTokenByte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// A space is a legal value byte (the value is then quoted); the quote, the
// separator and the backslash are not, nor controls and non-ASCII bytes.
bool validValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }
bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Logs once per call however many bytes were dropped, naming the field but not its content. The
// bytes are taken as unsigned char so that those from 0x80 up do not compare as negative where
// char is signed.
template <class Pred>
std::string keepOnly(std::string_view s, Pred ok, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  bool dropped = false;
  for (unsigned char c : s) {
    if (ok(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      dropped = true;
    }
  }
  if (dropped) logf("net/http: invalid byte in {}; dropping invalid bytes", what);
  return out;
}

std::string sanitizeValue(std::string_view v) {
  std::string out = keepOnly(v, validValueByte, "Cookie.Value");
  // The quotes go on after the filter, which would have removed them.
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

bool isCookieDomainName(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (s[0] == '.') s.remove_prefix(1);
  // Starting as if after a dot holds the first label to the rule of the later ones: it may not be
  // empty or begin with a hyphen.
  char last = '.';
  bool sawLetter = false;
  int partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      sawLetter = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // No dot need follow the last label, so its end and length are checked here.
  if (last == '-' || partLen > 63) return false;
  return sawLetter;
}

bool validDomain(const std::string& d) {
  if (isCookieDomainName(d)) return true;
  // A bare IPv4 address is a valid domain; an IPv6 one is not.
  in_addr a4{};
  return inet_pton(AF_INET, d.c_str(), &a4) == 1;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string cookieString(const Cookie& c) {
  if (!isToken(c.name)) return "";
  std::string out = c.name + "=" + sanitizeValue(c.value);
  if (!c.path.empty()) out += "; Path=" + keepOnly(c.path, validPathByte, "Cookie.Path");
  if (!c.domain.empty()) {
    if (validDomain(c.domain)) {
      out += "; Domain=";
      // Only a name can still have a leading dot here, as inet_pton refuses one.
      out += c.domain[0] == '.' ? c.domain.substr(1) : c.domain;
    } else {
      logf("net/http: invalid Cookie.Domain {:?}; dropping domain attribute", c.domain);
    }
  }
  if (c.maxAge > 0) {
    out += "; Max-Age=" + std::to_string(c.maxAge);
  } else if (c.maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (c.httpOnly) out += "; HttpOnly";
  if (c.secure) out += "; Secure";
  switch (c.sameSite) {
    case SameSite::Default: break;
    case SameSite::None: out += "; SameSite=None"; break;
    case SameSite::Lax: out += "; SameSite=Lax"; break;
    case SameSite::Strict: out += "; SameSite=Strict"; break;
  }
  return out;
}

void setCookie(ResponseWriter& w, const Cookie& c) {
  std::string line = cookieString(c);
  if (!line.empty()) w.header().add("Set-Cookie", line);
}

std::optional<std::string> readCookie(const Headers& requestHeader, std::string_view name) {
  for (const std::string& line : requestHeader.values("Cookie")) {
    std::string_view rest = trimSpace(line);
    while (!rest.empty()) {
      std::string_view part;
      size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest = rest.substr(semi + 1);
      }
      part = trimSpace(part);
      if (part.empty()) continue;
      std::string_view key = part, value;
      // Splits at the first '=', so a=b=c has the value b=c; without one the value is empty.
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        key = part.substr(0, eq);
        value = part.substr(eq + 1);
      }
      // The key is not trimmed again: "a =1" gives the key "a ", which is no token.
      if (!isToken(key) || key != name) continue;
      // A lone quote is both front and back; the size test keeps size() - 2 from wrapping, and the
      // quote then fails the byte test below.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (unsigned char c : value) {
        if (!validValueByte(c)) {
          valid = false;
          break;
        }
      }
      if (valid) return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace tq::http
