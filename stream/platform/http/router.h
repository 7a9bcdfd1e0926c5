// Router: the request multiplexer with the reference library's pattern
// rules. Patterns are "[METHOD ]/path" where a whole segment may be a
// wildcard "{name}"; paths are exact (a trailing slash is part of the path).
// A pattern without a method matches every method and GET also serves HEAD.
// Unmatched paths get "404 page not found", a path matched only under other
// methods gets 405 with Allow, and a path that is not clean is redirected
// (301) to its clean form, the query kept.
//
// Register every route before serving: handle() is not synchronised with
// serve(); serve() itself may run on many threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::http {

class Router {
 public:
  // Adds a route. Throws std::invalid_argument for a malformed pattern or one
  // that conflicts with an earlier route (both are programming errors that
  // should stop the program at start-up).
  void handle(std::string pattern, Handler h);
  // Adds a route whose handler never blocks: no outside call, no wait, no
  // body read, no flush and no takeover, only a small answer written from
  // memory. The server may run it on its I/O thread instead of a worker.
  void handleNonBlocking(std::string pattern, Handler h);
  // Adds a route that may often answer without blocking: `attempt` is tried
  // on the I/O thread, and `h` answers on a worker whenever it declines.
  // Both must give the same answer to a request they both answer.
  void handleWithAttempt(std::string pattern, Attempt attempt, Handler h);

  // Finds the route for the request, sets its pathValues and runs it.
  void serve(ResponseWriter& w, Request& r) const;

  // A handler that calls serve(); the router must outlive it.
  Handler handler() const;

  // For ServerOptions::onIoThread: answers the request when serve() would
  // answer it itself (redirect, 404, 405), with a route added by
  // handleNonBlocking, or by the attempt of a route added by
  // handleWithAttempt when that does not decline; false otherwise. The
  // router must outlive it.
  Attempt ioThreadAttempt() const;

 private:
  struct Segment {
    bool wildcard = false;
    std::string text;  // the literal (unescaped) or the wildcard's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for every method
    std::vector<Segment> segments;
    Handler h;
    bool nonBlocking = false;
    Attempt attempt;  // may be empty
  };
  // Where serve() takes a request: a redirect to `cleaned`, a route, or
  // (neither) a 404 or 405 answer.
  struct Match {
    bool redirect = false;
    std::string cleaned;
    const Route* route = nullptr;
    std::vector<std::string> segments;  // unescaped
  };
  void add(std::string pattern, Handler h, bool nonBlocking, Attempt attempt);
  Match match(const Request& r) const;
  // serve() for a request already matched; false when the route's handler
  // must run on a worker (nothing is written then).
  bool serveMatch(ResponseWriter& w, Request& r, const Match& m, bool onIoThread) const;
  static bool segmentMatches(const Segment& s, const std::string& value);
  const Route* find(std::string_view method, const std::vector<std::string>& segments) const;

  std::vector<Route> routes_;
};

// The reference library's request-path cleaning: path.Clean, with a leading
// slash ensured and a trailing slash kept.
std::string cleanRequestPath(std::string_view p);

}  // namespace tq::http
