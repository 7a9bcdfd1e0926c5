/*
 * Turns a scheduled programme into a playable address in three steps: the canonical id is parsed
 * into an identifier and a file, those give the download address, and rangeOK probes it. The
 * probe's answer becomes `seekable` and also decides whether a start offset is attached, while a
 * failed probe ends the resolve with an error instead of a source.
 */
#include "search/linear/archive_resolver.h"

#include <cmath>

#include <fmt/format.h>

#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/archive/names.h"
#include "search/linear/archive_linear.h"
#include "search/linear/errors.h"

namespace tq::search {

Result<StreamSource> archiveLinearResolver::LinearResolve(const ContextPtr& ctx, const Program& program,
                                                          const StreamOptions& options) {
  const archiveLinearID id = parseArchiveLinearID(program.canonicalId);
  if (!id.ok) {
    return fail(linearWrap(ErrLinearMissingMedia, fmt::format("{} was not scheduled from Internet Archive",
                                                              text::goQuote(program.canonicalId))));
  }
  std::string address = archiveLinearURL(archive_->base(), id.identifier, id.file);
  auto ranges = rangeOK(ctx, address);
  if (!ranges) {
    return fail(Error(fmt::format("{} could not serve {}: {}", archiveLabel, text::goQuote(program.title),
                                  ranges.error().text()),
                      ranges.error()));
  }
  // The upper bound keeps the conversion to whole seconds defined.
  if (*ranges && options.offsetSeconds >= 1 && options.offsetSeconds < 9e18) {
    // An offset of 90.7 gives "#t=90"; 0.5 or a NaN fails the tests above and leaves the address
    // bare. The suffix is added after the probe, so one cached answer serves every offset.
    address += "#t=" + std::to_string(static_cast<int64_t>(std::floor(options.offsetSeconds)));
  }
  return StreamSource{.url = std::move(address), .mimeType = "video/mp4", .directPlay = true, .seekable = *ranges};
}

Result<bool> archiveLinearResolver::rangeOK(const ContextPtr& ctx, const std::string& address) {
  {
    // Held for the lookup alone, so a slow request below does not hold up callers whose answer is
    // already cached.
    std::lock_guard lock(mu_);
    if (auto it = probed_.find(address); it != probed_.end()) return it->second;
  }
  http::ClientRequest req;
  req.url = address;
  req.header.set("User-Agent", archive_->userAgent());
  req.header.set("Range", "bytes=0-1023");
  // Only the head matters: the transfer stops before any byte of the body.
  auto head = archive_->client().stream(ctx, req, [](const http::ClientResponse&) { return false; },
                                        [](std::string_view) { return false; });
  if (!head) return fail(head.error());
  // A 206 without a Content-Range is neither honoured nor a 200, so it ends as the error "status
  // 206".
  const bool honoured = head->status == 206 && !text::trimSpace(head->header.get("Content-Range")).empty();
  if (!honoured && head->status != 200) return failf("status {}", head->status);
  std::lock_guard lock(mu_);
  probed_[address] = honoured;
  return honoured;
}

}  // namespace tq::search
