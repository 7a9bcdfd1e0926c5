// The redirect rule of a client that talks to one owner-configured server
// and sends it a credential with every call (a key header, a bearer token, a
// password). Such a server never has a reason to send us elsewhere, and
// following it would carry the credential (or a write) to an address the
// owner never named. So a redirect is followed only when it stays on the
// configured origin (scheme, host and port) and the request it answered was
// a GET or HEAD; any other ends the call with one sentence naming where the
// server pointed, so the owner can correct the address. Pure functions, safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/url/url.h"

namespace tq::http {

// The kind of a refused redirect; its error text is the sentence below.
extern const ErrorKind kRedirectRefused;

// The one server a client is configured for.
struct ConfiguredServer {
  std::string name;     // the service's display name, as the owner sees it ("Radarr 4k")
  std::string address;  // its configured address; only scheme, host and port matter
};

// The target as the refusal shows it: scheme, host, port and path, never
// the query, fragment or user information.
std::string redirectTargetText(const url::Url& next);

// Nothing when a `method` request that was redirected to `next` may follow
// it; otherwise the refusal (kind kRedirectRefused), whose text is
// "<name> redirected to <target>; set its address to that server".
// An address that does not parse has no origin to stay on: every redirect
// is refused.
std::optional<Error> serverRedirectRefusal(const ConfiguredServer& server, std::string_view method,
                                           const url::Url& next);

// The sentence of a refused redirect anywhere in err's chain.
std::optional<std::string> refusedRedirect(const Error& err);
// That sentence when err holds one, else `otherwise` (for a health detail
// that would say the server could not be reached).
std::string refusedRedirectOr(const Error& err, std::string otherwise);

}  // namespace tq::http
