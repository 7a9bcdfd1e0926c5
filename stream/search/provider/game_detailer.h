// The optional operations of game providers that the game routes ask for
// beside the provider interfaces: describing one title (gameDetailer, the
// request routes' arrDetailer) and the address of a browser play page
// (gamePlayer). Implementations are called from many request handlers at
// once and must be safe for that.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "search/provider/arr_detailer.h"
#include "search/provider/provider.h"

namespace tq::search {

// The kind of the error a detailer returns for an id of a scheme it does not
// issue: the id is someone else's, which is not a failure of this provider.
extern const tq::ErrorKind kForeignGameID;

// The game routes ask the same describing operation as the request routes,
// so one implementation serves both. A game provider's Details fails with an
// error of kind kForeignGameID for an id of another scheme.
using gameDetailer = arrDetailer;
using gameDetails = arrDetails;

class gamePlayer {
 public:
  virtual ~gamePlayer() = default;
  // The address of the in-browser play page of the title, when there is one.
  // Makes no request.
  virtual std::optional<std::string> PlayURL(const ContextPtr& ctx, std::string_view canonicalId) = 0;
};

}  // namespace tq::search
