// The Internet Archive as the public source of linear channels. Each row of
// a fixed table of archive collections is one channel library whose
// catalogue is built in the background: one advanced search (the 220 most
// downloaded public-domain items), then one metadata read per result, at
// most six at a time. Readers never wait for the network: they get whatever
// catalogue exists and, while there is none, an error saying it is still
// loading. A catalogue is rebuilt once it is six hours old; a failed build is
// retried after a back-off of 60 seconds doubling up to 30 minutes.
//
// Thread safety: every operation may be called from concurrent request
// handlers and tasks. One mutex per library guards its catalogue and build
// state and is never held during a network call; a build's workers share
// their result list under a mutex of that build.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/oneshot.h"
#include "search/archive/archive.h"
#include "search/linear/archive_records.h"
#include "search/linear/source.h"

namespace tq::search {

// The provider id of every archive library: a channel's sourceProvider.
inline constexpr std::string_view archiveProviderID = "archive";
// The host whose public-domain tools the archive's licence addresses name.
inline constexpr std::string_view creativeCommonsHost = "creativecommons.org";

// One archive collection scheduled as a channel library.
struct archiveLinearCollection {
  std::string ID;     // the library id, and every item's collection and libraryId
  std::string Query;  // advanced-search query selecting the collection's items
  std::string Genre;  // the one genre of every item
};

// "Cartoons" and "Classic TV", in this order.
const std::vector<archiveLinearCollection>& archiveLinearCollections();

// The playable video formats by lower-cased archive format name; lower
// ranks are better.
const std::vector<std::pair<std::string_view, int>>& archiveLinearFormats();

// Whether a licence address is one of the public-domain tools (scheme and
// "www." ignored, case ignored); an empty address is not.
bool archiveLinearIsPD(std::string_view licence);

struct archiveLinearFile {
  std::string name;
  int64_t seconds = 0;
  bool found = false;
};

// The most of one item's metadata a library reads. A channel's items are
// single films and episodes, whose metadata run to tens of kilobytes, and a
// build reads six at once for each library, so this is half the limit of
// the item readers of the play and page routes.
inline constexpr size_t kArchiveLinearMetadataBodyLimit = 8u << 20;

// The format rank of a file a channel can play: a name outside any folder,
// a format of archiveLinearFormats and a usable length; nullopt otherwise.
std::optional<int> archiveLinearPlayableRank(const archiveMetaFile& f);

// The best-ranked playable file with a usable length, the first listed of
// its format; files in folders are never chosen.
archiveLinearFile archiveLinearPickFile(const std::vector<archiveMetaFile>& files);

struct archiveLinearID {
  std::string identifier;
  std::string file;
  bool ok = false;
};

// "ia:<identifier>/<file>", both parts non-empty.
archiveLinearID parseArchiveLinearID(std::string_view canonicalId);

// The download address of a file of an item, each part one escaped path
// segment under the archive base.
std::string archiveLinearURL(std::string_view base, std::string_view identifier, std::string_view file);

// How long to wait before the next build after `failures` failed builds in a
// row: 60 seconds doubled per failure after the first, at most 30 minutes.
std::chrono::seconds archiveLinearBackoff(int64_t failures);

// What a library needs besides its row. The archive client is shared by
// every library and the resolver; it must outlive none of them (they hold it).
struct archiveLinearOptions {
  std::shared_ptr<ArchiveClient> archive;
  const Clock* clock = nullptr;  // the system clock when null; must outlive the library
  std::chrono::nanoseconds buildDeadline = std::chrono::minutes(20);
  std::chrono::nanoseconds maxAge = std::chrono::hours(6);  // a catalogue's lifetime
  int workers = 6;  // metadata reads at a time
};

class archiveLinearLibrary : public LinearLibrary, public std::enable_shared_from_this<archiveLinearLibrary> {
 public:
  // Build with newArchiveLinearLibrary: a build task keeps the library alive.
  archiveLinearLibrary(archiveLinearCollection row, archiveLinearOptions options);
  archiveLinearLibrary(const archiveLinearLibrary&) = delete;
  archiveLinearLibrary& operator=(const archiveLinearLibrary&) = delete;

  // The catalogue as it stands, starting a build when one is due. Never
  // waits. With nothing cached: while a build runs (or one is due but no
  // thread can be had for it), "<label> <id>: " and the still-loading error
  // (ErrLinearSourceWarming among its causes); after a failed build, the
  // same form with that build's error; else no error.
  Result<std::vector<LinearItem>> LinearItems(const ContextPtr& ctx) override;
  // The same, saying whether the catalogue is a partial one a build is
  // still adding to.
  Result<LinearCatalogue> LinearCatalogueNow(const ContextPtr& ctx) override;
  std::string LinearLibraryID() const override { return row_.ID; }
  std::string LinearProviderID() const override { return std::string(archiveProviderID); }

  // Starts a build when one is due and waits for the running build to end
  // (or the context, whose error it then answers). Succeeds when no build
  // failed or a catalogue is there; otherwise "<label> <id>: <build error>",
  // or "<label> <id>: cannot start the build: ..." when no thread can be had
  // for a build due while nothing is cached.
  Status Warm(const ContextPtr& ctx);

 private:
  struct build;

  // Under mu_: starts the build task when one is due. Fails when its thread
  // cannot start, leaving everything as it was for the next read to retry.
  Status startRefreshLocked();
  void runBuild();
  Result<std::vector<LinearItem>> refresh(const ContextPtr& ctx);
  Result<std::vector<archiveLinearDoc>> search(const ContextPtr& ctx);
  Result<archiveLinearMeta> metadata(const ContextPtr& ctx, const std::string& identifier);
  // The item of one result, or nullopt when it is dropped; `metaErr` is set
  // when its metadata could not be read.
  std::optional<LinearItem> itemFor(const ContextPtr& ctx, const archiveLinearDoc& doc, std::optional<Error>& metaErr);
  void publishPartial(std::vector<LinearItem> snapshot);
  Error withLabel(const Error& cause) const;

  const archiveLinearCollection row_;
  const archiveLinearOptions options_;
  const Clock& clock_;

  std::mutex mu_;
  std::optional<std::vector<LinearItem>> cached_;
  bool cachedPartial_ = false;  // cached_ is a snapshot of a build, not a finished catalogue
  std::optional<std::chrono::steady_clock::time_point> fetched_;
  bool building_ = false;
  int64_t failures_ = 0;
  std::chrono::steady_clock::time_point nextTry_{};
  std::optional<Error> lastErr_;
  std::shared_ptr<OneShot> settled_;
};

using archiveLinearLibraryPtr = std::shared_ptr<archiveLinearLibrary>;

archiveLinearLibraryPtr newArchiveLinearLibrary(archiveLinearCollection row, archiveLinearOptions options);

}  // namespace tq::search
