// linearEdge: the main router's front of the channel routes. The owner's
// request goes straight to the engine's own router; everyone else's through
// the open cross-origin wrapper (which also answers their preflights) to the
// same router. The returned handler keeps a reference to `auth`, which must
// outlive it; safe from many request threads.
#pragma once

#include "platform/http/response_writer.h"

namespace tq::search {

struct authConfig;

http::Handler linearEdge(const authConfig& auth, http::Handler inner);

}  // namespace tq::search
