#include "platform/http/transfer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/http/response_writer.h"
#include "platform/http/socket_io.h"

namespace tq::http::detail {

namespace {

// Bytes of a redirect body read before the transfer is dropped; a short body
// is read to its end so the connection can serve the next hop.
constexpr size_t kDiscardLimit = 2048;

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return tokenChar(static_cast<unsigned char>(c)); });
}

// A header line's text without the blanks around it and its line end.
std::string_view trimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The reference client never sends these from the header map: the transport
// writes them itself.
bool managedHeader(std::string_view name) {
  return equalsFold(name, "Host") || equalsFold(name, "Content-Length") || equalsFold(name, "Transfer-Encoding");
}

bool isLoopbackHost(std::string_view host) {
  if (equalsFold(host, "localhost")) return true;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// Wakes the slot's multi handle when the context ends. Disarmed (under its
// lock) before the transfer returns, so a late wake never touches a handle
// that has moved on.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void disarm() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

struct State {
  const TransferSpec* plan = nullptr;
  bool refusedAddress = false;  // the open-socket check turned an address down
  const ContextPtr* ctx = nullptr;
  bool gzip = false;
  TransferResult result;
  BodyAction action = BodyAction::Keep;
  size_t discarded = 0;
  // With a receive buffer above libcurl's write size, libcurl still hands a
  // read over in 16 KiB pieces; they are gathered here and go to onData
  // whole, once per read (or when a buffer's worth has gathered).
  size_t gatherUpTo = 0;  // 0: each piece goes straight on
  std::string gathered;
};

// Hands what has gathered to onData; false when it asked to stop.
bool handOverGathered(State& st) {
  if (st.gathered.empty()) return true;
  bool more = !st.plan->onData || st.plan->onData(st.gathered);
  st.gathered.clear();
  if (more) return true;
  st.result.response.truncated = true;
  st.result.stopped = true;
  return false;
}

// Settles the length an answer's header hands on, by how RFC 9112 6.3 ends
// a response's body. With a transfer coding the body ends with the last
// chunk, or at the close when the coding has no chunks (libcurl reads it so
// too). A length beside a coding is not the body's:
// handed on, it would cut a longer body short downstream, or make a cut one
// look merely short instead of broken. An answer without a body (to HEAD, a
// 204 or a 304) keeps it: there it tells the size of the resource. Returns
// why the body cannot be read as framed, when it cannot.
std::optional<std::string> settleLength(Headers& h, bool bodiless) {
  if (!bodiless && h.has("Transfer-Encoding")) {
    const std::vector<std::string> codings = listElements(h, "Transfer-Encoding");
    // libcurl reads chunks wherever chunked stands in the list. Before
    // another coding they do not end the body, the close does, and libcurl
    // cannot be told so.
    const bool chunked = std::any_of(codings.begin(), codings.end(),
                                     [](const std::string& c) { return equalsFold(c, "chunked"); });
    if (chunked && !equalsFold(codings.back(), "chunked")) {
      return "the answer's chunked transfer coding comes before another";
    }
    h.del("Content-Length");
    return std::nullopt;
  }
  // libcurl takes one of two different lengths without a word; neither can
  // be trusted to end the body, nor be handed on. One length said twice is
  // that length.
  const std::vector<std::string> lengths = listElements(h, "Content-Length");
  if (lengths.empty()) return std::nullopt;
  for (const std::string& length : lengths) {
    if (length != lengths.front()) {
      return fmt::format("the answer declares two different lengths, {} and {}", lengths.front(), length);
    }
  }
  if (lengths.size() > 1) h.set("Content-Length", lengths.front());
  return std::nullopt;
}

void parseStatusLine(std::string_view line, ClientResponse& r) {
  // "HTTP/1.1 404 Not Found", "HTTP/2 200"
  size_t sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  size_t i = 0;
  for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
  std::string_view reason = trimLine(rest.substr(i));
  r = ClientResponse{};
  r.status = code;
  if (proto == "HTTP/2" || proto == "HTTP/3") {
    r.proto = std::string(proto) + ".0";
    r.statusText = std::string(statusText(code));
  } else {
    r.proto = std::string(proto);
    r.statusText = std::string(reason);
  }
}

size_t onHeader(char* buf, size_t size, size_t n, void* user) {
  auto& st = *static_cast<State*>(user);
  size_t total = size * n;
  TransferResult& res = st.result;
  if (res.headComplete) return total;  // trailers are not headers
  std::string_view line(buf, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    parseStatusLine(line, res.response);
    return total;
  }
  if (line.empty()) {
    if (res.response.status == 0) return total;
    if (res.response.status >= 100 && res.response.status < 200 && res.response.status != 101) {
      res.response = ClientResponse{};  // an interim answer such as 100 Continue
      return total;
    }
    res.headComplete = true;
    Headers& h = res.response.header;
    const int status = res.response.status;
    const bool bodiless = st.plan->request->method == "HEAD" || status == 204 || status == 304;
    if (auto fault = settleLength(h, bodiless)) {
      // Nothing of it goes on; ending here also closes the connection,
      // whose next byte no one can place.
      res.badFraming = std::move(fault);
      return 0;
    }
    if (st.gzip && h.has("Content-Encoding")) {
      // libcurl decodes the body; the header no longer describes what we hand out.
      h.del("Content-Encoding");
      h.del("Content-Length");
    }
    st.action = st.plan->onHead(res.response);
    if (st.action == BodyAction::Keep) {
      // A declared length within the limit is room made once. Reserved
      // pages cost nothing until the body fills them.
      const std::string length = h.get("Content-Length");
      uint64_t declared = 0;
      auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), declared);
      if (!length.empty() && ec == std::errc() && end == length.data() + length.size() &&
          declared <= st.plan->bodyLimit) {
        res.response.body.reserve(static_cast<size_t>(declared));
      }
    }
    if (st.action == BodyAction::Stop) {
      res.stopped = true;
      return 0;  // ends the transfer
    }
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') return total;  // obsolete line folding: ignored
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string_view name = trimLine(line.substr(0, colon));
  if (name.empty()) return total;
  res.response.header.add(name, trimLine(line.substr(colon + 1)));
  return total;
}

size_t onBody(char* ptr, size_t size, size_t n, void* user) {
  auto& st = *static_cast<State*>(user);
  size_t total = size * n;
  TransferResult& res = st.result;
  std::string_view data(ptr, total);
  switch (st.action) {
    case BodyAction::Keep: {
      std::string& body = res.response.body;
      size_t room = st.plan->bodyLimit - std::min(st.plan->bodyLimit, body.size());
      const size_t take = std::min(total, room);
      if (body.size() + take > body.capacity()) {
        // Doubling, but never past the limit: a body near its limit would
        // otherwise be held twice over while it is copied into a buffer of
        // twice the limit. A string's own reserve may round a growth up to
        // twice its capacity, so the room is made in a new string, which
        // gets what it asks for.
        std::string bigger;
        bigger.reserve(std::min(std::max(body.capacity() * 2, body.size() + take), st.plan->bodyLimit));
        bigger.append(body);
        body.swap(bigger);
      }
      if (total <= room) {
        body.append(data);
        return total;
      }
      body.append(data.substr(0, room));
      res.response.truncated = true;
      res.stopped = true;
      return 0;
    }
    case BodyAction::Stream:
      if (st.gatherUpTo > 0) {
        // Never more than the buffer at once: what has gathered goes on
        // first when this piece would not fit beside it.
        if (st.gathered.size() + data.size() > st.gatherUpTo && !handOverGathered(st)) return 0;
        st.gathered.append(data);
        if (st.gathered.size() < st.gatherUpTo || handOverGathered(st)) return total;
        return 0;
      }
      if (!st.plan->onData || st.plan->onData(data)) return total;
      res.response.truncated = true;
      res.stopped = true;
      return 0;
    case BodyAction::Discard:
      st.discarded += total;
      if (st.discarded <= kDiscardLimit) return total;
      res.stopped = true;
      return 0;
    case BodyAction::Stop:
      break;
  }
  res.stopped = true;
  return 0;
}

// Judges each address before its socket is made; a refused address gets no
// socket, and libcurl goes on to the next one.
curl_socket_t openCheckedSocket(void* user, curlsocktype, curl_sockaddr* address);

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto& st = *static_cast<State*>(user);
  // A pinned hop admits only its answered addresses; the connect guard then
  // judges what is left.
  if (st.plan->pinned != nullptr) {
    curl_socket_t pinned = openCheckedSocket(user, purpose, addr);
    if (pinned == CURL_SOCKET_BAD || !st.plan->options->connectGuard) return pinned;
    ::close(pinned);
  }
  if (purpose == CURLSOCKTYPE_IPCXN && st.plan->options->connectGuard) {
    std::optional<ConnectTarget> target;
    if (addr->family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &in->sin_addr, 4);
      target = ConnectTarget{IpAddr::fromV4(b), ntohs(in->sin_port)};
    } else if (addr->family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      target = ConnectTarget{IpAddr::fromV6(b), ntohs(in6->sin6_port)};
    }
    Status verdict = target ? Status{} : fail(Error("the address is neither IPv4 nor IPv6"));
    if (target) {
      try {
        verdict = st.plan->options->connectGuard(*st.ctx, *target);
      } catch (const std::exception& e) {
        verdict = fail(Error(std::string("connect guard failed: ") + e.what()));
      }
    }
    if (!verdict) {
      if (!st.result.refused) st.result.refused = verdict.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Runs for every new socket, before it connects.
int onSocketOptions(void* user, curl_socket_t fd, curlsocktype purpose) {
  const auto& st = *static_cast<State*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) setReceiveBuffer(fd, st.plan->options->socketReceiveBuffer);
  return CURL_SOCKOPT_OK;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& st = *static_cast<State*>(user);
  return (*st.ctx)->done() ? 1 : 0;
}

// Header lines for libcurl, plus blanks that switch off what libcurl would
// add on its own and the reference client does not send.
CurlSlistPtr buildHeaderList(const ClientRequest& req, const ClientOptions& opts, bool sendsBody) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
  };
  for (const auto& [name, value] : req.header.entries()) {
    if (managedHeader(name)) continue;
    // "Name;" is libcurl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!req.header.has("User-Agent") && !opts.userAgent.empty()) append("User-Agent: " + opts.userAgent);
  if (!req.header.has("Accept")) append("Accept:");
  if (!req.header.has("Expect")) append("Expect:");
  if (sendsBody && !req.header.has("Content-Type")) append("Content-Type:");
  return CurlSlistPtr(list);
}

bool methodSendsBody(const ClientRequest& req) {
  return !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
}

void applyProxy(CURL* e, const ClientOptions& opts, const url::Url& u) {
  switch (opts.proxy) {
    case ProxyMode::Env:
      if (isLoopbackHost(u.hostname())) curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;  // otherwise libcurl reads the environment
    case ProxyMode::None:
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case ProxyMode::Fixed:
      curl_easy_setopt(e, CURLOPT_PROXY, opts.proxyUrl.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // NO_PROXY from the environment does not apply
      break;
  }
}

// Opens the socket libcurl asks for only when its address is one the
// address guard answered for this hop.
curl_socket_t openCheckedSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& st = *static_cast<State*>(user);
  std::optional<IpAddr> ip;
  if (address->family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&address->addr);
    ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(&a->sin_addr), 4));
  } else if (address->family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(a->sin6_addr.s6_addr), 16));
  }
  const auto& allowed = *st.plan->pinned;
  if (!ip || std::find(allowed.begin(), allowed.end(), *ip) == allowed.end()) {
    st.refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "host:port:addr,addr" for CURLOPT_RESOLVE; empty for an IP literal host,
// which libcurl does not look up.
std::string pinEntry(const url::Url& u, const std::vector<IpAddr>& addrs) {
  const std::string host = u.hostname();
  if (parseIp(host) || addrs.empty()) return "";
  std::string port = u.port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  std::string entry = host + ":" + port + ":";
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) entry += ",";
    entry += addrs[i].is4() ? ipString(addrs[i]) : "[" + ipString(addrs[i]) + "]";
  }
  return entry;
}

}  // namespace

std::optional<std::string> invalidRequestReason(const ClientRequest& req) {
  if (!isToken(req.method)) return fmt::format("invalid method \"{}\"", req.method);
  for (const auto& [name, value] : req.header.entries()) {
    if (!isToken(name)) return fmt::format("invalid header field name \"{}\"", name);
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fmt::format("invalid header field value for \"{}\"", name);
    }
  }
  return std::nullopt;
}

TransferResult runTransfer(CurlSlot& slot, const ContextPtr& ctx, const TransferSpec& plan) {
  const ClientRequest& req = *plan.request;
  const ClientOptions& opts = *plan.options;
  CURL* e = slot.easy.get();
  CURLM* m = slot.multi.get();

  State st;
  st.plan = &plan;
  st.ctx = &ctx;
  st.gzip = !req.header.has("Accept-Encoding") && !req.header.has("Range") && req.method != "HEAD";

  char errbuf[CURL_ERROR_SIZE] = {0};
  url::Url wire = *plan.url;  // fragments stay on this side
  wire.fragment.clear();
  wire.rawFragment.clear();
  const std::string target = wire.string();
  const bool sendsBody = methodSendsBody(req);
  CurlSlistPtr headers = buildHeaderList(req, opts, sendsBody);

  curl_easy_reset(e);
  if (plan.share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, plan.share);
  curl_easy_setopt(e, CURLOPT_URL, target.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are our loop's business
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (opts.idleConnectionAge.count() > 0) {
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleConnectionAge.count()));
  }
  if (plan.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(plan.timeout.count()));
  if (opts.connectTimeout.count() > 0) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(opts.connectTimeout).count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }
  applyProxy(e, opts, *plan.url);
  CurlSlistPtr pins;
  if (plan.pinned != nullptr) {
    if (std::string entry = pinEntry(*plan.url, *plan.pinned); !entry.empty()) {
      pins.reset(curl_slist_append(nullptr, entry.c_str()));
      curl_easy_setopt(e, CURLOPT_RESOLVE, pins.get());
    }
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
  }
  if (opts.receiveBuffer > 0) {
    const size_t size = std::clamp<size_t>(opts.receiveBuffer, 1024, CURL_MAX_READ_SIZE);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(size));
    if (size > CURL_MAX_WRITE_SIZE) {
      st.gatherUpTo = size;
      st.gathered.reserve(size);
    }
  }
  if (opts.socketReceiveBuffer > 0) {
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &onSocketOptions);
    curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &st);
  }
  if (opts.idleTimeout.count() > 0) {
    auto secs = std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(opts.idleTimeout).count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, secs);
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sendsBody) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (st.gzip) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &st);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  if (opts.connectGuard) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &st);
  }

  TransferResult& res = st.result;
  if (ctx->done()) {
    res.canceled = true;
    return std::move(res);
  }

  auto waker = std::make_shared<Waker>();
  waker->multi = m;
  Context::Callback onDone = ctx->onDone([waker] { waker->wake(); });

  bool finished = false;
  const auto hopStart = std::chrono::steady_clock::now();
  const auto headerLimit = std::chrono::duration_cast<std::chrono::microseconds>(opts.responseHeaderTimeout);
  if (curl_multi_add_handle(m, e) != CURLM_OK) {
    res.code = CURLE_FAILED_INIT;
    res.message = "cannot start the transfer";
    finished = true;
  }
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      res.code = CURLE_FAILED_INIT;
      res.message = curl_multi_strerror(mc);
      break;
    }
    // What this round read goes on now, while libcurl waits; bytes that
    // came with the end of the body go on before the end is looked at.
    if (!handOverGathered(st)) break;
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) res.code = msg->data.result;
      }
      finished = true;
      break;
    }
    if (ctx->done()) break;
    if (headerLimit.count() > 0 && !res.headComplete) {
      // PRETRANSFER is when the request went out (connection and TLS done).
      curl_off_t sentAt = 0;
      curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sentAt);
      auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - hopStart) -
                    std::chrono::microseconds(sentAt);
      if (sentAt > 0 && waited >= headerLimit) {
        res.code = CURLE_OPERATION_TIMEDOUT;
        res.message = "timeout awaiting response headers";
        break;
      }
    }
    mc = curl_multi_poll(m, nullptr, 0, headerLimit.count() > 0 && !res.headComplete ? 100 : 1000, nullptr);
    if (mc != CURLM_OK) {
      res.code = CURLE_FAILED_INIT;
      res.message = curl_multi_strerror(mc);
      break;
    }
  }
  waker->disarm();
  onDone.reset();
  curl_multi_remove_handle(m, e);
  slot.origin = fmt::format("{}://{}", plan.url->scheme, plan.url->host);

  if (!finished && ctx->done()) res.canceled = true;
  if (res.code == CURLE_ABORTED_BY_CALLBACK && ctx->done()) res.canceled = true;
  if (st.refusedAddress && res.code == CURLE_COULDNT_CONNECT) res.message = "connection to a refused address";
  if (res.code != CURLE_OK && res.message.empty()) {
    res.message = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(res.code));
  }
  if (res.code == CURLE_WRITE_ERROR && res.stopped) res.code = CURLE_OK;  // our own stop
  curl_easy_reset(e);  // drops the pointers to this frame (error buffer, header list, state)
  return std::move(res);
}

}  // namespace tq::http::detail
