/*
 * Turns game requests into calls on the registered providers and their results into one JSON
 * answer. The handlers that need a search text or an id reply 400 before a provider is asked, then
 * take their candidates from gameProviders. Search, library and status hand these to askProviders
 * and merge the outcomes, so one failing provider does not spoil the answer. Details and request
 * look for the interface they need by dynamic_cast and walk the list in order. Each answer struct
 * has a writeJson overload that fixes its fields and their order.
 */
#include "search/arr/game_routes.h"

#include <algorithm>
#include <functional>

#include "platform/core/task.h"
#include "platform/json/decode.h"
#include "platform/text/strings.h"
#include "search/access/owner.h"
#include "search/arr/provider_fanout.h"
#include "search/base/json_reply.h"
#include "search/provider/game_detailer.h"

namespace tq::search {

void writeJson(json::JsonWriter& w, const gameFanoutResult& r) {
  w.beginObject();
  w.field("items", r.items);
  // An empty list is left out here, so a search with no hits and no failures is written as
  // {"items":[]}.
  w.fieldOpt("failed", r.failed);
  w.endObject();
}

Status readJson(const json::Node& v, gameRequestBody& b) {
  // Members it does not know, such as "extra", are passed over, but a wrong type fails the read:
  // {"canonicalId":7} ends as a 400 in handleRequest.
  return json::ObjectReader(v).field("providerId", b.providerId).field("canonicalId", b.canonicalId).done();
}

namespace {

struct statusAnswer {
  std::string canonicalId;
  LibraryState state;
  std::optional<std::vector<std::string>> failed;  // null when no provider failed
};
void writeJson(json::JsonWriter& w, const statusAnswer& a) {
  w.beginObject();
  w.field("canonicalId", a.canonicalId);
  w.field("state", a.state);
  // An empty optional is written as null, so "failed" is present in each status answer, unlike in
  // the search and library answers. Merging the two writers would change what clients receive.
  w.field("failed", a.failed);
  w.endObject();
}

struct detailsAnswer {
  MediaItem item;
  std::vector<MediaItem> children;
  std::string providerId;
  std::optional<std::string> playUrl;
};
void writeJson(json::JsonWriter& w, const detailsAnswer& a) {
  w.beginObject();
  w.field("item", a.item);
  w.field("children", a.children);
  w.field("providerId", a.providerId);
  if (a.playUrl) w.field("playUrl", *a.playUrl);
  w.endObject();
}

struct requestAnswer {
  RequestResult result;
  std::string providerId;
};
void writeJson(json::JsonWriter& w, const requestAnswer& a) {
  w.beginObject();
  w.field("accepted", a.result.Accepted);
  w.field("detail", a.result.Detail);
  w.field("providerId", a.providerId);
  w.endObject();
}

struct requestFailure {
  std::string providerId;
  std::string error;
};
void writeJson(json::JsonWriter& w, const requestFailure& a) {
  w.beginObject();
  // A failed call carries the same "accepted" field as a refusal. The two differ in status, 502
  // against 200, and in having "error" instead of "detail".
  w.field("accepted", false);
  w.field("providerId", a.providerId);
  w.field("error", a.error);
  w.endObject();
}

// The game providers in registration order, kept to the one named by
// `provider` (exactly, letter case counts) when it is not empty.
std::vector<ProviderPtr> gameProviders(const Registry* reg, std::string_view provider) {
  if (reg == nullptr) return {};
  std::vector<ProviderPtr> out = reg->For("game", "");
  if (!provider.empty()) {
    // The domain filter has run by now, so naming a provider of another domain leaves an empty
    // list, just as an unknown name does.
    std::erase_if(out, [provider](const ProviderPtr& p) { return p->ID() != provider; });
  }
  return out;
}

gameFanoutResult itemsAnswer(providerOutcomes<std::vector<MediaItem>>&& f) {
  mergedItems merged = mergeItemOutcomes(std::move(f));
  return gameFanoutResult{std::move(merged.items), std::move(merged.failed)};
}

}  // namespace

void gameAPI::handleSearch(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string q(text::trimSpace(url::firstValue(query, "q")));
  // The text is trimmed first, so a q of blanks counts as missing.
  if (q.empty()) return writeJSONError(w, 400, "missing q");
  auto f = askProviders<Searcher, std::vector<MediaItem>>(
      r.ctx, gameProviders(reg, url::firstValue(query, "provider")), timeout,
      [q](Searcher& s, const ContextPtr& ctx) { return s.Search(ctx, q, "game"); });
  writeJSON(w, 200, itemsAnswer(std::move(f)));
}

void gameAPI::handleLibrary(http::ResponseWriter& w, http::Request& r) const {
  auto f = askProviders<LibraryProvider, std::vector<MediaItem>>(
      r.ctx, gameProviders(reg, r.queryValue("provider")), timeout,
      [](LibraryProvider& l, const ContextPtr& ctx) { return l.Library(ctx, "game"); });
  // The providers' lists are read by now; what remains is the encoding.
  gameFanoutResult merged = itemsAnswer(std::move(f));
  // The size has to be taken before the lambda below moves the items out of merged.
  const size_t estimate = mediaItemsBytes(merged.items);
  writeBuiltJSON(builds, w, r, estimate, 200, [&] { return std::move(merged); });
}

void gameAPI::handleStatus(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string id(text::trimSpace(url::firstValue(query, "id")));
  if (id.empty()) return writeJSONError(w, 400, "missing id");
  // The id is not parsed here: every provider decides whether it is its own.
  auto f = askProviders<LibraryProvider, LibraryState>(
      r.ctx, gameProviders(reg, url::firstValue(query, "provider")), timeout,
      [id](LibraryProvider& l, const ContextPtr& ctx) { return l.LibraryStatus(ctx, id); });
  // The answer starts at unknown, and that is what remains when no provider recognises the id or
  // when they fail.
  statusAnswer out{id, std::string(StateUnknown), std::nullopt};
  std::vector<std::string> failed;
  for (size_t i = 0; i < f.outcomes.size(); ++i) {
    if (!f.outcomes[i]) {
      // outcomes and ids run in parallel: index i names the provider that gave outcome i.
      failed.push_back(f.ids[i]);
      continue;
    }
    // A state replaces the current one on a strictly higher rank, so the order of the providers
    // does not affect which rank wins. With unknown from one and downloading from another, the
    // answer is downloading.
    if (libraryStateRank(*f.outcomes[i]) > libraryStateRank(out.state)) out.state = *f.outcomes[i];
  }
  if (!failed.empty()) {
    std::sort(failed.begin(), failed.end());
    out.failed = std::move(failed);
  }
  writeJSON(w, 200, out);
}

void gameAPI::handleDetails(http::ResponseWriter& w, http::Request& r) const {
  const url::Values query = r.query();
  const std::string id(text::trimSpace(url::firstValue(query, "id")));
  if (id.empty()) return writeJSONError(w, 400, "missing id");
  // One deadline covers the whole walk: time spent on a slow provider is taken from those after
  // it.
  const ContextPtr ctx = Context::withTimeout(r.ctx, timeout);
  std::optional<Error> lastErr;
  for (const ProviderPtr& p : gameProviders(reg, url::firstValue(query, "provider"))) {
    auto* detailer = dynamic_cast<gameDetailer*>(p.get());
    if (detailer == nullptr) continue;
    // A placeholder failure, since the result has to exist before the try block assigns it.
    Result<gameDetails> got = fail(Error(""));
    try {
      got = detailer->Details(ctx, id);
    } catch (...) {
      // A throw becomes an ordinary error, so the loop can go on to the next provider.
      got = fail(Error("panic: " + currentExceptionText()));
    }
    if (!got) {
      // An id of another provider's scheme was not this provider's to answer.
      if (!got.error().is(kForeignGameID)) lastErr = got.error();
      continue;
    }
    detailsAnswer out{std::move(got->item), std::move(got->children), p->ID(), std::nullopt};
    if (auto* player = dynamic_cast<gamePlayer*>(p.get())) out.playUrl = player->PlayURL(ctx, id);
    return writeJSON(w, 200, out);
  }
  if (lastErr) return writeJSONError(w, 502, lastErr->text());
  writeJSONError(w, 404, "no configured game provider can describe " + id);
}

void gameAPI::handleRequest(http::ResponseWriter& w, http::Request& r) const {
  if (r.method != "POST") return writeJSONError(w, 405, "POST only");
  gameRequestBody body;
  if (!decodeBody(r, body)) return writeJSONError(w, 400, "body is not JSON");
  const std::string id(text::trimSpace(body.canonicalId));
  if (id.empty()) return writeJSONError(w, 400, "missing canonicalId");
  ProviderPtr chosen;
  Requester* requester = nullptr;
  for (const ProviderPtr& p : gameProviders(reg, body.providerId)) {
    // The assignment inside the condition leaves requester null when the loop ends without a
    // match; chosen is then null too, and the check below returns before requester is used.
    if ((requester = dynamic_cast<Requester*>(p.get())) != nullptr) {
      // The list is a temporary that dies with the loop. This copy of the shared pointer keeps the
      // provider alive while the raw requester pointer into it is used.
      chosen = p;
      break;
    }
  }
  if (!chosen) return writeJSONError(w, 404, "no configured provider can obtain " + id);
  const std::string providerId = chosen->ID();
  MediaItem item;
  item.CanonicalID = id;
  item.Domain = "game";
  item.ProviderID = providerId;
  const ContextPtr ctx = Context::withTimeout(r.ctx, timeout);
  auto result = requester->Request(ctx, item, RequestOptions{});
  // Only a failed call is a 502. A provider that answers but declines goes out below as 200 with
  // "accepted" false.
  if (!result) return writeJSON(w, 502, requestFailure{providerId, result.error().text()});
  writeJSON(w, 200, requestAnswer{std::move(*result), providerId});
}

void registerGameRoutes(http::Router& router, const authConfig& auth, const Registry& registry,
                        http::AnswerBuilds* builds) {
  // The timeout is not named here, so it keeps its default of kGameCallTimeout.
  auto api = std::make_shared<const gameAPI>(gameAPI{.reg = &registry, .builds = builds});
  auto route = [&](const char* path, void (gameAPI::*handler)(http::ResponseWriter&, http::Request&) const) {
    // Each route's lambda holds a share of the one gameAPI, which therefore lives as long as the
    // handlers do. The registry inside it is a plain pointer and gets no such protection.
    router.handle(path, requireOwner(auth, [api, handler](http::ResponseWriter& w, http::Request& r) {
                    ((*api).*handler)(w, r);
                  }));
  };
  route("/api/game/search", &gameAPI::handleSearch);
  route("/api/game/details", &gameAPI::handleDetails);
  route("/api/game/library", &gameAPI::handleLibrary);
  route("/api/game/status", &gameAPI::handleStatus);
  route("/api/game/request", &gameAPI::handleRequest);
}

}  // namespace tq::search
