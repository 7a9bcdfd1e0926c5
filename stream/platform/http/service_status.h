// A status an outside service answered with, kept inside an error value: the
// service clients each give these errors a kind of their own, and callers read
// the status, request and body back through any layer that wraps the error.
#pragma once

#include <optional>
#include <string>

#include "platform/core/error.h"

namespace tq::http {

struct ServiceStatus {
  int status = 0;
  std::string method;
  std::string target;  // the address or path, as the client chose to show it
  std::string body;    // the first bytes of the reply, trimmed; may be empty

  // "METHOD TARGET: status N", then ": BODY" when the body is not empty.
  std::string text() const;
};

// An error of `kind` with s.text() as its text, carrying s.
Error serviceStatusError(const ErrorKind& kind, const ServiceStatus& s);

// The status carried by the first error of `kind` in err's chain, if any.
std::optional<ServiceStatus> findServiceStatus(const Error& err, const ErrorKind& kind);

}  // namespace tq::http
