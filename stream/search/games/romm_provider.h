// The RomM provider: the owner's ROM library server as a provider of the
// "game" domain. It lists the library, tells whether a title is present,
// describes one title, reports health, and, when the server serves its
// in-browser emulator, names the server's play page of a title. Its ids are
// "romm:release:" and the ROM's decimal id.
//
// Safe for concurrent use: the client guards its token; playMu_ guards the
// play flags, which verifyPlay sets once at start-up and nothing resets.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "search/games/romm_client.h"
#include "search/games/romm_records.h"
#include "search/provider/game_detailer.h"
#include "search/provider/provider.h"

namespace tq::search {

inline constexpr std::string_view kRommReleasePrefix = "romm:release:";
inline constexpr int kRommDefaultLibraryLimit = 72;

class rommProvider : public Provider, public LibraryProvider, public gameDetailer, public gamePlayer {
 public:
  // `clock` (not owned; nullptr: the system clock) dates the client's token.
  explicit rommProvider(const rommConfig& cfg, const tq::Clock* clock = nullptr);

  // Asks for the emulator loader the server serves; any 2xx reply means the
  // server can run titles in the browser. Sets the play flags for good.
  bool verifyPlay(const ContextPtr& ctx);

  std::vector<std::string> Capabilities() const override;
  std::vector<std::string> Domains() const override;
  search::Health Health(const ContextPtr& ctx) override;
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  // "library", and "play" once verifyPlay succeeded.
  std::vector<std::string> Roles() const override;

  // The first libLimit titles by name; another domain gives none.
  Result<std::vector<MediaItem>> Library(const ContextPtr& ctx, std::string_view domain) override;
  // "available" or "missing" for a RomM id; "unknown" for any other id.
  Result<LibraryState> LibraryStatus(const ContextPtr& ctx, std::string_view canonicalId) override;
  Result<gameDetails> Details(const ContextPtr& ctx, std::string_view canonicalId) override;
  std::optional<std::string> PlayURL(const ContextPtr& ctx, std::string_view canonicalId) override;

  // The provider-side item of one ROM.
  MediaItem toItem(const rommRom& rom) const;
  // The cover address: url_cover, else a cover path made absolute.
  std::string artwork(const rommRom& rom) const;

  int libraryLimit() const { return libLimit_; }
  rommClient& client() { return *c_; }

 private:
  // The ROM of a RomM id; the error as gameSend gave it.
  tq::Status getRom(const ContextPtr& ctx, std::string_view romId, rommRom& rom);

  rommClientPtr c_;
  std::string id_;
  std::string name_;
  int libLimit_;

  mutable std::mutex playMu_;  // guards playChecked_ and playOK_
  bool playChecked_ = false;
  bool playOK_ = false;
};

using rommProviderPtr = std::shared_ptr<rommProvider>;

rommProviderPtr newRommProvider(const rommConfig& cfg, const tq::Clock* clock = nullptr);

// The major number of a version text ("3.10.2" gives 3), or nothing when the
// text before the first "." is not a whole number of at least 0.
std::optional<int> rommMajorVersion(std::string_view version);
// The UTC calendar year of a count of seconds since 1970; 0 for an empty,
// unreadable or non-positive count.
int rommYear(std::string_view seconds);
// The ROM id of a RomM canonical id, exactly as written, or nothing.
std::optional<std::string> parseRommReleaseID(std::string_view canonicalId);

}  // namespace tq::search
