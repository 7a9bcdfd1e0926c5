#include "platform/http/threaded_resolver.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/core/task.h"

namespace tq::http {

namespace {

using Answer = Result<std::vector<IpAddr>>;

// One call of the blocking lookup, shared by every caller of its host that
// comes while it runs.
struct Flight {
  std::optional<Answer> answer;  // guarded by Table::mu
};

// What the lookups of one resolver share. Owned by the resolver and by every
// call still running, so a call that outlives the resolver (or runs at exit)
// still has its places to give back.
struct Table {
  Table(BlockingLookup f, LookupLimits l) : lookup(std::move(f)), limits(l), free(l.inFlight) {}

  const BlockingLookup lookup;
  const LookupLimits limits;
  std::mutex mu;
  // Woken when a place comes free, an answer arrives or a waiter's context
  // ends.
  std::condition_variable cv;
  int free;                                                // guarded by mu
  std::map<std::string, int> heldBy;                       // places per client, none: no entry; guarded by mu
  std::map<std::string, std::shared_ptr<Flight>> flights;  // calls running, by host; guarded by mu

  // REQUIRES: mu held.
  bool hasPlaceFor(const std::optional<std::string>& client) const {
    if (free <= 0) return false;
    if (!client) return true;
    auto it = heldBy.find(*client);
    return it == heldBy.end() || it->second < limits.perClient;
  }
};

// One call running: its entry among the flights and the places it holds
// (none when it runs on its caller's thread). Dropping it, once the call has
// returned or with the function of a thread that never started, answers the
// flight, gives both back and wakes the waiters.
struct Running {
  // REQUIRES: t->mu held, and a place for `client` when `placed`.
  Running(std::shared_ptr<Table> t, std::string h, std::optional<std::string> c, bool p)
      : table(std::move(t)), host(std::move(h)), client(std::move(c)), placed(p), flight(std::make_shared<Flight>()) {
    table->flights.emplace(host, flight);
    if (placed) {
      --table->free;
      if (client) ++table->heldBy[*client];
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    {
      std::lock_guard<std::mutex> lock(table->mu);
      flight->answer = answer ? std::move(*answer) : fail(Error(kLookup, fmt::format("lookup {}: did not run", host)));
      if (auto it = table->flights.find(host); it != table->flights.end() && it->second == flight) {
        table->flights.erase(it);
      }
      if (placed) {
        ++table->free;
        if (client) {
          auto held = table->heldBy.find(*client);
          if (--held->second == 0) table->heldBy.erase(held);
        }
      }
    }
    table->cv.notify_all();
  }

  const std::shared_ptr<Table> table;
  const std::string host;
  const std::optional<std::string> client;  // whom the places count for
  const bool placed;
  const std::shared_ptr<Flight> flight;
  std::optional<Answer> answer;  // set by the one thread that makes the call
};

Error lookupEnded(const ContextPtr& ctx, const std::string& host) {
  Error cause = ctx->err().value_or(Error(kCanceled, "context canceled"));
  return Error(kLookup, fmt::format("lookup {}: {}", host, cause.text()), cause);
}

class ThreadedResolver final : public Resolver {
 public:
  explicit ThreadedResolver(std::shared_ptr<Table> table) : table_(std::move(table)) {}

  Answer lookupIp(const ContextPtr& ctx, std::string_view hostIn) override {
    std::string host(hostIn);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (auto ip = parseIp(host)) return std::vector<IpAddr>{*ip};
    if (host.empty()) return fail(Error(kLookup, "lookup : no such host"));
    std::optional<std::string> client;
    if (const std::string* c = lookupClient(ctx)) client = *c;
    const bool onThisThread = !ctx->deadline() && ctx == Context::background();

    Table& t = *table_;
    auto ended = std::make_shared<bool>(false);  // guarded by t.mu
    // Registered before t.mu is taken: a context that has already ended runs
    // the callback here and now.
    Context::Callback cb = ctx->onDone([table = table_, ended] {
      {
        std::lock_guard<std::mutex> lock(table->mu);
        *ended = true;
      }
      table->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(t.mu);
    std::shared_ptr<Flight> flight;
    while (!flight) {
      if (auto it = t.flights.find(host); it != t.flights.end()) {
        flight = it->second;  // the host is being looked up: share that call
      } else if (onThisThread) {
        Running run(table_, host, std::nullopt, false);
        lock.unlock();
        run.answer = t.lookup(host);
        return *run.answer;
      } else if (*ended) {
        break;
      } else if (t.hasPlaceFor(client)) {
        auto run = std::make_shared<Running>(table_, host, client, true);
        flight = run->flight;
        lock.unlock();
        try {
          // The thread holds the places until the call returns; when the
          // thread cannot start, they go back with the function.
          spawn("resolver", [run = std::move(run)] { run->answer = run->table->lookup(run->host); });
        } catch (...) {
          return fail(Error(kLookup, fmt::format("lookup {}: cannot start a thread: {}", host, currentExceptionText())));
        }
        lock.lock();
      } else {
        t.cv.wait(lock);
      }
    }
    if (flight) {
      t.cv.wait(lock, [&] { return flight->answer.has_value() || *ended; });
      if (flight->answer) return *flight->answer;
    }
    lock.unlock();  // asking ctx why it ended may run the callback above
    return fail(lookupEnded(ctx, host));
  }

 private:
  const std::shared_ptr<Table> table_;
};

}  // namespace

ResolverPtr threadedResolver(BlockingLookup lookup, LookupLimits limits) {
  return std::make_shared<ThreadedResolver>(std::make_shared<Table>(std::move(lookup), limits));
}

}  // namespace tq::http
