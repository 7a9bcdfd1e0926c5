// How link traffic leaves the host: through the guarded egress proxy, either
// one running inside this process on a loopback port (in-process egress) or a
// separate instance of this program started with -egress-proxy inside a
// network namespace without a route to any private network (confined
// egress). Built once at start-up and shared by the whole link service; safe
// for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "search/link/egress/proxy.h"

namespace tq::search {

struct egress {
  std::string url;        // "http://" + addr: what HTTP clients, yt-dlp and ffmpeg are given
  std::string addr;       // the proxy's host and port
  bool confined = false;  // the proxy is the separate confined instance
  runningEgressProxyPtr local;  // the in-process proxy; null when confined

  // Waits until a TCP connection to addr succeeds (1 second per attempt, 150
  // milliseconds between attempts) for at most `limit`; then fails with "the
  // confined egress proxy at ADDR never answered (is
  // veskit-egress-proxy.service running?): LAST CONNECT ERROR".
  Status waitReady(std::chrono::nanoseconds limit) const;

  // (allowed, refused). In-process: the local proxy's counters. Confined: the
  // remote counters, read over HTTP at most once per 250 milliseconds (callers
  // in between get the stored pair; a failed read keeps the last pair and is
  // tried again on the next call).
  std::pair<int64_t, int64_t> stats();

  std::mutex mu;  // guards the two below, held across the remote read
  std::pair<int64_t, int64_t> lastStats{0, 0};
  std::optional<std::chrono::steady_clock::time_point> statsFresh;
  std::unique_ptr<http::HttpClient> statsClient;  // confined only: 2-second time-out, no proxy
  const Clock* clock = nullptr;  // the age of the stored pair; null: the system clock
};
using egressPtr = std::shared_ptr<egress>;

// (allowed, refused) of eg, or (0, 0) without one.
std::pair<int64_t, int64_t> egressStats(const egressPtr& eg);

// With proxyAddress: a confined egress, after waitReady(limit) (whose error is
// returned). Without: starts the in-process proxy on 127.0.0.1 (a listen
// failure is returned). The link service calls it once, with -link-egress and
// 15 seconds.
Result<egressPtr> newEgressWaiting(const std::string& proxyAddress, std::chrono::nanoseconds limit);

// The one start-up line on the egress mode, confined or not.
void logLinkPolicy(const egress& eg);

}  // namespace tq::search
