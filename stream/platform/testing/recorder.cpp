/*
 * Builds requests for handler tests that need no socket: a fixed host and peer address, and a body
 * served from memory.
 */
#include "platform/testing/recorder.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tq::testing {

namespace {
class StringBody : public http::BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> read(char* buf, size_t n) override {
    // A 5-byte body read with n = 3 gives 3, 2, then 0 at the end.
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};
}  // namespace

std::shared_ptr<http::BodyReader> stringBody(std::string data) {
  return std::make_shared<StringBody>(std::move(data));
}

http::Request makeRequest(std::string_view method, std::string_view target, std::string body) {
  http::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  // A target that does not parse leaves r.url at its default.
  if (auto u = url::parseRequestUri(target)) r.url = *u;
  r.host = "example.test";
  r.header.set("Host", r.host);
  r.remoteAddr = "192.0.2.1:1234";
  // Taken before the next line moves the body away.
  r.contentLength = static_cast<int64_t>(body.size());
  r.body = stringBody(std::move(body));
  return r;
}

}  // namespace tq::testing
