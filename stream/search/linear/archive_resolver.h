// Tune-in for archive programmes: the direct download address of the
// scheduled file, after a small range probe tells whether the archive (or
// the storage host it redirects to) honours byte ranges on it, which decides
// whether the player may start part-way in. Probe answers are kept for the
// life of the process.
//
// Thread safety: safe for concurrent use; a mutex guards only the probe
// cache, so two first probes of one address may run at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "search/archive/archive.h"
#include "search/linear/source.h"

namespace tq::search {

class archiveLinearResolver : public LinearResolver {
 public:
  explicit archiveLinearResolver(std::shared_ptr<ArchiveClient> archive) : archive_(std::move(archive)) {}

  // A programme that is not an archive id is missing media ("... was not
  // scheduled from Internet Archive"), so a chain asks the next resolver; a
  // failed probe is "<label> could not serve <title>: <cause>". With ranges
  // honoured and an offset of a second or more, "#t=<whole seconds>" is
  // appended to the address.
  Result<StreamSource> LinearResolve(const ContextPtr& ctx, const Program& program,
                                     const StreamOptions& options) override;

  // Whether the archive honours byte ranges on the address: a cached answer
  // at once, else one GET of the first 1024 bytes whose body is not read;
  // 206 with a Content-Range is true, 200 false (both cached); anything else
  // is the error "status %d" and is not cached.
  Result<bool> rangeOK(const ContextPtr& ctx, const std::string& address);

 private:
  const std::shared_ptr<ArchiveClient> archive_;
  std::mutex mu_;
  std::map<std::string, bool> probed_;
};

}  // namespace tq::search
