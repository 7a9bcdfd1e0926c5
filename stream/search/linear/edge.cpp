/*
 * Keeps one handler in two forms, bare and wrapped by publicCORS, and lets isOwner choose between
 * them on each request.
 */
#include "search/linear/edge.h"

#include "search/access/cors.h"
#include "search/access/owner.h"

namespace tq::search {

http::Handler linearEdge(const authConfig& auth, http::Handler inner) {
  // Has to be built before the capture below moves `inner` away.
  http::Handler open = publicCORS(inner);
  return [&auth, inner = std::move(inner), open = std::move(open)](http::ResponseWriter& w, http::Request& r) {
    if (isOwner(auth, r)) {
      inner(w, r);
      return;
    }
    open(w, r);
  };
}

}  // namespace tq::search
