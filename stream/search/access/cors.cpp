#include "search/access/cors.h"

#include <utility>

#include "platform/http/request.h"

namespace tq::search {

http::Handler publicCORS(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    http::Headers& h = w.header();
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
    h.set("Access-Control-Max-Age", "86400");
    h.add("Vary", "Origin");
    // A preflight never reaches the sign-in check inside: browsers send it
    // without credentials.
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

}  // namespace tq::search
