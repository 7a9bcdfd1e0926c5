// The redirect loop and the error rules of HttpClient; one exchange is
// transfer.cpp's job, the handles are curl_pool.cpp's.
#include "platform/http/client.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/http/curl_pool.h"
#include "platform/http/redirect.h"
#include "platform/http/transfer.h"

namespace tq::http {

const ErrorKind kInvalidRequest{"invalid request"};
const ErrorKind kTransport{"transport failure"};
const ErrorKind kBodyRead{"body read failure"};
const ErrorKind kTimeout{"request time-out exceeded"};
const ErrorKind kRedirect{"redirect failed"};
const ErrorKind kResolve{"host name not resolved"};

namespace {

constexpr size_t kIdleSlots = 32;
// Used when maxConnectionsPerHost is zero or negative.
constexpr long kDefaultConnectionsPerSlot = 2;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

}  // namespace

// One Impl serves all concurrent calls of its client. The options are const and what belongs to a
// single request lives in run()'s locals, so calls share only the curl share and the pool.
struct HttpClient::Impl {
  explicit Impl(ClientOptions o)
      : options(std::move(o)),
        pool(kIdleSlots, options.maxConnectionsPerHost > 0 ? options.maxConnectionsPerHost
                                                           : kDefaultConnectionsPerSlot) {}

  // The callbacks of a stream() call. run() takes a null pointer to this when the body is to be
  // collected in the response instead.
  struct Streaming {
    std::function<bool(const ClientResponse&)> onHead;
    std::function<bool(std::string_view)> onData;
  };

  Result<ClientResponse> run(const ContextPtr& ctx, const ClientRequest& req, size_t bodyLimit, Streaming* streaming);

  // Members are built in declaration order and the pool's constructor argument reads options, so
  // options must stay ahead of it.
  const ClientOptions options;
  detail::CurlShare share;   // declared before the pool: outlives every slot
  detail::SlotPool pool;
};

namespace {

// "METHOD URL: cause" with the password of the address hidden.
std::string describe(std::string_view method, std::string_view address, std::string_view cause) {
  return fmt::format("{} {}: {}", method, detail::redactPassword(address), cause);
}

// Parses an address and admits only http and https with a host; anything else is kInvalidRequest.
// It runs on the first address and again on each redirect target.
Result<url::Url> parseTarget(const std::string& method, const std::string& address) {
  auto u = url::parse(address);
  if (!u) return fail(Error(kInvalidRequest, describe(method, address, u.error().text()), u.error()));
  std::string scheme = u->scheme;
  // Only this copy is lowered, so the error text quotes the scheme as parsed. The unsigned char
  // parameter matters: tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") {
    std::string why = fmt::format("unsupported protocol scheme \"{}\"", u->scheme);
    return fail(Error(kInvalidRequest, describe(method, address, why)));
  }
  if (u->hostname().empty()) return fail(Error(kInvalidRequest, describe(method, address, "no host in request URL")));
  return u;
}

}  // namespace

// Makes one transfer per turn of the loop until a response is final or something fails. The onHead
// callback decides during the transfer what becomes of the response and leaves its verdict in
// hopError or nextHop, which are read once runTransfer has returned.
Result<ClientResponse> HttpClient::Impl::run(const ContextPtr& ctxIn, const ClientRequest& reqIn, size_t bodyLimit,
                                             Streaming* streaming) {
  const ContextPtr ctx = ctxIn ? ctxIn : Context::background();
  const auto start = Clock::now();
  // Fixed once, before the first hop, so redirects share it: with a 10 s time-out and a first hop
  // of 4 s, the second has 6 s left.
  std::optional<SteadyTime> clientDeadline;
  if (options.timeout.count() > 0) clientDeadline = start + options.timeout;

  // A copy, since each redirect replaces it. firstMethod keeps the original for error texts, as a
  // redirect can turn a POST into a GET.
  ClientRequest cur = reqIn;
  if (cur.method.empty()) cur.method = "GET";
  const std::string firstMethod = cur.method;
  auto parsed = parseTarget(cur.method, cur.url);
  if (!parsed) return fail(parsed.error());
  url::Url curUrl = *parsed;
  detail::RedirectChain chain{curUrl, reqIn.header.get("Referer"), false};

  // via counts the requests made so far, this one included. The loop sets no bound of its own; the
  // redirect policy has to end a long chain.
  for (int via = 1;; ++via) {
    // Repeated on each hop because the policy hook may have changed the request.
    if (auto bad = detail::invalidRequestReason(cur)) {
      return fail(Error(kInvalidRequest, describe(cur.method, cur.url, *bad)));
    }
    const std::string address = curUrl.string();

    // The earlier of the client's time-out and the context's deadline bounds the hop.
    std::optional<SteadyTime> limit = clientDeadline;
    bool contextBinds = false;
    // On a tie the context wins, so the error then carries the context's cause rather than
    // kTimeout.
    if (auto d = ctx->deadline(); d && (!limit || *d <= *limit)) {
      limit = d;
      contextBinds = true;
    }
    auto timeoutError = [&](bool headDone) {
      // The deadline can be reached before the context reports its end, hence the fallback error.
      Error cause = contextBinds ? ctx->err().value_or(Error(kDeadlineExceeded, "context deadline exceeded"))
                                 : Error(kTimeout, headDone ? "time-out exceeded while reading the body"
                                                            : "time-out exceeded while awaiting headers");
      return Error(headDone ? kBodyRead : kTransport, describe(firstMethod, address, cause.text()), cause);
    };
    if (auto e = ctx->err()) return fail(Error(kTransport, describe(firstMethod, address, e->text()), *e));
    std::chrono::milliseconds hopTimeout{0};
    if (limit) {
      auto left = *limit - Clock::now();
      if (left <= Clock::duration::zero()) return fail(timeoutError(false));
      // Rounded up, so 0.3 ms left becomes 1 ms and not 0, the value that stands for no limit.
      hopTimeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(left));
    }

    // Both start empty on each hop, so a verdict never carries over to the next one.
    std::optional<Error> hopError;
    std::optional<ClientRequest> nextHop;

    // The plan points at cur, curUrl and the options, and its callback captures locals by
    // reference; none of them may be moved or changed before runTransfer returns.
    detail::TransferSpec plan;
    plan.request = &cur;
    plan.url = &curUrl;
    plan.options = &options;
    plan.share = share.get();
    plan.timeout = hopTimeout;
    plan.bodyLimit = bodyLimit;
    // Copied, not moved: a later hop needs the callback again.
    if (streaming) plan.onData = streaming->onData;
    plan.onHead = [&](ClientResponse& head) -> detail::BodyAction {
      head.finalUrl = address;
      if (detail::isRedirectStatus(head.status)) {
        std::string location = head.header.get("Location");
        // A redirect status without a Location is treated as the final response.
        if (!location.empty()) {
          auto next = url::resolve(curUrl, location);
          if (!next) {
            hopError = Error(kRedirect,
                             describe(firstMethod, address,
                                      fmt::format("failed to parse Location header \"{}\": {}", location,
                                                  next.error().text())),
                             next.error());
            return detail::BodyAction::Stop;
          }
          if (options.server) {
            if (auto refusal = serverRedirectRefusal(*options.server, cur.method, *next)) {
              // The sentence alone: it names the target without its query.
              hopError = Error(kRedirect, refusal->text(), *refusal);
              return detail::BodyAction::Stop;
            }
          }
          // Built before the policy is asked, so the hook sees and may edit the request as it
          // would be sent.
          ClientRequest nextReq = detail::redirectRequest(cur, curUrl, *next, head.status, chain);
          RedirectDecision decision = options.redirect ? options.redirect(*next, via, nextReq)
                                                       : defaultRedirectPolicy(*next, via, nextReq);
          if (decision.action == RedirectAction::Follow && options.redirectCheck) {
            if (auto checked = options.redirectCheck(ctx, *next); !checked) {
              hopError = Error(kRedirect, describe(firstMethod, next->string(), checked.error().text()), checked.error());
              return detail::BodyAction::Stop;
            }
          }
          switch (decision.action) {
            case RedirectAction::Follow:
              nextHop = std::move(nextReq);
              return detail::BodyAction::Discard;
            case RedirectAction::Fail: {
              Error inner(kRedirect, decision.error);
              hopError = Error(kRedirect, describe(firstMethod, next->string(), decision.error), inner);
              return detail::BodyAction::Stop;
            }
            case RedirectAction::UseLast:
              break;  // this response ends the chain
          }
        }
      }
      if (!streaming) return detail::BodyAction::Keep;
      if (streaming->onHead && !streaming->onHead(head)) {
        head.truncated = true;
        return detail::BodyAction::Stop;
      }
      return detail::BodyAction::Stream;
    };

    // Declared outside the if because the plan keeps a pointer to it during the transfer. The
    // guard is asked on each hop, since a redirect may name another host.
    std::optional<std::vector<IpAddr>> pinned;
    if (options.addressGuard && options.proxy != ProxyMode::Fixed) {
      auto judged = options.addressGuard(ctx, curUrl.hostname());
      if (!judged) return fail(Error(kTransport, describe(firstMethod, address, judged.error().text()), judged.error()));
      pinned = std::move(*judged);
      plan.pinned = &*pinned;
    }

    auto slot = pool.take(fmt::format("{}://{}", curUrl.scheme, curUrl.host));
    if (!slot) return fail(Error(kTransport, describe(firstMethod, address, "cannot allocate a transfer handle")));
    detail::TransferResult res = detail::runTransfer(*slot, ctx, plan);
    // Given back before the result is judged, so the error returns below need not do it.
    pool.give(std::move(slot));

    // Comes first: stopping in onHead also cuts the transfer short, and the recorded reason should
    // win over what the transfer reports.
    if (hopError) return fail(*hopError);
    if (res.canceled) {
      Error cause = ctx->err().value_or(Error(kCanceled, "context canceled"));
      const ErrorKind& kind = res.headComplete ? kBodyRead : kTransport;
      return fail(Error(kind, describe(firstMethod, address, cause.text()), cause));
    }
    if (res.badFraming) return fail(Error(kTransport, describe(firstMethod, address, *res.badFraming)));
    // libcurl's time-out is the whole-request limit unless it came early, from
    // the connect time-out; that one is an ordinary transport failure.
    if (res.code == CURLE_OPERATION_TIMEDOUT && limit && Clock::now() + 5ms >= *limit) {
      // libcurl's timer can fire a few milliseconds early. A request that
      // failed on its deadline returns once that deadline has passed, so a
      // caller that looks at the context next sees it ended, and does not
      // start more work in the moment left.
      std::this_thread::sleep_until(*limit);
      return fail(timeoutError(res.headComplete));
    }
    // The guard's own refusal says more than libcurl's general connect failure.
    if (res.code == CURLE_COULDNT_CONNECT && res.refused) {
      return fail(Error(kTransport, describe(firstMethod, address, res.refused->text()), *res.refused));
    }
    if (res.code != CURLE_OK) {
      // A failure in the discarded body of a redirect does not matter.
      if (!(nextHop && res.headComplete)) {
        // A failed lookup is told apart, so callers can name it.
        const bool lookup = res.code == CURLE_COULDNT_RESOLVE_HOST || res.code == CURLE_COULDNT_RESOLVE_PROXY;
        Error cause = lookup ? Error(kResolve, res.message) : Error(res.message);
        const ErrorKind& kind = res.headComplete ? kBodyRead : kTransport;
        return fail(Error(kind, describe(firstMethod, address, res.message), cause));
      }
    }
    if (nextHop) {
      // The request's address is the one to use: the policy may have changed it.
      cur = std::move(*nextHop);
      auto nextUrl = parseTarget(firstMethod, cur.url);
      if (!nextUrl) return fail(nextUrl.error());
      curUrl = std::move(*nextUrl);
      continue;
    }
    if (res.response.finalUrl.empty()) res.response.finalUrl = address;
    if (streaming) res.response.body.clear();
    // The response is a member of res, so without std::move it would be copied, body included.
    return std::move(res.response);
  }
}

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is complete; unique_ptr cannot delete an incomplete type.
HttpClient::~HttpClient() = default;

Result<ClientResponse> HttpClient::send(const ContextPtr& ctx, const ClientRequest& req, size_t bodyLimit) {
  return impl_->run(ctx, req, bodyLimit, nullptr);
}

Result<ClientResponse> HttpClient::get(const ContextPtr& ctx, const std::string& address, const Headers& h,
                                       size_t bodyLimit) {
  ClientRequest req;
  req.url = address;
  req.header = h;
  return impl_->run(ctx, req, bodyLimit, nullptr);
}

Result<ClientResponse> HttpClient::stream(const ContextPtr& ctx, const ClientRequest& req,
                                          std::function<bool(const ClientResponse& head)> onHead,
                                          std::function<bool(std::string_view)> onData) {
  // Can live on the stack because run() returns only after the last callback. SIZE_MAX leaves the
  // streamed body without a limit.
  Impl::Streaming s{std::move(onHead), std::move(onData)};
  return impl_->run(ctx, req, SIZE_MAX, &s);
}

}  // namespace tq::http
