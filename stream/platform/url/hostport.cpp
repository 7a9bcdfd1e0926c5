/*
 * Splits an address at its last colon and joins the two halves again. Brackets let a host contain
 * colons: splitHostPort strips them and joinHostPort adds them when the host has a colon.
 */
#include "platform/url/hostport.h"

namespace tq::url {
namespace {

std::unexpected<Error> addrError(std::string_view hostport, std::string_view why) {
  return fail(Error("address " + std::string(hostport) + ": " + std::string(why)));
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  // Empty input also returns here, so reading the first character below is valid.
  if (colon == std::string_view::npos) return addrError(hostport, "missing port in address");
  std::string_view host;
  // Where the searches for stray brackets begin; a bracketed host moves them past its own pair.
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (hostport[0] == '[') {
    // The first ']' must sit right before the last ':'.
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // In "[::1]:80" the bracket is at 4 and the colon at 5. "[a]:1:2" has too many colons, while
    // "[a]b:80" counts as a missing port.
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // "::1:80" without brackets leaves "::1" as the host and is refused.
    if (host.find(':') != std::string_view::npos) return addrError(hostport, "too many colons in address");
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected '[' in address");
  }
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) {
    return addrError(hostport, "unexpected ']' in address");
  }
  // The port may be empty: "host:" gives "host" and "".
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace tq::url
