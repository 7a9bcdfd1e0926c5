// Which client a request counts for: the platform's rule (the last element
// of the last X-Forwarded-For line, behind a loopback proxy only).
#pragma once

#include <string>

#include "platform/http/client_address.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::bridge {

using http::clientAddress;
std::string clientIP(const http::Request& r);

// `h` with every name it looks up counted for the request's client, the same
// one its slots count for: one client's lookups that never answer then hold
// only that client's share of the system resolver's places.
http::Handler lookupsForClient(http::Handler h);

}  // namespace tq::bridge
