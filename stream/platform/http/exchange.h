// Internal to the server: one request/response exchange as its handler's
// worker thread runs it. The ResponseWriter given to the handler lives here.
#pragma once

#include <memory>
#include <optional>

#include "platform/core/context.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::http::detail {

class Connection;

struct ExchangeParams {
  bool http11 = true;
  bool isHead = false;
  bool wantsClose = false;      // the client asked to close after this response
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  std::optional<SteadyTime> writeDeadline;
};

// Fills req.url (and req.host for an absolute target) from req.target.
Status parseRequestTarget(Request& req);

// Runs the handler for one request on the calling worker thread, completes
// the response and tells the connection what to do next.
void serveRequest(const std::shared_ptr<Connection>& conn, const Handler& handler, Request req, ExchangeParams params);

}  // namespace tq::http::detail
