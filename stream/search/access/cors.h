// publicCORS: the open cross-origin headers of the public routes, and the
// answer to their preflight requests. Owner-only routes never get it.
// Stateless; the returned handler is safe from many threads.
#pragma once

#include "platform/http/response_writer.h"

namespace tq::search {

// Sets Access-Control-Allow-Origin "*", the allowed methods and headers and a
// one-day max age, adds "Origin" to Vary, answers OPTIONS with 204 and passes
// every other request to next, whose answers then all carry those headers.
http::Handler publicCORS(http::Handler next);
// The same for a route's attempt on the I/O thread: a preflight is
// answered, and whether `next` answers or declines is its own.
http::Attempt publicCORSAttempt(http::Attempt next);

}  // namespace tq::search
