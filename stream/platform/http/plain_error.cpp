#include <string>

#include "platform/http/response_writer.h"

namespace tq::http {

void plainError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  // A length set for the answer the handler meant to give would cut or
  // stall this one.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.write(body);
}

void writeBusy(ResponseWriter& w) {
  w.header().set("Retry-After", "5");
  w.header().set("Connection", "close");
  plainError(w, "server busy", 503);
}

}  // namespace tq::http
