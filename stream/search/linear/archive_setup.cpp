/*
 * Gives the archive channels their client settings, joins their libraries and resolver to one
 * client, and starts the warm-up tasks, which run apart from the caller.
 */
#include "search/linear/archive_setup.h"

#include <fmt/format.h>

#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/core/task.h"

namespace tq::search {

archiveSettings archiveLinearSettings(std::string base) {
  archiveSettings s;
  s.base = std::move(base);
  s.timeout = std::chrono::seconds(30);
  return s;
}

archiveLinear newArchiveLinear(const std::shared_ptr<ArchiveClient>& archive, archiveLinearOptions options) {
  archiveLinear out;
  // Replaces any client the caller's options held, so the libraries and the resolver cannot end up
  // on different ones.
  options.archive = archive;
  for (const auto& row : archiveLinearCollections()) out.libraries.push_back(newArchiveLinearLibrary(row, options));
  out.resolver = std::make_shared<archiveLinearResolver>(archive);
  return out;
}

void warmArchiveLibraries(const std::vector<archiveLinearLibraryPtr>& libraries, std::chrono::nanoseconds deadline) {
  for (const auto& lib : libraries) {
    // The task captures its own copies of the pointer and the deadline, because the loop may have
    // ended before it runs.
    spawn(fmt::format("nostalgia TV warm-up {}", lib->LinearLibraryID()), [lib, deadline] {
      const ContextPtr ctx = Context::withTimeout(Context::background(), deadline);
      if (auto st = lib->Warm(ctx); !st) logf("nostalgia TV: {}: {}", lib->LinearLibraryID(), st.error());
      ctx->cancel();
    });
  }
}

}  // namespace tq::search
