#include "search/access/cors.h"

#include <utility>

#include "platform/http/request.h"

namespace tq::search {

namespace {

// Sets the headers; true when the request was a preflight, now answered.
bool openCrossOrigin(http::ResponseWriter& w, const http::Request& r) {
  http::Headers& h = w.header();
  h.set("Access-Control-Allow-Origin", "*");
  h.set("Access-Control-Allow-Methods", "GET, OPTIONS");
  h.set("Access-Control-Allow-Headers", "Authorization, Content-Type");
  h.set("Access-Control-Max-Age", "86400");
  h.add("Vary", "Origin");
  // A preflight never reaches the sign-in check inside: browsers send it
  // without credentials.
  if (r.method != "OPTIONS") return false;
  w.writeHeader(204);
  return true;
}

}  // namespace

http::Handler publicCORS(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!openCrossOrigin(w, r)) next(w, r);
  };
}

http::Attempt publicCORSAttempt(http::Attempt next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return openCrossOrigin(w, r) || next(w, r);
  };
}

}  // namespace tq::search
