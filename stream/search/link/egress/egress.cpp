/*
 * Builds the object through which link traffic leaves the host and reports its counters.
 * newEgressWaiting picks the mode from the address alone: a non-empty one is polled by waitReady
 * before the object is handed out, an empty one starts a proxy in this process. The confined flag
 * set there later steers stats, which asks the local proxy directly or refreshes a stored pair
 * over HTTP.
 */
#include "search/link/egress/egress.h"

#include <thread>

#include "platform/core/log.h"
#include "platform/http/tcp.h"
#include "platform/text/strings.h"
#include "platform/url/hostport.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStatsFreshFor = 250ms;
constexpr auto kStatsTimeout = 2s;

// One connection attempt to "host:port".
Status tryConnect(const std::string& addr) {
  auto split = url::splitHostPort(addr);
  if (!split) return fail(split.error());
  int port = 0;
  try {
    port = std::stoi(split->second);
  } catch (...) {
    return fail(Error(fmt::format("dial tcp {}: invalid port", addr)));
  }
  auto ctx = Context::withTimeout(Context::background(), 1s);
  auto s = http::dialTcpHost(ctx, split->first, static_cast<uint16_t>(port), 1s);
  if (!s) return fail(s.error());
  // An accepted connection is the whole proof asked for; no request is sent over it.
  s->close();
  return {};
}

// "A B": two decimal integers separated by white space.
std::optional<std::pair<int64_t, int64_t>> parseCounters(std::string_view body) {
  auto fields = text::fields(body);
  if (fields.size() != 2) return std::nullopt;
  try {
    size_t used = 0;
    int64_t a = std::stoll(std::string(fields[0]), &used);
    // std::stoll stops quietly at the first character it cannot use: "5x" yields 5 with used = 1
    // against a field of 2 bytes, and is refused here.
    if (used != fields[0].size()) return std::nullopt;
    int64_t b = std::stoll(std::string(fields[1]), &used);
    if (used != fields[1].size()) return std::nullopt;
    return std::make_pair(a, b);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Status egress::waitReady(std::chrono::nanoseconds limit) const {
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  Error last("no attempt made");
  for (;;) {
    auto st = tryConnect(addr);
    if (st) return {};
    last = st.error();
    // The deadline is tested only after an attempt, so even a zero limit tries once and `last`
    // holds a real connect error.
    if (Clock::now() >= until) break;
    std::this_thread::sleep_for(150ms);
    // Tested again after the pause so that no attempt starts past the deadline. With 700ms and
    // instant refusals, tries fall near 0, 150, 300, 450 and 600ms, and the wait ends near 750ms.
    if (Clock::now() >= until) break;
  }
  return fail(Error(fmt::format("the confined egress proxy at {} never answered (is veskit-egress-proxy.service "
                                "running?): {}",
                                addr, last.text()),
                    last));
}

std::pair<int64_t, int64_t> egress::stats() {
  if (!confined) return local && local->proxy ? local->proxy->stats() : std::make_pair<int64_t, int64_t>(0, 0);
  std::lock_guard<std::mutex> lock(mu);
  const tq::Clock& ages = clock ? *clock : systemClock();
  if (statsFresh && ages.steadyNow() - *statsFresh < kStatsFreshFor) return lastStats;
  if (!statsClient) {
    http::ClientOptions o;
    o.timeout = kStatsTimeout;
    o.proxy = http::ProxyMode::None;
    statsClient = std::make_unique<http::HttpClient>(o);
  }
  auto ctx = Context::withTimeout(Context::background(), kStatsTimeout);
  auto res = statsClient->get(ctx, "http://" + addr + "/__egress-stats", {}, 4096);
  // Failures return before statsFresh is touched, which is what makes the next call ask again.
  // Until a first success the pair is (0, 0).
  if (!res || res->status != 200) return lastStats;
  auto counters = parseCounters(res->body);
  if (!counters) return lastStats;
  lastStats = *counters;
  // Stamped after the read, so the time the request took does not count towards the pair's age.
  statsFresh = ages.steadyNow();
  return lastStats;
}

std::pair<int64_t, int64_t> egressStats(const egressPtr& eg) {
  if (!eg) return {0, 0};
  return eg->stats();
}

Result<egressPtr> newEgressWaiting(const std::string& proxyAddress, std::chrono::nanoseconds limit) {
  auto eg = std::make_shared<egress>();
  if (!proxyAddress.empty()) {
    eg->url = "http://" + proxyAddress;
    eg->addr = proxyAddress;
    eg->confined = true;
    // A confined proxy that does not answer is an error; there is no fallback to the in-process
    // one.
    if (auto st = eg->waitReady(limit); !st) return fail(st.error());
    return eg;
  }
  auto local = newEgressProxy();
  if (!local) return fail(local.error());
  // The address has to be read before *local is moved into eg below.
  eg->addr = (*local)->proxy->addr();
  eg->url = "http://" + eg->addr;
  eg->local = std::move(*local);
  return eg;
}

void logLinkPolicy(const egress& eg) {
  if (eg.confined) {
    logf("link resolver: all /api/link egress originates in the confined namespace via {}, which has no route to any "
         "private network",
         eg.url);
    return;
  }
  logf("link resolver: NOT confined (-link-egress unset). The SSRF guard is the only thing between this endpoint and "
       "any network this host can route to, including anything behind the WireGuard tunnel. Fine locally; set "
       "-link-egress in production.");
}

}  // namespace tq::search
