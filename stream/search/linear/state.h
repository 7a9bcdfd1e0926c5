// The names and the atomic write of the linear state directory: channels.json
// (every definition, indented), one compact schedule file per channel, and
// seeded.json (the ids the built-in seeding created). Every file is written
// readable and writable by the server's user only. Pure helpers; the engine
// serialises writes of one file.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tq::search {

inline constexpr std::string_view kLinearChannelsFile = "channels.json";
inline constexpr std::string_view kLinearSeedFile = "seeded.json";

// "sched-%s-%016x.json": the id with every character other than an ASCII
// letter, digit, "-" or "_" replaced by one "_" (an undecodable byte counts
// as one character), cut to its first 223 characters, and linearHash of the
// whole id's bytes. So the name never leaves the directory, neither it nor
// the atomic write's temporary name passes 255 bytes, and ids with the same
// safe form still differ.
std::string linearSchedFile(std::string_view channelId);

// Creates the parent directories (0755), writes path + ".tmp" with mode 0600
// and renames it over path; the tmp file is removed on failure, and path
// keeps its previous complete content.
Status linearWriteFileAtomic(const std::string& path, std::string_view bytes);

}  // namespace tq::search
