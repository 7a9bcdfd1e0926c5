// The search server's process-wide state: built once at start-up, shared by
// every handler, never replaced. Each member guards itself (or is read-only
// after start-up); see the member's own type for its locking.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "search/core/auth.h"
#include "search/core/provider.h"

namespace tq::search {

struct server {
  // Indexer manager base address (trailing "/" removed) and key; an empty key
  // turns torrent search off.
  std::string prowlarrURL;
  std::string apiKey;
  // Result cache lifetime.
  std::chrono::nanoseconds ttl{std::chrono::minutes(45)};
  // The provider registry: media managers, addons, game providers, media
  // servers and the linear engine, in registration order.
  Registry providers;
  // Sign-in configuration and owner policy; read-only after start-up.
  authConfig auth;
};

}  // namespace tq::search
