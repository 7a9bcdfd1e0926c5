#include "platform/http/resolver.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/task.h"

namespace tq::http {

const ErrorKind kLookup{"lookup failed"};

namespace {

Result<std::vector<IpAddr>> getaddrinfoLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc == EAI_BADFLAGS || (rc == EAI_NONAME && res == nullptr)) {
    // AI_ADDRCONFIG hides every answer on a host whose only interface is
    // loopback; ask again without it.
    hints.ai_flags = 0;
    rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  }
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return fail(Error(kLookup, fmt::format("lookup {}: {}", host, why)));
  }
  std::vector<IpAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    std::optional<IpAddr> ip;
    if (ai->ai_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(&a->sin_addr), 4));
    } else if (ai->ai_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = ipFromBytes(std::string_view(reinterpret_cast<const char*>(a->sin6_addr.s6_addr), 16));
    }
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return fail(Error(kLookup, fmt::format("lookup {}: no such host", host)));
  return out;
}

// The places of the lookups in flight, for the whole process. A place is
// held by its lookup's thread until getaddrinfo returns, not by the caller,
// which may have given up long before. Never destroyed: a thread still
// running at exit gives its place back.
struct Places {
  std::mutex mu;
  std::condition_variable cv;
  int free = kMaxLookupsInFlight;
};

Places& places() {
  static Places& p = *new Places;
  return p;
}

// One taken place; dropping the last handle gives it back.
struct Place {
  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    Places& p = places();
    {
      std::lock_guard<std::mutex> lock(p.mu);
      ++p.free;
    }
    p.cv.notify_all();  // a waiter whose context ended may be woken too
  }
};

// Waits for a free place until ctx ends; nullptr then.
std::shared_ptr<Place> takePlace(const ContextPtr& ctx) {
  Places& p = places();
  auto ended = std::make_shared<bool>(false);  // guarded by p.mu
  // Registered before p.mu is taken: a context that has already ended runs
  // the callback here and now.
  Context::Callback cb = ctx->onDone([ended] {
    Places& p = places();
    {
      std::lock_guard<std::mutex> lock(p.mu);
      *ended = true;
    }
    p.cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(p.mu);
    p.cv.wait(lock, [&] { return p.free > 0 || *ended; });
    if (*ended) return nullptr;
    --p.free;
  }
  return std::make_shared<Place>();
}

Error lookupEnded(const ContextPtr& ctx, const std::string& host) {
  Error cause = ctx->err().value_or(Error(kCanceled, "context canceled"));
  return Error(kLookup, fmt::format("lookup {}: {}", host, cause.text()), cause);
}

class SystemResolver final : public Resolver {
 public:
  Result<std::vector<IpAddr>> lookupIp(const ContextPtr& ctx, std::string_view hostIn) override {
    std::string host(hostIn);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto ip = parseIp(host)) return std::vector<IpAddr>{*ip};
    if (host.empty()) return fail(Error(kLookup, "lookup : no such host"));
    if (!ctx->deadline() && ctx == Context::background()) return getaddrinfoLookup(host);

    // getaddrinfo cannot be interrupted: it runs on its own thread, and the
    // caller stops waiting when its context ends.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<Result<std::vector<IpAddr>>> answer;
      bool ended = false;  // set by the context's callback, never by asking it under mu
    };
    auto shared = std::make_shared<Shared>();
    auto place = takePlace(ctx);
    if (!place) return fail(lookupEnded(ctx, host));
    try {
      // The thread holds the place until getaddrinfo returns; when the
      // thread cannot start, the place goes back with the function.
      spawn("resolver", [shared, host, place = std::move(place)] {
        auto r = getaddrinfoLookup(host);
        std::lock_guard<std::mutex> lock(shared->mu);
        shared->answer = std::move(r);
        shared->cv.notify_all();
      });
    } catch (...) {
      return fail(Error(kLookup, fmt::format("lookup {}: cannot start a thread: {}", host, currentExceptionText())));
    }
    Context::Callback cb = ctx->onDone([shared] {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->ended = true;
      shared->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->answer.has_value() || shared->ended; });
      if (shared->answer) return std::move(*shared->answer);
    }
    return fail(lookupEnded(ctx, host));
  }
};

}  // namespace

ResolverPtr systemResolver() {
  static ResolverPtr instance = std::make_shared<SystemResolver>();
  return instance;
}

}  // namespace tq::http
