/*
 * Gives the header's extern error kind its single shared definition.
 */
#include "search/provider/game_detailer.h"

namespace tq::search {

const tq::ErrorKind kForeignGameID{"game id of another scheme"};

}  // namespace tq::search
