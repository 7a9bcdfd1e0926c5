#include "search/linear/media_linear.h"

#include <optional>

#include <fmt/format.h>

#include "platform/text/quote.h"
#include "search/linear/errors.h"

namespace tq::search {

Result<StreamSource> linearResolverChain::LinearResolve(const ContextPtr& ctx, const Program& program,
                                                        const StreamOptions& options) {
  if (resolvers_.empty()) return fail(linearError(ErrLinearNoResolver));
  std::optional<Error> firstFailure;
  for (const auto& resolver : resolvers_) {
    auto source = resolver->LinearResolve(ctx, program, options);
    if (source) return source;
    if (!firstFailure && !source.error().is(ErrLinearMissingMedia)) firstFailure = source.error();
  }
  if (firstFailure) return fail(*firstFailure);
  return fail(linearWrap(ErrLinearMissingMedia,
                         fmt::format("no configured media server has {}", text::goQuote(program.canonicalId))));
}

}  // namespace tq::search
