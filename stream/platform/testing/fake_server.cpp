/*
 * Serves scripted answers from a background thread that starts in the constructor and is joined in
 * the destructor. Each request passes through dispatch, which reads the body, logs a copy, picks
 * the route's handler or the fallback, and runs it. One mutex guards routes, fallback and log, so
 * tests can change or read them during traffic.
 */
#include "platform/testing/fake_server.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/http/server.h"
#include "platform/testing/recorder.h"

namespace tq::testing {

FakeServer::FakeServer() {
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.handler = [this](http::ResponseWriter& w, http::Request& r) { dispatch(w, r); };
  server_ = std::make_unique<http::Server>(std::move(opts));
  // Listening comes before the thread starts, so the port is known and clients can connect once
  // the constructor returns; a throw here leaves no thread to join.
  if (auto st = server_->listen(); !st) throw std::runtime_error("FakeServer: " + st.error().text());
  std::string addr = server_->boundAddress();
  port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  thread_ = std::thread([this] { (void)server_->serve(); });
}

FakeServer::~FakeServer() {
  // close() comes first so that serve() returns and join() can finish; the server is destroyed
  // only after its thread has left it.
  server_->close();
  thread_.join();
  server_.reset();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

uint16_t FakeServer::port() const { return port_; }

size_t FakeServer::handlerThreads() const { return server_->handlerThreads(); }

void FakeServer::handle(std::string path, http::Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_[std::move(path)] = std::move(h);
}

void FakeServer::reply(std::string path, int status, std::string body, std::string contentType) {
  handle(std::move(path), [status, body = std::move(body), contentType = std::move(contentType)](
                              http::ResponseWriter& w, http::Request&) {
    if (!contentType.empty()) w.header().set("Content-Type", contentType);
    w.writeHeader(status);
    (void)w.write(body);
  });
}

void FakeServer::fallback(http::Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(h);
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return log_;
}

size_t FakeServer::requestCount(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(
      std::count_if(log_.begin(), log_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

void FakeServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  log_.clear();
}

void FakeServer::dispatch(http::ResponseWriter& w, http::Request& r) {
  RecordedRequest rec;
  rec.method = r.method;
  rec.target = r.target;
  rec.path = r.url.path;
  rec.rawQuery = r.url.rawQuery;
  rec.header = r.header;
  // The server moves Host out of the header into r.host; the record keeps
  // what came on the wire, so tests can check it.
  if (!r.host.empty() && !rec.header.has("Host")) rec.header.add("Host", r.host);
  auto body = r.readBody(std::numeric_limits<size_t>::max());
  if (body) rec.body = std::move(*body);
  // Reading used up the request's body, so the handler gets a fresh one made from the recorded
  // text; after a failed read that is empty.
  r.body = stringBody(rec.body);

  http::Handler h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(rec);
    if (auto it = routes_.find(rec.path); it != routes_.end()) {
      // The handler is copied here and called after the lock is released, so it may itself call
      // handle() or requests() without deadlock.
      h = it->second;
    } else {
      h = fallback_;
    }
  }
  if (!h) return http::plainError(w, "404 page not found", 404);
  h(w, r);
}

}  // namespace tq::testing
