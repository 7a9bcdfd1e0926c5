/*
 * Builds the request that follows a redirect answer and decides which headers travel with it.
 * redirectRequest picks method and body from the status, then drops credential headers once the
 * chain has left its initial host, and settles the Referer last. The RedirectChain passed in is
 * the state carried from hop to hop, so successive calls need the same object, in order. Header
 * names, hosts and schemes are compared without regard to case.
 */
#include "platform/http/redirect.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace tq::http::detail {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == lower(suffix);
}

// The span of "user[:password]@" in an address, as [start, end) with end just
// past the '@'; start == end when there is none.
std::pair<size_t, size_t> userinfoSpan(std::string_view address) {
  size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {0, 0};
  size_t start = scheme + 3;
  size_t hostEnd = address.find_first_of("/?#", start);
  if (hostEnd == std::string_view::npos) hostEnd = address.size();
  size_t at = address.rfind('@', hostEnd == 0 ? 0 : hostEnd - 1);
  if (at == std::string_view::npos || at < start) return {start, start};
  return {start, at + 1};
}

}  // namespace

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isDomainOrSubdomain(std::string_view subIn, std::string_view parentIn) {
  std::string sub = lower(subIn), parent = lower(parentIn);
  if (sub == parent) return true;
  // A ':' or '%' means an IPv6 literal, which has no subdomains.
  if (sub.find_first_of(":%") != std::string::npos) return false;
  if (parent.empty() || sub.size() <= parent.size() || !sub.ends_with(parent)) return false;
  // The byte before the suffix must be a dot: "notexample.com" ends with "example.com" but has 't'
  // there. The size test above keeps this index from wrapping.
  return sub[sub.size() - parent.size() - 1] == '.';
}

bool isSensitiveHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Authorization", "Proxy-Authorization", "Www-Authenticate",
                                                "Cookie", "Cookie2"};
  for (std::string_view n : kNames) {
    if (lower(name) == lower(n)) return true;
  }
  // The hyphen belongs to the suffix, so "X-Api-Key" matches and "Monkey" does not.
  return endsWithFold(name, "-Key") || endsWithFold(name, "-Token") || endsWithFold(name, "-Secret");
}

std::string withoutCredentials(const url::Url& address) {
  url::Url u = address;
  u.user.reset();
  u.fragment.clear();
  u.rawFragment.clear();
  return u.string();
}

std::string redactPassword(std::string_view address) {
  auto [start, end] = userinfoSpan(address);
  if (start == end) return std::string(address);
  std::string_view info = address.substr(start, end - start - 1);
  // The first colon ends the user name; later ones belong to the password, so "u:p:q@" becomes
  // "u:***@".
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, start));
  out.append(info.substr(0, colon + 1));
  out.append("***@");
  out.append(address.substr(end));
  return out;
}

ClientRequest redirectRequest(const ClientRequest& current, const url::Url& currentUrl, const url::Url& next,
                              int status, RedirectChain& chain) {
  ClientRequest out;
  out.url = next.string();
  out.header = current.header;
  if (status == 307 || status == 308) {
    out.method = current.method;
    out.body = current.body;
  } else {
    // 301, 302 and 303: the body stays behind, and any method but GET and
    // HEAD becomes GET (as the reference client does for all three).
    out.method = (current.method == "GET" || current.method == "HEAD") ? current.method : "GET";
  }

  if (!chain.stripSensitive && !isDomainOrSubdomain(next.hostname(), chain.initial.hostname())) {
    chain.stripSensitive = true;
  }
  if (chain.stripSensitive) {
    // Names are collected first so that the header does not change while its entries are iterated.
    std::vector<std::string> drop;
    for (const auto& entry : out.header.entries()) {
      if (isSensitiveHeader(entry.first)) drop.push_back(entry.first);
    }
    for (const std::string& name : drop) out.header.del(name);
  }

  // The Referer names the page that redirected, except from https to http.
  bool downgrade = lower(currentUrl.scheme) == "https" && lower(next.scheme) == "http";
  if (!downgrade) {
    out.header.set("Referer", chain.explicitReferer.empty() ? withoutCredentials(currentUrl)
                                                             : chain.explicitReferer);
  } else if (chain.explicitReferer.empty()) {
    // The copied header may still hold the Referer set for the previous hop, so leaving it unset
    // is not enough.
    out.header.del("Referer");
  }
  return out;
}

}  // namespace tq::http::detail

namespace tq::http {

RedirectDecision defaultRedirectPolicy(const url::Url&, int viaCount, ClientRequest&) {
  // A viaCount of 9 still follows; 10 is the first to fail.
  if (viaCount >= 10) return {RedirectAction::Fail, "stopped after 10 redirects"};
  return {RedirectAction::Follow, {}};
}

}  // namespace tq::http
