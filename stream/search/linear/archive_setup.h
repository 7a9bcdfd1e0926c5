// Start-up of the archive channels: one library per row of the collection
// table and one resolver, all over one shared archive client, and the
// warm-up tasks that build each library's first catalogue as soon as the
// server starts. Called once from start-up, on its thread.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "search/archive/archive.h"
#include "search/linear/archive_linear.h"
#include "search/linear/archive_resolver.h"

namespace tq::search {

// How the archive channels reach the archive: 30 seconds per request over a
// pool of their own (the archive client's pool settings).
archiveSettings archiveLinearSettings(std::string base);

struct archiveLinear {
  std::vector<archiveLinearLibraryPtr> libraries;  // in table order
  std::shared_ptr<archiveLinearResolver> resolver;
};

// The libraries and the resolver over `archive`; nothing is fetched yet.
archiveLinear newArchiveLinear(const std::shared_ptr<ArchiveClient>& archive, archiveLinearOptions options = {});

// One background task per library that waits for its first build under the
// deadline, logging a failure as "nostalgia TV: %s: %v" (library id, error).
void warmArchiveLibraries(const std::vector<archiveLinearLibraryPtr>& libraries,
                          std::chrono::nanoseconds deadline = std::chrono::minutes(20));

}  // namespace tq::search
