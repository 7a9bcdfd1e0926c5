/*
 * Translates between Romarr's words and the ones the provider hands out. Game ids are built and
 * taken apart by a matching pair of functions, so a change to the layout in one must be made in
 * the other. Queue states are trimmed and lower-cased, then looked up in one of two tables, one
 * for library states and one for activity stages.
 */
#include "search/games/romarr_ids.h"

#include <array>
#include <utility>

#include "platform/sys/encoding.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

// Compares exactly, so callers normalise the key first. The returned view points into the table,
// which must outlive it.
template <size_t N>
std::optional<std::string_view> lookup(const std::array<std::pair<std::string_view, std::string_view>, N>& table,
                                       std::string_view key) {
  for (const auto& [from, to] : table) {
    if (from == key) return to;
  }
  return std::nullopt;
}

// The size must equal the number of rows: a larger one would add pairs with empty keys, and a
// blank state would match them and give "" instead of StateUnknown.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kLibraryStates = {{
    {"delay", StateDownloading},
    {"queued", StateDownloading},
    {"grabbed", StateDownloading},
    {"downloading", StateDownloading},
    {"verify", StateImporting},
    {"import", StateImporting},
    {"importing", StateImporting},
    {"verifying", StateImporting},
    {"error", StateMissing},
    {"failed", StateMissing},
    {"missing", StateMissing},
    {"wanted", StateRequested},
    {"pending", StateRequested},
    {"requested", StateRequested},
    {"searching", StateRequested},
    {"imported", StateAvailable},
    {"available", StateAvailable},
}};

// Differs from the table above on purpose of use: "delay" counts as downloading in the library but
// is the stage "queued".
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kStages = {{
    {"delay", "queued"},
    {"queued", "queued"},
    {"grabbed", "downloading"},
    {"downloading", "downloading"},
    {"verify", "importing"},
    {"import", "importing"},
    {"importing", "importing"},
    {"verifying", "importing"},
    {"imported", "imported"},
    {"error", "failed"},
    {"failed", "failed"},
}};

}  // namespace

// Platform " SNES " and name " Zelda " give "romarr:game:snes~WmVsZGE". The name keeps its case.
std::string romarrGameID(std::string_view platform, std::string_view name) {
  return std::string(kRomarrGamePrefix) + text::toLower(text::trimSpace(platform)) + "~" +
         base64UrlEncode(text::trimSpace(name));
}

// The platform is returned as it stands in the id, and "romarr:game:~WmVsZGE" gives an empty
// platform with the name "Zelda".
std::optional<romarrGame> parseRomarrGameID(std::string_view id) {
  if (!id.starts_with(kRomarrGamePrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kRomarrGamePrefix.size());
  const size_t tilde = rest.find('~');
  if (tilde == std::string_view::npos) return std::nullopt;
  auto name = base64UrlDecode(rest.substr(tilde + 1));
  if (!name || name->empty()) return std::nullopt;
  return romarrGame{std::string(rest.substr(0, tilde)), std::move(*name)};
}

LibraryState romarrLibraryState(std::string_view state) {
  const std::string key = text::toLower(text::trimSpace(state));
  return std::string(lookup(kLibraryStates, key).value_or(StateUnknown));
}

std::string romarrStage(std::string_view state) {
  const std::string key = text::toLower(text::trimSpace(state));
  // A state of blanks says as little as none: the item is waiting.
  if (key.empty()) return "queued";
  if (auto stage = lookup(kStages, key)) return std::string(*stage);
  // "Searching" has no row in kStages, so it comes back as "searching".
  return text::toLower(state);
}

}  // namespace tq::search
