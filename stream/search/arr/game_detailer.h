// The optional operations of game providers that the game routes ask for
// beside the provider interfaces: describing one title (gameDetailer) and the
// address of a browser play page (gamePlayer). Implementations are called
// from many request handlers at once and must be safe for that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "search/core/provider.h"

namespace tq::search {

// The kind of the error a detailer returns for an id of a scheme it does not
// issue: the id is someone else's, which is not a failure of this provider.
extern const tq::ErrorKind kForeignGameID;

// One title and its children (release candidates, for example).
struct gameDetails {
  MediaItem item;
  std::vector<MediaItem> children;
};

class gameDetailer {
 public:
  virtual ~gameDetailer() = default;
  // The title behind a canonical id. An id of another scheme fails with an
  // error of kind kForeignGameID.
  virtual tq::Result<gameDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) = 0;
};

class gamePlayer {
 public:
  virtual ~gamePlayer() = default;
  // The address of the in-browser play page of the title, when there is one.
  // Makes no request.
  virtual std::optional<std::string> PlayURL(const ContextPtr& ctx, std::string_view canonicalId) = 0;
};

}  // namespace tq::search
