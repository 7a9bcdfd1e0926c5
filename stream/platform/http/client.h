// HttpClient: outbound HTTP over libcurl with the reference library's client
// rules: redirects followed by our own loop (a per-hop policy hook decides),
// credentials not carried to another host, one time-out for the whole request
// (body included) capped by the context's deadline, cancellation mid-transfer,
// capped or streamed bodies and transparent gzip.
// One HttpClient is safe for concurrent use by many threads; it keeps a pool of
// curl handles whose connections, DNS answers and TLS sessions are reused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/headers.h"
#include "platform/http/server_redirect.h"
#include "platform/sys/ip.h"
#include "platform/url/url.h"

namespace tq::http {

// Error kinds of send()/get()/stream(). The cause chain also holds kCanceled or
// kDeadlineExceeded when the context ended the request, or kTimeout when the
// client's own time-out did.
extern const ErrorKind kInvalidRequest;  // the request could not be formed (bad URL, method, header)
extern const ErrorKind kTransport;       // no reply: failed before the response header arrived
extern const ErrorKind kBodyRead;        // the header arrived, reading the body failed
extern const ErrorKind kTimeout;         // the client's time-out passed
extern const ErrorKind kRedirect;        // a redirect was refused or its Location did not parse
extern const ErrorKind kStatus;          // made by statusError(): a reply with a failing status
// Found in the cause chain of a kTransport error when the host name, or the
// proxy's, could not be resolved.
extern const ErrorKind kResolve;

enum class ProxyMode {
  Env,    // http_proxy / HTTPS_PROXY / NO_PROXY as libcurl reads them; loopback never proxied
  None,   // always direct
  Fixed,  // every request through ClientOptions::proxyUrl
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers header;
  std::string body;
};

enum class RedirectAction { Follow, UseLast, Fail };
struct RedirectDecision {
  RedirectAction action = RedirectAction::Follow;
  std::string error;  // the error text for Fail
};

// Asked before each redirect is followed. `next` is the target, `viaCount` the
// number of requests already made in this chain (1 on the first redirect) and
// `nextRequest` the request about to be sent, already rewritten by the
// redirect rules; the hook may change it (for example replace its headers).
// UseLast ends the chain with the redirect response itself; Fail ends it with
// an error of kind kRedirect whose innermost cause has exactly `error` as text.
using RedirectPolicy =
    std::function<RedirectDecision(const url::Url& next, int viaCount, ClientRequest& nextRequest)>;

// The reference default: refuses once 10 requests have been made ("stopped
// after 10 redirects"), so a chain holds at most 10 requests.
RedirectDecision defaultRedirectPolicy(const url::Url& next, int viaCount, ClientRequest& nextRequest);

// Judges a host before a connection to it is opened: the addresses a
// connection may use, or the error that refuses the host. Called with the
// request's context and the host name without brackets or port.
using AddressGuard = std::function<Result<std::vector<IpAddr>>(const ContextPtr& ctx, const std::string& host)>;

// Asked with the request's context before a redirect that the policy allowed
// is followed; an error ends the request.
using RedirectCheck = std::function<Status(const ContextPtr& ctx, const url::Url& next)>;

// One address a new connection is about to be opened to.
struct ConnectTarget {
  IpAddr address;
  uint16_t port = 0;
};

// Asked before each new connection is opened, once per resolved address in
// the order they are tried (the proxy's address when one is used). `ctx` is
// the request's context. A refusal skips that address and the next one is
// tried; connections taken from the pool are not asked again. When no
// connection could be made and an address was refused, the request fails
// with kind kTransport whose cause is the first refusal, as returned.
using ConnectGuard = std::function<Status(const ContextPtr& ctx, const ConnectTarget& target)>;

struct ClientOptions {
  std::chrono::nanoseconds timeout{0};  // whole request, redirects and body included; 0 = none
  ProxyMode proxy = ProxyMode::Env;
  std::string proxyUrl;    // for ProxyMode::Fixed
  RedirectPolicy redirect;  // empty = defaultRedirectPolicy
  // The one server a credentialed client talks to: a redirect off its origin,
  // or one that answered anything but a GET or HEAD, ends the request with
  // kind kRedirect wrapping the refusal (kRedirectRefused, whose text the
  // error carries unchanged); see server_redirect.h. Judged before `redirect`.
  std::optional<ConfiguredServer> server;
  std::chrono::seconds idleConnectionAge{90};  // an idle connection older than this is not reused
  int maxConnectionsPerHost = 0;  // idle connections kept per pooled handle; 0 = 2 (approximate)
  bool http2 = true;  // HTTP/2 attempted over TLS (ALPN); plain http stays HTTP/1.1
  std::string userAgent;  // sent when the request sets none; empty = no User-Agent
  std::chrono::nanoseconds connectTimeout{0};  // TCP and TLS set-up per connection; 0 = libcurl's
  // Runs for every hop that connects directly (a Fixed proxy judges for
  // itself). The connection is pinned to the answered addresses, and any other
  // address libcurl would connect to is refused when its socket is opened, so
  // a name cannot change its answer between the check and the connection.
  // An error ends the request: kind kTransport, the guard's error as cause.
  AddressGuard addressGuard{};
  // Runs before each followed redirect; an error ends the request with kind
  // kRedirect wrapping it.
  RedirectCheck redirectCheck{};
  // Per hop: how long the response header may take once the connection is
  // set up and the request is on its way; 0 = no limit of its own.
  std::chrono::nanoseconds responseHeaderTimeout{0};
  // The transfer fails when nothing arrives for this long (whole seconds,
  // at least 1); 0 = none. Counts while waiting for the header too.
  std::chrono::nanoseconds idleTimeout{0};
  ConnectGuard connectGuard{};  // empty = every address may be connected to
  // libcurl's receive buffer: the most bytes read from the connection at a
  // time, and for stream() the most handed to onData at once (what one read
  // brought is handed over whole). 0 = libcurl's 16 KiB. Relays of large
  // files raise it, so that each read and each write further on moves more.
  size_t receiveBuffer = 0;
  // The kernel's receive buffer of each new connection (SO_RCVBUF, set
  // before it connects); 0 = the kernel's, which grows with the traffic to
  // megabytes. A relay sets what it reads at a time, so that a transfer
  // whose client has stalled leaves no more than that unread in the socket.
  size_t socketReceiveBuffer = 0;
};

struct ClientResponse {
  int status = 0;
  std::string statusText;  // the reason phrase as sent (HTTP/1.x), the canonical one on HTTP/2
  std::string proto;       // "HTTP/1.1", "HTTP/2.0", ...
  // As sent, except that a Content-Length that does not measure the body
  // handed out (one beside chunks, or of a body decoded from gzip) is dropped.
  Headers header;
  std::string body;
  bool truncated = false;  // the body was cut: longer than the limit, or the stream was stopped
  std::string finalUrl;    // the address of the last request of the redirect chain
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, following redirects, and reads the body keeping at most
  // `bodyLimit` bytes, counted after decoding (a longer body is cut, the
  // transfer stopped and `truncated` set). Every call states its limit, sized
  // well above the largest real answer of what it asks, so that no outside
  // answer can take memory without bound. A reply of any status is a
  // response; only a failed transfer or a refused redirect is an error.
  Result<ClientResponse> send(const ContextPtr& ctx, const ClientRequest& req, size_t bodyLimit);
  Result<ClientResponse> get(const ContextPtr& ctx, const std::string& url, const Headers& h, size_t bodyLimit);

  // Streams the body of the final response: onHead once with status and
  // headers (return false to stop before the body), then onData per chunk,
  // at most receiveBuffer bytes (return false to stop). A slow onData simply blocks the transfer, which
  // is the back-pressure. The result is the head (body empty); `truncated`
  // tells that a callback stopped the stream.
  Result<ClientResponse> stream(const ContextPtr& ctx, const ClientRequest& req,
                                std::function<bool(const ClientResponse& head)> onHead,
                                std::function<bool(std::string_view)> onData);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The error for a reply with a failing status: "METHOD URL: status N", then
// ": " and bodySnippet(body) when that is not empty. Kind kStatus.
Error statusError(std::string_view method, std::string_view url, int status, std::string_view body);

// The first 512 bytes of a body with surrounding white space removed.
std::string bodySnippet(std::string_view body);

}  // namespace tq::http
