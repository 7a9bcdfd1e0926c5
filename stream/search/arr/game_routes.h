// The owner's game routes: search, list, check, describe and request games
// across every registered provider of the "game" domain (Romarr, RomM and any
// addon that declares games). Search, library and status ask every provider
// at once, one task each with its own deadline, and list a provider that
// fails or crashes in `failed`; details tries every game detailer in turn and
// adds which provider answered and, where there is one, the play address;
// request asks the first provider that takes requests.
//
// gameAPI keeps nothing between requests and reads the registry on each one;
// its handlers are safe to run concurrently. The registry must outlive it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/router.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "search/provider/provider.h"

namespace tq::search {

struct authConfig;

// The answer of the search and library routes.
struct gameFanoutResult {
  std::vector<MediaItem> items;     // written [] when empty
  std::vector<std::string> failed;  // sorted provider ids; left out when empty
};
void writeJson(json::JsonWriter& w, const gameFanoutResult& r);

// The body of a request.
struct gameRequestBody {
  std::string providerId;  // optional
  std::string canonicalId;
};
Status readJson(const json::Node& v, gameRequestBody& b);

inline constexpr std::chrono::seconds kGameCallTimeout{60};

struct gameAPI {
  const Registry* reg = nullptr;  // null: no provider
  // The deadline of each provider call (fan-out) or of the whole route (details).
  std::chrono::nanoseconds timeout = kGameCallTimeout;
  // The bound a large library list is encoded under (null: none).
  http::AnswerBuilds* builds = nullptr;

  // /api/game/search?q=&provider=
  void handleSearch(http::ResponseWriter& w, http::Request& r) const;
  // /api/game/library?provider=
  void handleLibrary(http::ResponseWriter& w, http::Request& r) const;
  // /api/game/status?id=&provider=
  void handleStatus(http::ResponseWriter& w, http::Request& r) const;
  // /api/game/details?id=&provider=
  void handleDetails(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/game/request with a gameRequestBody.
  void handleRequest(http::ResponseWriter& w, http::Request& r) const;
};

// Registers the five routes, each behind requireOwner, in the order search,
// details, library, status, request. `auth` and `registry` must outlive the router.
void registerGameRoutes(http::Router& router, const authConfig& auth, const Registry& registry,
                        http::AnswerBuilds* builds = nullptr);

}  // namespace tq::search
