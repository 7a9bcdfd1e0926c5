// ResponseRecorder: a ResponseWriter that keeps what a handler answered, for
// unit tests of handlers without a socket (like httptest.ResponseRecorder).
// makeRequest() builds a Request for such a test. Not synchronised.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::testing {

class ResponseRecorder : public http::ResponseWriter, public http::Flusher {
 public:
  http::Headers& header() override { return header_; }
  void writeHeader(int status) override {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    status_ = status;
    sentHeader_ = header_;
  }
  Status write(std::string_view data) override {
    if (!wroteHeader_) writeHeader(200);
    body_.append(data);
    return {};
  }
  Status flush() override {
    if (!wroteHeader_) writeHeader(200);
    ++flushes_;
    return {};
  }

  // 200 when the handler wrote a body without a status; 0 when it wrote nothing.
  int status() const { return wroteHeader_ ? status_ : 0; }
  // The headers as they were when the status was sent (or as they are now).
  const http::Headers& headers() const { return wroteHeader_ ? sentHeader_ : header_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  http::Headers header_;
  http::Headers sentHeader_;
  bool wroteHeader_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
};

// A request body that reads these bytes.
std::shared_ptr<http::BodyReader> stringBody(std::string data);

// A request for `target` ("/api/x?q=1"), with an optional body. The remote
// address is 192.0.2.1:1234 and the Host example.test unless changed.
http::Request makeRequest(std::string_view method, std::string_view target, std::string body = {});

}  // namespace tq::testing
