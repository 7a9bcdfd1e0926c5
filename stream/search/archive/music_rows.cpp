/*
 * Builds the archive queries of the three music shelves on first use, then hands out references to
 * the same lists for the life of the program. The early-recordings query takes in the excluded
 * title words, so a change to that list changes the shelf.
 */
#include "search/archive/music_rows.h"

#include <string>

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "search/archive/music.h"

namespace tq::search {

namespace {

constexpr std::string_view kMusicFormat = "format:(\"VBR MP3\")";

std::vector<archiveRow> buildMusicRows() {
  std::string english = musicLanguageClause("en");
  // An empty clause would leave two ANDs side by side in the query; "*:*" matches everything and
  // keeps it well formed.
  if (english.empty()) english = "*:*";
  // The words are joined by OR inside one negated group, so a single one of them in a title is
  // enough to leave the item out.
  const std::string exclusion = "-title:(" + text::join(earlyTitleExclusions(), " OR ") + ")";
  const std::string sort = "downloads desc";
  const std::string media = "audio";
  return {
      {"ia-music-live", "Live concerts, taped and free",
       fmt::format("mediatype:(etree) AND {} AND {}", kMusicFormat, english), sort, media},
      {"ia-music-early", "Early recordings",
       fmt::format("collection:({} OR 78rpm) AND mediatype:(audio) AND year:[1877 TO 1925] AND {} AND {} AND {}",
                   earlyRecordingsCollection, kMusicFormat, english, exclusion),
       sort, media},
      {"ia-music-netlabels", "Freely licensed music",
       fmt::format("collection:(netlabels) AND mediatype:(audio) AND licenseurl:(*{}*) AND {} AND creator:[* TO *]",
                   ccLicenceHost, kMusicFormat),
       sort, media},
  };
}

}  // namespace

const std::vector<std::string_view>& earlyTitleExclusions() {
  // Racial slurs common in titles of early commercial recordings; a shelf
  // shown to everyone leaves such titles out.
  static const std::vector<std::string_view> words = {
      "nigger", "niggers", "coon", "coons", "darkey", "darkies", "darky", "pickaninny", "sambo", "chink",
  };
  return words;
}

const std::vector<archiveRow>& musicRows() {
  // A local static is initialised once even when several threads arrive together.
  static const std::vector<archiveRow> rows = buildMusicRows();
  return rows;
}

}  // namespace tq::search
