// The fixed error values of linear television. Each is an ErrorKind whose
// name is the error's text; callers test for one through the whole chain of
// causes with isError(err, kind), never by comparing texts.
//
//   return fail(linearError(ErrLinearNoResolver));                 // the value itself
//   return fail(linearWrap(ErrLinearMissingMedia, "\"x\" was not scheduled from Plex"));
//       // "the media for this programme is missing: \"x\" was not scheduled from Plex"
//
// Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq::search {

// A schedule was asked for a channel id the engine does not know.
inline constexpr ErrorKind errLinearNoChannel{"no such channel"};
// A resolver does not have the programme's item: tune-in does not retry it,
// and a chain of resolvers asks the next one.
inline constexpr ErrorKind ErrLinearMissingMedia{"the media for this programme is missing"};
// Tune-in gave up after its attempts.
inline constexpr ErrorKind ErrLinearSourceUnavailable{"the source for this programme is unavailable"};
// Tune-in without a resolver, or an empty resolver chain.
inline constexpr ErrorKind ErrLinearNoResolver{"no stream resolver is configured for linear channels"};
// A library's first catalogue is still being built.
inline constexpr ErrorKind ErrLinearSourceWarming{"this source is still loading its catalogue"};

// The fixed error value of `kind`: its text is the kind's name.
Error linearError(const ErrorKind& kind);

// "%w: detail": the kind's text, ": " and `detail`, with the fixed value as
// its cause.
Error linearWrap(const ErrorKind& kind, std::string_view detail);

// One error with the text `text` that keeps every error of `causes` among its
// causes, so that isError finds a kind held by any one of them (Error itself
// has a single cause; this links one node per kind found in the causes).
Error linearJoinCauses(std::string text, const std::vector<Error>& causes);

}  // namespace tq::search
