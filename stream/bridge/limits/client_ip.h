// Which client a request counts for: the platform's rule (the last
// X-Forwarded-For element, behind a loopback proxy only) over the header's
// first line.
#pragma once

#include <string>

#include "platform/http/client_address.h"
#include "platform/http/request.h"

namespace tq::bridge {

using http::clientAddress;
std::string clientIP(const http::Request& r);

}  // namespace tq::bridge
