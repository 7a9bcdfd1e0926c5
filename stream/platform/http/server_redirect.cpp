/*
 * Refuses redirects that would take a configured server's request to another origin or that answer
 * an unsafe method, as an error whose kind lets callers find its text again under later wrapping.
 */
#include "platform/http/server_redirect.h"

#include <fmt/format.h>

#include "platform/text/case.h"

namespace tq::http {

const ErrorKind kRedirectRefused{"redirect refused"};

namespace {

// The port a connection to `u` goes to: the written one, else the scheme's.
std::string effectivePort(const url::Url& u) {
  std::string port = u.port();
  if (!port.empty()) return port;
  if (u.scheme == "https") return "443";
  if (u.scheme == "http") return "80";
  return "";
}

bool sameOrigin(const url::Url& a, const url::Url& b) {
  return !a.hostname().empty() && text::equalFold(a.scheme, b.scheme) &&
         text::equalFold(a.hostname(), b.hostname()) && effectivePort(a) == effectivePort(b);
}

}  // namespace

std::string redirectTargetText(const url::Url& next) {
  // Works on a copy, so credentials, query and fragment stay out of the message while `next` keeps
  // them.
  url::Url shown = next;
  shown.user.reset();
  shown.rawQuery.clear();
  shown.forceQuery = false;
  shown.fragment.clear();
  shown.rawFragment.clear();
  return shown.string();
}

std::optional<Error> serverRedirectRefusal(const ConfiguredServer& server, std::string_view method,
                                           const url::Url& next) {
  auto origin = url::parse(server.address);
  const bool safeMethod = method == "GET" || method == "HEAD";
  // nullopt means the redirect may be followed; an address that does not parse refuses them all.
  if (origin && safeMethod && sameOrigin(*origin, next)) return std::nullopt;
  return Error(kRedirectRefused, fmt::format("{} redirected to {}; set its address to that server", server.name,
                                             redirectTargetText(next)));
}

std::optional<std::string> refusedRedirect(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Kinds compare by address, and the outermost match wins.
    if (e->kind() == &kRedirectRefused) return e->text();
  }
  return std::nullopt;
}

std::string refusedRedirectOr(const Error& err, std::string otherwise) {
  auto refused = refusedRedirect(err);
  return refused ? std::move(*refused) : std::move(otherwise);
}

}  // namespace tq::http
