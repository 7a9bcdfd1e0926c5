// The guarded egress proxy: an HTTP proxy through which every byte of the
// link subsystem leaves the host. It opens tunnels (CONNECT) to ports 443 and
// 80 of public hosts only, forwards absolute-form requests to public hosts
// without following their redirects, and answers its two counters at
// /__egress-stats. It runs inside the serving process on a loopback port, or
// alone in a process of its own inside a confined network namespace.
//
// An egressProxy is safe for concurrent use: its server handles each request
// on its own thread, and the counters are guarded by one mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/server.h"
#include "search/link/egress/guard.h"

namespace tq::search {

// How long proxied connections may last. A tunnel ends after `tunnelIdle`
// without a byte in either direction and at the latest after `tunnelMax`; an
// absolute-form request waits `headerWait` for the answer's header, then ends
// after `bodyIdle` without a body byte from the upstream or `tunnelIdle`
// without the caller taking one, and it too at the latest after
// `tunnelMax`. A plain-http file thus streams whole, as one over a tunnel
// does: `bodyCap` (0: none) is there for tests that need a cut.
struct egressLimits {
  std::chrono::nanoseconds tunnelIdle = std::chrono::seconds(120);
  std::chrono::nanoseconds tunnelMax = std::chrono::minutes(35);
  std::chrono::nanoseconds headerWait = std::chrono::seconds(60);
  std::chrono::nanoseconds bodyIdle = std::chrono::seconds(120);
  int64_t bodyCap = 0;
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(10);
};

class egressProxy {
 public:
  // A proxy for `addr` (its listening address as text); not yet serving.
  // Tests pass a policy that admits their loopback fakes.
  explicit egressProxy(std::string addr, const AddressPolicy& policy = linkPolicy(), egressLimits limits = {});
  egressProxy(const egressProxy&) = delete;
  egressProxy& operator=(const egressProxy&) = delete;

  // One more allowed (ok) or refused request.
  void count(bool ok);
  // (allowed, refused); both only grow.
  std::pair<int64_t, int64_t> stats() const;
  const std::string& addr() const { return addr_; }

  // The HTTP handler: CONNECT tunnels, the counters, absolute-form requests.
  void serve(http::ResponseWriter& w, http::Request& r);
  void serveConnect(http::ResponseWriter& w, http::Request& r);
  void serveAbsolute(http::ResponseWriter& w, http::Request& r);

  // The handler as a value for an HTTP server; the proxy must outlive it.
  http::Handler handler();

 private:
  const std::string addr_;
  const AddressPolicy policy_;
  const egressLimits limits_;
  mutable std::mutex mu_;
  int64_t allowed_ = 0;
  int64_t refused_ = 0;
};
using egressProxyPtr = std::shared_ptr<egressProxy>;

// A running in-process proxy: the proxy and the server that serves it on
// 127.0.0.1 with a port the system chose, from a thread of its own. Dropping
// it stops serving and waits until that thread and every request have ended.
struct runningEgressProxy {
  egressProxyPtr proxy;
  std::unique_ptr<http::Server> server;
  std::thread serving;
  runningEgressProxy() = default;
  runningEgressProxy(const runningEgressProxy&) = delete;
  runningEgressProxy& operator=(const runningEgressProxy&) = delete;
  ~runningEgressProxy();
};
using runningEgressProxyPtr = std::unique_ptr<runningEgressProxy>;

// Listens on TCP 127.0.0.1:0 and serves the proxy (read-header limit 15
// seconds); a listen failure is returned.
Result<runningEgressProxyPtr> newEgressProxy(const AddressPolicy& policy = linkPolicy(), egressLimits limits = {});

// Proxy-only mode: serves the guarded proxy on addr until serving fails, and
// ends the process with "egress proxy: %v" then (or when it cannot listen).
[[noreturn]] void runEgressProxyOnly(const std::string& addr);

}  // namespace tq::search
