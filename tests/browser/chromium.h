// Debian's Chromium, headless, driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: it reads commands on its descriptor 3 and writes
// answers and events on 4, each one JSON text ended by a NUL byte; here both
// are one end of a socket pair), and one tab of it in a browser context of
// its own (its own cookies and cache). Test code only; a Chromium and its
// tabs belong to one test thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../auth_e2e_support.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace tq::e2e {

// `s` as a JSON string.
inline std::string jsonString(std::string_view s) {
  json::JsonWriter w;
  w.value(s);
  return w.take();
}

// One answer or event of the browser.
struct cdpMessage {
  json::Value body;
  std::string error;  // set when there was none, or the browser answered an error
  bool ok() const { return error.empty(); }
  // The member of the answer's result (or the event's params) at `name`.
  const json::Value* result(std::string_view name) const {
    const json::Value* r = body.find("result");
    if (r == nullptr) r = body.find("params");
    return r ? r->find(name) : nullptr;
  }
};

class Chromium {
 public:
  Chromium() = default;
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  ~Chromium() {
    if (socket_ >= 0) ::close(socket_);
  }

  // Starts `program` with a new empty profile in `dir`, plus `flags`, and
  // returns without waiting for it: the first call() does. False when it
  // could not be started.
  bool start(const std::string& program, const std::string& dir, const std::vector<std::string>& flags) {
    // A socket pair rather than pipes: a write to a browser that is gone
    // then fails instead of raising SIGPIPE.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    // Above the descriptors the child renumbers.
    const int theirs = ::fcntl(pair[1], F_DUPFD_CLOEXEC, 10);
    ::close(pair[1]);
    socket_ = pair[0];
    std::vector<std::string> argv = {program,
                                     "--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir + "/profile",
                                     "--remote-debugging-pipe"};
    // Chromium's sandbox refuses to run as root.
    if (::geteuid() == 0) argv.push_back("--no-sandbox");
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("about:blank");
    const bool started = child_.start(argv, {}, dir + "/chromium.log", {{theirs, 3}, {theirs, 4}});
    ::close(theirs);
    return started;
  }

  // Sends `method` with `params` (a JSON object's text) to the browser, or to
  // the tab of `session`, and waits for its answer; events that come first
  // are kept for waitEvent.
  cdpMessage call(const std::string& method, const std::string& params = "{}", const std::string& session = "") {
    const int id = ++lastId_;
    std::string text = "{\"id\":" + std::to_string(id) + ",\"method\":" + jsonString(method) + ",\"params\":" + params;
    if (!session.empty()) text += ",\"sessionId\":" + jsonString(session);
    text += "}";
    text.push_back('\0');
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = ::send(socket_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return {{}, method + ": the browser is gone"};
      off += static_cast<size_t>(n);
    }
    for (;;) {
      auto m = next();
      if (!m) return {{}, method + ": no answer from the browser"};
      const json::Value* mid = m->find("id");
      if (mid == nullptr) {
        events_.push_back(std::move(*m));
        continue;
      }
      if (mid->numberText() != std::to_string(id)) continue;
      if (const json::Value* err = m->find("error")) {
        const json::Value* text = err->find("message");
        return {std::move(*m), method + ": " + (text && text->isString() ? text->str() : "error")};
      }
      return {std::move(*m), ""};
    }
  }

  // The next event `method` of `session` (kept or still to come); earlier
  // events are dropped. Nothing when none came before the browser stopped
  // or a long safety limit passed.
  std::optional<cdpMessage> waitEvent(std::string_view method, const std::string& session) {
    for (;;) {
      while (!events_.empty()) {
        json::Value e = std::move(events_.front());
        events_.pop_front();
        const json::Value* m = e.find("method");
        const json::Value* s = e.find("sessionId");
        if (m && m->isString() && m->str() == method && (s ? s->str() : "") == session) return cdpMessage{std::move(e), ""};
      }
      auto m = next();
      if (!m) return std::nullopt;
      events_.push_back(std::move(*m));
    }
  }
  // Drops the events kept so far.
  void forgetEvents() { events_.clear(); }

  std::string log() const { return child_.log(); }

 private:
  // The next message of the browser.
  std::optional<json::Value> next() {
    for (;;) {
      if (auto nul = buffer_.find('\0'); nul != std::string::npos) {
        auto v = json::parseWhole(std::string_view(buffer_).substr(0, nul));
        buffer_.erase(0, nul + 1);
        if (v) return std::move(*v);
        continue;
      }
      // Not a time the test waits for: a bound on a browser that hangs.
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(socket_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  Child child_;
  int socket_ = -1;  // the browser's descriptors 3 and 4 are its other end
  int lastId_ = 0;
  std::string buffer_;
  std::deque<json::Value> events_;
};

// One tab in a browser context of its own.
class Tab {
 public:
  Tab() = default;
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;
  // Closes the tab's context with everything it kept.
  ~Tab() {
    if (!context_.empty()) (void)b_->call("Target.disposeBrowserContext", "{\"browserContextId\":" + jsonString(context_) + "}");
  }

  // False when the browser would not make one (error() says why).
  bool open(Chromium& browser) {
    b_ = &browser;
    auto ctx = b_->call("Target.createBrowserContext");
    if (!ctx.ok()) return fail(ctx.error);
    context_ = ctx.result("browserContextId")->str();
    auto target = b_->call("Target.createTarget", "{\"url\":\"about:blank\",\"browserContextId\":" +
                                                      jsonString(context_) + "}");
    if (!target.ok()) return fail(target.error);
    auto attached = b_->call("Target.attachToTarget",
                             "{\"flatten\":true,\"targetId\":" + jsonString(target.result("targetId")->str()) + "}");
    if (!attached.ok()) return fail(attached.error);
    session_ = attached.result("sessionId")->str();
    for (const char* m : {"Page.enable", "Runtime.enable"}) {
      if (auto r = b_->call(m, "{}", session_); !r.ok()) return fail(r.error);
    }
    // Downloads are refused, not kept.
    if (auto r = b_->call("Browser.setDownloadBehavior", "{\"behavior\":\"deny\",\"browserContextId\":" +
                                                              jsonString(context_) + "}");
        !r.ok()) {
      return fail(r.error);
    }
    return true;
  }

  // Goes to `address` and waits until the page that ends there (after any
  // redirects) has loaded. The browser's error text ("net::ERR_ABORTED" for
  // an answer it did not show, such as a download) or "".
  std::string navigate(const std::string& address) {
    b_->forgetEvents();
    auto r = b_->call("Page.navigate", "{\"url\":" + jsonString(address) + "}", session_);
    if (!r.ok()) return r.error;
    if (const json::Value* e = r.result("errorText"); e && !e->str().empty()) return e->str();
    return waitLoad();
  }
  // Waits until the next page of this tab has loaded; "" or what went wrong.
  std::string waitLoad() { return b_->waitEvent("Page.loadEventFired", session_) ? "" : "the page never loaded"; }

  // The value of the JavaScript `expression` in the page, awaited when it
  // is a promise; its error when it threw.
  cdpMessage evaluate(const std::string& expression) {
    auto r = b_->call("Runtime.evaluate",
                      "{\"expression\":" + jsonString(expression) + ",\"awaitPromise\":true,\"returnByValue\":true}",
                      session_);
    if (!r.ok()) return r;
    if (const json::Value* ex = r.result("exceptionDetails")) {
      const json::Value* text = ex->find("exception") ? ex->find("exception")->find("description") : nullptr;
      r.error = text && text->isString() ? text->str() : "the expression threw";
    }
    return r;
  }
  // evaluate()'s value, or null when it threw (a test failure).
  json::Value value(const std::string& expression) {
    auto r = evaluate(expression);
    EXPECT_TRUE(r.ok()) << r.error;
    const json::Value* res = r.result("result");
    const json::Value* v = res ? res->find("value") : nullptr;
    return v ? *v : json::Value{};
  }

  // The page's markup as the browser holds it, read without running any of
  // the page's script.
  std::string html() {
    auto doc = b_->call("DOM.getDocument", "{}", session_);
    if (!doc.ok()) return doc.error;
    const json::Value* root = doc.result("root");
    auto outer = b_->call("DOM.getOuterHTML", "{\"nodeId\":" + std::string(root->find("nodeId")->numberText()) + "}",
                          session_);
    return outer.ok() ? outer.result("outerHTML")->str() : outer.error;
  }

  // The cookies of this tab's context, as the browser's JSON list.
  json::Value cookies() {
    auto r = b_->call("Network.getCookies", "{}", session_);
    EXPECT_TRUE(r.ok()) << r.error;
    const json::Value* list = r.result("cookies");
    return list ? *list : json::Value{};
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Chromium* b_ = nullptr;
  std::string context_;
  std::string session_;
  std::string error_;
};

}  // namespace tq::e2e
