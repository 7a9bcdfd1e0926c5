// How the Internet Archive is named to users and to the archive itself.
#pragma once

#include <string_view>

namespace tq::search {

// The archive's label in cards' origin, log lines and error texts.
inline constexpr std::string_view archiveLabel = "Internet Archive";
// The name shown as the offering site of an archive item page or music source.
inline constexpr std::string_view archiveDisplayName = "archive.org";

}  // namespace tq::search
