/*
 * Decides which failures count as missing media and uses that to walk several resolvers.
 * resolveOnMediaServer classifies one server's outcome, and the chain relies on this
 * classification to tell a programme that belongs elsewhere from a server in trouble.
 */
#include "search/linear/media_linear.h"

#include <optional>

#include <fmt/format.h>

#include "platform/text/quote.h"
#include "search/linear/errors.h"
#include "search/mediaservers/media_send.h"

namespace tq::search {

Result<StreamSource> resolveOnMediaServer(const std::string& server, bool issued, const Program& program,
                                          const std::function<Result<StreamSource>()>& stream) {
  // Checked before stream runs, so a foreign id causes no traffic to this server.
  if (!issued) {
    return fail(linearWrap(ErrLinearMissingMedia,
                           fmt::format("{} was not scheduled from {}", text::goQuote(program.canonicalId), server)));
  }
  auto source = stream();
  if (!source) {
    if (source.error().is(errMediaItemGone)) {
      return fail(
          linearWrap(ErrLinearMissingMedia, fmt::format("{} no longer has {}", server, text::goQuote(program.title))));
    }
    return fail(source.error());
  }
  if (source->url.empty()) {
    return fail(linearWrap(ErrLinearMissingMedia,
                           fmt::format("{} returned no playable URL for {}", server, text::goQuote(program.title))));
  }
  return source;
}

Result<StreamSource> linearResolverChain::LinearResolve(const ContextPtr& ctx, const Program& program,
                                                        const StreamOptions& options) {
  if (resolvers_.empty()) return fail(linearError(ErrLinearNoResolver));
  std::optional<Error> firstFailure;
  for (const auto& resolver : resolvers_) {
    auto source = resolver->LinearResolve(ctx, program, options);
    if (source) return source;
    // A real failure is remembered but does not end the loop, since a later resolver may still
    // succeed. If the results are missing media, "connection reset" and "second failure", the
    // caller gets "connection reset".
    if (!firstFailure && !source.error().is(ErrLinearMissingMedia)) firstFailure = source.error();
  }
  if (firstFailure) return fail(*firstFailure);
  return fail(linearWrap(ErrLinearMissingMedia,
                         fmt::format("no configured media server has {}", text::goQuote(program.canonicalId))));
}

}  // namespace tq::search
