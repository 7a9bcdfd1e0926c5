// FakeServer: a scripted HTTP server on 127.0.0.1 for tests of code that
// calls outside services. Routes are exact paths answering every method; each
// request is recorded (with its whole body) before its handler runs.
// All members are safe to call from any thread while the server runs.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::http {
class Server;
}

namespace tq::testing {

struct RecordedRequest {
  std::string method, target, path, rawQuery;
  http::Headers header;  // as received, Host included
  std::string body;
};

class FakeServer {
 public:
  // Listens on 127.0.0.1 with a free port at once; throws std::runtime_error
  // when it cannot.
  FakeServer();
  // Closes every connection and waits for running handlers to return.
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  uint16_t port() const;

  // Routes an exact path (any method); a later call for the path replaces it.
  void handle(std::string path, http::Handler h);
  // Answers the path with a fixed status and body.
  void reply(std::string path, int status, std::string body, std::string contentType = "application/json");
  // The handler for paths without a route (by default 404 "404 page not found").
  void fallback(http::Handler h);

  // Threads of the server's handler pool alive now: a test that bounds the
  // threads of the code under test leaves these out.
  size_t handlerThreads() const;

  std::vector<RecordedRequest> requests() const;
  size_t requestCount(std::string_view path) const;
  void clearRequests();

 private:
  void dispatch(http::ResponseWriter& w, http::Request& r);

  mutable std::mutex mu_;
  std::map<std::string, http::Handler, std::less<>> routes_;
  http::Handler fallback_;
  std::vector<RecordedRequest> log_;
  uint16_t port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace tq::testing
