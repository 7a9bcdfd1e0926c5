// The canonical ids of the Romarr provider and the mapping of Romarr's queue
// states onto library states and activity stages. Pure functions; safe from
// any thread.
//
// Ids: "romarr:release:" and a release candidate's id, or "romarr:game:",
// the platform, "~" and the game name in URL-safe Base64 without padding
// (a name may hold any character, the alphabet keeps the id one token).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "search/provider/provider.h"

namespace tq::search {

inline constexpr std::string_view kRomarrReleasePrefix = "romarr:release:";
inline constexpr std::string_view kRomarrGamePrefix = "romarr:game:";

struct romarrGame {
  std::string platform;  // may be empty
  std::string name;      // never empty
};

// The id of one game on one platform: the platform trimmed and lower-cased,
// the name trimmed.
std::string romarrGameID(std::string_view platform, std::string_view name);
// The platform and name of a game id, or nothing when the id is not one (no
// "~", or a name part that is not unpadded URL-safe Base64 of a non-empty
// name).
std::optional<romarrGame> parseRomarrGameID(std::string_view id);

// The library state of a Romarr queue state ("unknown" for one not listed).
LibraryState romarrLibraryState(std::string_view state);
// The activity stage of a Romarr queue state; a blank state is "queued", an
// unlisted one is the state lower-cased.
std::string romarrStage(std::string_view state);

}  // namespace tq::search
