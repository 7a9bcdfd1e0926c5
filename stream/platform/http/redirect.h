// The redirect rules of the client, apart from the loop that applies them:
// which statuses are followed, how method, body and headers carry over to the
// next request, when credentials stay behind, and the Referer. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/client.h"

namespace tq::http::detail {

// 301, 302, 303, 307 and 308.
bool isRedirectStatus(int status);

// True when `sub` is `parent` or a subdomain of it (host names, no ports).
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// Headers that carry credentials: Authorization, Proxy-Authorization,
// Www-Authenticate, Cookie, Cookie2 and custom key headers (a name ending in
// "-Key", "-Token" or "-Secret", such as X-Api-Key).
bool isSensitiveHeader(std::string_view name);

// The address as text without "user:password@" and fragment (for a Referer).
std::string withoutCredentials(const url::Url& address);
// The address as text with the password replaced by "***", for error texts.
std::string redactPassword(std::string_view address);

// Where a chain goes next. `stripSensitive` is the chain's memory: once a hop
// leaves the initial host (for one that is not a subdomain) it turns true and
// credentials stay dropped for the rest of the chain, even on the way back.
struct RedirectChain {
  url::Url initial;
  std::string explicitReferer;  // the caller's own Referer, kept over every hop
  bool stripSensitive = false;
};

// The request for the redirect target `next` after `current` (sent to
// `currentUrl`) was answered with `status`.
ClientRequest redirectRequest(const ClientRequest& current, const url::Url& currentUrl, const url::Url& next,
                              int status, RedirectChain& chain);

}  // namespace tq::http::detail
