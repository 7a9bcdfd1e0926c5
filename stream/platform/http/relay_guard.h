// Headers for answers that carry bytes fetched from somewhere else under this
// site's origin (a byte proxy, a media relay, a firmware file). Such bytes
// must never act as a page of the site: a browser that ran a relayed
// document's script would hand it the site's cookies and same-origin reads.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/response_writer.h"

namespace tq::http {

// Sets X-Content-Type-Options "nosniff" (no type is guessed from the bytes)
// and Content-Security-Policy "sandbox" (a relayed document runs no script
// and has an origin of its own). Cross-origin and media reads are unaffected.
// Call before the header is sent; later answers of the handler (its own
// errors included) keep the guard.
void guardRelayedAnswer(ResponseWriter& w);

// The Content-Type to relay for an origin's: the origin's own when it sent
// one, otherwise "application/octet-stream", so that the response writer
// never sniffs a type (HTML among them) from the relayed bytes.
std::string relayedTypeOrOpaque(std::string_view originType);

}  // namespace tq::http
