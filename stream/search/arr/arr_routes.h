// The owner's request routes: /api/arr/search, /api/arr/details,
// /api/arr/library, /api/arr/status and /api/arr/request. They keep no
// provider list of their own: each request copies the registry once and asks
// every provider that offers the needed capability (search, library, status:
// all at once, each with its own 45-second deadline, a failing or crashing
// one listed in `failed`), or the first that does (details, request), or the
// one named by `provider` / `providerId`.
//
// Handlers run on the server's concurrent request threads; each request's
// tasks, lists and deadlines are its own, and providers guard themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/task_pool.h"
#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "search/provider/provider.h"

namespace tq::search {

struct authConfig;

// How long each provider gets within one request.
inline constexpr std::chrono::seconds kArrRouteDeadline{45};
// The routes' provider calls, across all requests: at most this many run on
// threads of their own and this many more wait (a waiting call that no
// thread has taken when its answer is wanted runs on the request's thread).
inline constexpr size_t kArrRouteThreads = 32;
inline constexpr size_t kArrRouteQueue = 256;

// The reply of the search and library routes: items always written (possibly
// []), failed only when some provider failed.
struct arrFanoutResult {
  std::vector<MediaItem> items;
  std::vector<std::string> failed;
};
void writeJson(json::JsonWriter& w, const arrFanoutResult& r);

// The body of POST /api/arr/request. An absent `monitor` means monitoring on.
struct arrRequestBody {
  std::string providerId;
  std::string canonicalId;
  int season = 0;
  int episode = 0;
  std::optional<bool> monitor;
};
Status readJson(const json::Node& v, arrRequestBody& b);

// The handlers' shared value: the process's registry (null: no provider).
struct arrAPI {
  const Registry* reg = nullptr;

  // The one provider the details route asks for `id` (with `provider` the
  // requested provider id, or empty), or null.
  ProviderPtr pickDetailer(std::string_view provider, std::string_view id) const;

  void handleSearch(http::ResponseWriter& w, http::Request& r) const;
  void handleDetails(http::ResponseWriter& w, http::Request& r) const;
  void handleLibrary(http::ResponseWriter& w, http::Request& r) const;
  void handleStatus(http::ResponseWriter& w, http::Request& r) const;
  void handleRequest(http::ResponseWriter& w, http::Request& r) const;

  // The per-provider deadline; tests shorten it.
  std::chrono::nanoseconds deadline = kArrRouteDeadline;
  // Runs the provider calls of every request; a call it refuses is that
  // provider's failure. Null: one thread per call.
  std::shared_ptr<TaskPool> tasks;
  // The bound a large library list is encoded under (null: none).
  http::AnswerBuilds* builds = nullptr;
};

// Registers the five routes, each behind requireOwner, in route-table order.
// `reg` and `auth` must outlive the router.
void registerArrRoutes(http::Router& router, const authConfig& auth, const Registry& reg,
                       http::AnswerBuilds* builds = nullptr);

}  // namespace tq::search
