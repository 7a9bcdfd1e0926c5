/*
 * Serves the owner's routes for searching, listing, describing and requesting media through the
 * registered providers. A handler checks its input, selects providers by capability and by name or
 * domain, and runs the calls as branches with a deadline. Search, library and status ask all
 * matching providers and combine the answers, so one failing provider is reported beside the
 * others' results. Details and request pick the first match, and its failure becomes a 502. The
 * handlers are const and share one API object, with its registry pointer and task pool.
 */
#include "search/arr/arr_routes.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/core/task.h"
#include "platform/core/task_pool.h"
#include "platform/text/strings.h"
#include "search/access/owner.h"
#include "search/base/json_reply.h"
#include "search/base/schema.h"
#include "search/managers/arr_ref.h"
#include "search/provider/arr_detailer.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const arrFanoutResult& r) {
  w.beginObject();
  w.field("items", r.items);
  w.fieldOpt("failed", r.failed);
  w.endObject();
}

Status readJson(const json::Node& v, arrRequestBody& b) {
  return json::ObjectReader(v)
      .field("providerId", b.providerId)
      .field("canonicalId", b.canonicalId)
      .field("season", b.season)
      .field("episode", b.episode)
      .field("monitor", b.monitor)
      .done();
}

namespace {

// The reply of the status route: `failed` is null when nobody failed.
struct statusReply {
  std::string canonicalId;
  LibraryState state;
  std::optional<std::vector<std::string>> failed;
};
void writeJson(json::JsonWriter& w, const statusReply& r) {
  w.beginObject();
  w.field("canonicalId", r.canonicalId);
  w.field("state", r.state);
  w.field("failed", r.failed);
  w.endObject();
}

struct detailsReply {
  MediaItem item;
  std::vector<MediaItem> children;
};
void writeJson(json::JsonWriter& w, const detailsReply& r) {
  w.beginObject();
  w.field("item", r.item);
  w.field("children", r.children);
  w.endObject();
}

struct requestReply {
  bool accepted = false;
  std::string detail;
  std::string providerId;
};
void writeJson(json::JsonWriter& w, const requestReply& r) {
  w.beginObject();
  w.field("accepted", r.accepted);
  w.field("detail", r.detail);
  w.field("providerId", r.providerId);
  w.endObject();
}

struct requestFailure {
  std::string providerId;
  std::string error;
};
void writeJson(json::JsonWriter& w, const requestFailure& r) {
  w.beginObject();
  w.field("accepted", false);
  w.field("providerId", r.providerId);
  w.field("error", r.error);
  w.endObject();
}

// Without a registry the list is empty, so search and library answer with no items and the
// single-provider routes find nobody.
std::vector<ProviderPtr> providersOf(const Registry* reg) { return reg ? reg->All() : std::vector<ProviderPtr>{}; }

// The provider filter: a named provider, exactly as written, or everyone.
bool named(const ProviderPtr& p, std::string_view provider) { return provider.empty() || p->ID() == provider; }

// The domain match: one of the provider's domains is the id's domain.
bool coversDomain(const ProviderPtr& p, std::string_view domain) {
  const std::vector<std::string> domains = p->Domains();
  return std::any_of(domains.begin(), domains.end(),
                     [&](const std::string& d) { return canonicalDomain(d) == domain; });
}

// The branches on the routes' pool when there is one (a refused task is that
// provider's failure), else one thread each.
template <class T>
std::vector<Result<T>> runBranches(const ContextPtr& ctx, TaskPool* pool,
                                   const std::vector<std::function<Result<T>(const ContextPtr&)>>& branches,
                                   std::chrono::nanoseconds deadline) {
  if (pool != nullptr) return fanOut<T>(ctx, *pool, branches, deadline);
  return fanOut<T>(ctx, branches, deadline);
}

// One provider's answer, with the order in which its task finished.
template <class T>
struct answer {
  std::string id;
  Result<T> result;
  // Meaningful only beside a successful result. Failures carry 0, the same number as the first
  // success, so it must not be read for them.
  uint64_t finished = 0;
};

// Asks every provider of the capability that passes the filter, one task each
// with its own deadline; a failing, crashing or late one answers an error.
// The answers come in registration order.
template <class Cap, class T>
std::vector<answer<T>> askAll(const ContextPtr& ctx, TaskPool* pool, const std::vector<ProviderPtr>& providers,
                              const std::function<bool(const ProviderPtr&)>& passes, std::chrono::nanoseconds deadline,
                              std::function<Result<T>(Cap&, const ContextPtr&)> ask) {
  using timed = std::pair<T, uint64_t>;
  // Shared ownership, because a branch that overruns its deadline may still count itself after
  // this function has returned.
  auto finished = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::string> ids;
  std::vector<std::function<Result<timed>(const ContextPtr&)>> branches;
  for (const ProviderPtr& p : providers) {
    // A provider without the capability is skipped silently and does not count as failed.
    if (dynamic_cast<Cap*>(p.get()) == nullptr || !passes(p)) continue;
    // Pushed in step with the branches, so that ids[i] names the provider behind results[i]. A
    // skip between the two pushes would put answers under the wrong names.
    ids.push_back(p->ID());
    // The branch holds the provider: it may outlive the request when the
    // provider ignores its deadline.
    branches.push_back([p, ask, finished](const ContextPtr& branchCtx) -> Result<timed> {
      Result<T> r = ask(dynamic_cast<Cap&>(*p), branchCtx);
      if (!r) return fail(r.error());
      // The number is drawn after the call has returned, so it reflects finishing and not
      // starting. If the second provider returns first, it gets 0 and the first gets 1.
      return timed(std::move(*r), finished->fetch_add(1));
    });
  }
  std::vector<Result<timed>> results = runBranches<timed>(ctx, pool, branches, deadline);
  std::vector<answer<T>> out;
  out.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i]) {
      out.push_back(answer<T>{std::move(ids[i]), std::move(results[i]->first), results[i]->second});
    } else {
      out.push_back(answer<T>{std::move(ids[i]), fail(results[i].error()), 0});
    }
  }
  return out;
}

// Each answer's items as one block in the provider's own order, the blocks
// in the order the tasks finished; the failed providers' ids, sorted.
arrFanoutResult mergeItems(std::vector<answer<std::vector<MediaItem>>> answers) {
  arrFanoutResult out;
  // Points into `answers`, which must not grow or shrink while the blocks are in use.
  std::vector<answer<std::vector<MediaItem>>*> blocks;
  for (auto& a : answers) {
    if (a.result) {
      blocks.push_back(&a);
    } else {
      out.failed.push_back(a.id);
    }
  }
  // Successful answers hold distinct numbers from one counter, so there are no ties for the
  // unstable sort to shuffle.
  std::sort(blocks.begin(), blocks.end(), [](const auto* x, const auto* y) { return x->finished < y->finished; });
  for (auto* block : blocks) {
    for (MediaItem& item : *block->result) out.items.push_back(std::move(item));
  }
  std::sort(out.failed.begin(), out.failed.end());
  return out;
}

// Ranks how far along an item is, so that several providers' states can be reduced to one. A state
// not listed here ranks 0 and therefore cannot displace another.
int stateRank(std::string_view state) {
  if (state == StateAvailable) return 5;
  if (state == StateImporting) return 4;
  if (state == StateDownloading) return 3;
  if (state == StateRequested) return 2;
  if (state == StateMissing) return 1;
  return 0;
}

// The first provider of the capability that passes the filter and, when none
// is named, covers the domain.
template <class Cap>
ProviderPtr pickFirst(const std::vector<ProviderPtr>& providers, std::string_view provider, std::string_view domain) {
  for (const ProviderPtr& p : providers) {
    if (dynamic_cast<Cap*>(p.get()) == nullptr || !named(p, provider)) continue;
    // Naming a provider waives the domain check but not the capability check above.
    if (provider.empty() && !coversDomain(p, domain)) continue;
    return p;
  }
  return nullptr;
}

// One call of one provider, with the same deadline and crash handling as a
// fan-out branch.
template <class T>
Result<T> askOne(const ContextPtr& ctx, TaskPool* pool, std::chrono::nanoseconds deadline,
                 std::function<Result<T>(const ContextPtr&)> call) {
  std::vector<Result<T>> results = runBranches<T>(ctx, pool, {std::move(call)}, deadline);
  // One branch goes in, so the single result is at the front.
  return std::move(results.front());
}

}  // namespace

// Null stands both for an id that does not parse and for no match. A malformed id therefore ends
// as a 404 in handleDetails, where handleStatus answers 400. The id must parse even when a
// provider is named, since the parsing comes first.
ProviderPtr arrAPI::pickDetailer(std::string_view provider, std::string_view id) const {
  auto ref = parseArrRef(id);
  if (!ref) return nullptr;
  return pickFirst<arrDetailer>(providersOf(reg), provider, canonicalDomain(ref->Type));
}

void arrAPI::handleSearch(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string q(text::trimSpace(url::firstValue(query, "q")));
  if (q.empty()) return writeJSONError(w, 400, "missing q");
  const std::string domain = url::firstValue(query, "domain");
  const std::string provider = url::firstValue(query, "provider");
  auto outcomes = askAll<Searcher, std::vector<MediaItem>>(
      r.ctx, tasks.get(), providersOf(reg), [&](const ProviderPtr& p) { return named(p, provider); }, deadline,
      [q, domain](Searcher& s, const ContextPtr& ctx) { return s.Search(ctx, q, domain); });
  writeJSON(w, 200, mergeItems(std::move(outcomes)));
}

void arrAPI::handleLibrary(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string domain = url::firstValue(query, "domain");
  const std::string provider = url::firstValue(query, "provider");
  auto outcomes = askAll<LibraryProvider, std::vector<MediaItem>>(
      r.ctx, tasks.get(), providersOf(reg), [&](const ProviderPtr& p) { return named(p, provider); }, deadline,
      [domain](LibraryProvider& l, const ContextPtr& ctx) { return l.Library(ctx, domain); });
  // The providers' lists are read by now; what remains is the encoding.
  arrFanoutResult merged = mergeItems(std::move(outcomes));
  // Measured before the lambda below runs, because that lambda moves the list away and leaves
  // nothing to measure. For the same reason it can deliver the items only once.
  const size_t estimate = mediaItemsBytes(merged.items);
  writeBuiltJSON(builds, w, r, estimate, 200, [&] { return std::move(merged); });
}

void arrAPI::handleStatus(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string id(text::trimSpace(url::firstValue(query, "id")));
  if (id.empty()) return writeJSONError(w, 400, "missing id");
  auto ref = parseArrRef(id);
  if (!ref) return writeJSONError(w, 400, ref.error().text());
  const std::string domain = canonicalDomain(ref->Type);
  const std::string provider = url::firstValue(query, "provider");
  auto outcomes = askAll<LibraryProvider, LibraryState>(
      r.ctx, tasks.get(), providersOf(reg),
      [&](const ProviderPtr& p) { return provider.empty() ? coversDomain(p, domain) : p->ID() == provider; },
      deadline, [id](LibraryProvider& l, const ContextPtr& ctx) { return l.LibraryStatus(ctx, id); });

  // Starts at the lowest rank and is replaced only by a strictly higher one. With one provider
  // saying missing (1) and another downloading (3), the answer is downloading. If all fail or
  // nobody matches, it stays unknown and the status is still 200.
  statusReply out{id, std::string(StateUnknown), std::nullopt};
  std::vector<std::string> failed;
  for (const auto& a : outcomes) {
    if (!a.result) {
      failed.push_back(a.id);
    } else if (stateRank(*a.result) > stateRank(out.state)) {
      out.state = *a.result;
    }
  }
  // Left unset when nobody failed, which keeps "no failures" apart from a list in the reply.
  if (!failed.empty()) {
    std::sort(failed.begin(), failed.end());
    out.failed = std::move(failed);
  }
  writeJSON(w, 200, out);
}

void arrAPI::handleDetails(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string id(text::trimSpace(url::firstValue(query, "id")));
  if (id.empty()) return writeJSONError(w, 400, "missing id");
  ProviderPtr p = pickDetailer(url::firstValue(query, "provider"), id);
  if (!p) return writeJSONError(w, 404, "no configured provider can describe " + id);
  // The copied pointer keeps the provider alive, and the cast by reference cannot fail because
  // pickDetailer checked the same type.
  auto details = askOne<arrDetails>(r.ctx, tasks.get(), deadline, [p, id](const ContextPtr& ctx) {
    return dynamic_cast<arrDetailer&>(*p).Details(ctx, id);
  });
  if (!details) return writeJSONError(w, 502, details.error().text());
  writeJSON(w, 200, detailsReply{std::move(details->item), std::move(details->children)});
}

void arrAPI::handleRequest(http::ResponseWriter& w, http::Request& r) const {
  // The method is checked before the body is read. This is the one handler here that restricts it.
  if (r.method != "POST") return writeJSONError(w, 405, "POST only");
  arrRequestBody body;
  if (Status st = decodeBody(r, body); !st) return writeJSONError(w, 400, "body is not JSON");
  const std::string id(text::trimSpace(body.canonicalId));
  auto ref = parseArrRef(id);
  if (!ref) return writeJSONError(w, 400, ref.error().text());
  const std::string domain = canonicalDomain(ref->Type);
  ProviderPtr p = pickFirst<Requester>(providersOf(reg), body.providerId, domain);
  if (!p) return writeJSONError(w, 404, "no configured provider can obtain " + id);

  RequestOptions options;
  // Monitoring is on unless the body turns it off, so an absent field and an explicit false
  // differ.
  options.Monitor = body.monitor.value_or(true);
  // The id and the body are not mixed. An id with season 2 and no episode gives season 2, episode
  // 0, even if the body says season 5, episode 3. The body counts only when the id has neither.
  if (ref->Season != 0 || ref->Episode != 0) {
    options.Season = ref->Season;
    options.Episode = ref->Episode;
  } else {
    options.Season = body.season;
    options.Episode = body.episode;
  }
  // Built from the request alone, without a lookup, so the provider gets the id, domain, type and
  // its own id, and the other fields keep their defaults.
  MediaItem item;
  item.CanonicalID = id;
  item.Domain = domain;
  item.Type = ref->Type;
  item.ProviderID = p->ID();

  auto result = askOne<RequestResult>(r.ctx, tasks.get(), deadline, [p, item, options](const ContextPtr& ctx) {
    return dynamic_cast<Requester&>(*p).Request(ctx, item, options);
  });
  // The provider's id goes into the failure too, so a caller who named nobody learns which one was
  // tried.
  if (!result) return writeJSON(w, 502, requestFailure{item.ProviderID, result.error().text()});
  // A provider that answers but declines is not an error here: it gives a 200 with `accepted`
  // false and its detail.
  writeJSON(w, 200, requestReply{result->Accepted, result->Detail, item.ProviderID});
}

// The registry is kept by address, and `builds` as the pointer given, so both must outlive the
// router's handlers.
void registerArrRoutes(http::Router& router, const authConfig& auth, const Registry& reg,
                       http::AnswerBuilds* builds) {
  // One object for all the routes below, so they also share one pool and its queue. The handlers
  // hold it through shared ownership, which keeps it alive after this function returns.
  auto api = std::make_shared<const arrAPI>(
      arrAPI{.reg = &reg,
             .tasks = std::make_shared<TaskPool>("arr routes", kArrRouteThreads, kArrRouteQueue),
             .builds = builds});
  // Registers through one place so that no path below can be added without the owner check.
  auto route = [&](const char* path, void (arrAPI::*handler)(http::ResponseWriter&, http::Request&) const) {
    router.handle(path, requireOwner(auth, [api, handler](http::ResponseWriter& w, http::Request& r) {
                    ((*api).*handler)(w, r);
                  }));
  };
  route("/api/arr/search", &arrAPI::handleSearch);
  route("/api/arr/details", &arrAPI::handleDetails);
  route("/api/arr/library", &arrAPI::handleLibrary);
  route("/api/arr/status", &arrAPI::handleStatus);
  route("/api/arr/request", &arrAPI::handleRequest);
}

}  // namespace tq::search
