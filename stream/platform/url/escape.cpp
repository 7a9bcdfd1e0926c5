/*
 * Percent-encodes and decodes text for one part of a URL at a time. shouldEscape holds the
 * character sets: escape asks it about each byte, and unescape asks it which characters a host or
 * zone may contain. unescape first checks the whole input and only then builds the output, so the
 * second pass can read escapes without testing them again. The four wrappers at the end fix the
 * component to a query component or a path segment.
 */
#include "platform/url/escape.h"

#include "platform/text/quote.h"

namespace tq::url {
namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a digit that isHex has accepted; any other character falls through to the last line and
// gives a meaningless value.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

Error badEscape(std::string_view s) { return Error("invalid URL escape " + text::goQuote(s)); }

}  // namespace

// Letters and digits pass first, then the extra host characters, then the marks whose treatment
// depends on the component. Whatever no rule lets through is escaped, including "%", space,
// control bytes and bytes from 0x80 up. Since "%" is escaped in each component, a literal "%41" is
// written "%2541" and cannot be mistaken for an escape.
bool shouldEscape(unsigned char c, Component mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == Component::host || mode == Component::zone) {
    // Sub-delimiters, the brackets and colon of IP literals and ports, and
    // < > " which some hosts in the wild use, are written as they are.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // The whole path keeps its separators; only "?" would end it.
        case Component::path: return c == '?';
        case Component::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Component::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        // "+" has to be escaped here because a bare "+" stands for a space; it becomes "%2B".
        case Component::queryComponent: return true;
        case Component::fragment: return false;
        // Host and zone get here only with "/", "?" or "@", as the others in this list returned
        // earlier; these three end up escaped.
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Component::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Component mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // char may be signed, and a negative value would give a wrong index into the hex table below.
    const auto c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == Component::queryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High half first: byte 0xE9 gives "E" and then "9".
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Component mode) {
  const bool hostLike = mode == Component::host || mode == Component::zone;
  // Validate first, so that no partial result escapes on error.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // The length test comes first so the digits are never read past the end: in "%4" i + 2
      // equals the size and it fails. substr shortens itself to what is left for the message.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return fail(badEscape(s.substr(i, 3)));
      const std::string_view esc = s.substr(i, 3);
      // In a host, escapes may only stand for non-ASCII bytes, except %25,
      // which introduces the zone of an IPv6 literal.
      if (mode == Component::host && unhex(s[i + 1]) < 8 && esc != "%25") return fail(badEscape(esc));
      if (mode == Component::zone) {
        // A zone may escape anything it could write directly (and a space).
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // "%20" passes as the space and "%41" as a host character, but "%2F" is refused because
        // "/" may not stand in a host.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Component::host)) return fail(badEscape(esc));
      }
      i += 3;
      continue;
    }
    // Raw bytes from 0x80 up are let through; only ASCII is held to the host set.
    if (hostLike && c < 0x80 && shouldEscape(c, mode)) {
      return fail(Error("invalid character " + text::goQuote(s.substr(i, 1)) + " in host name"));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Relies on the first pass for two hex digits after each "%". The decoded byte is not looked
      // at again, so "%2541" gives "%41" and not "A".
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Component::queryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) { return escape(s, Component::queryComponent); }
std::string pathEscape(std::string_view s) { return escape(s, Component::pathSegment); }
Result<std::string> queryUnescape(std::string_view s) { return unescape(s, Component::queryComponent); }
Result<std::string> pathUnescape(std::string_view s) { return unescape(s, Component::pathSegment); }

}  // namespace tq::url
