// The revision of a channel definition: a hash of exactly the members that
// shape its schedule (rules, strategy, options, provider, libraries, zone,
// seed). Changing anything else (name, number, description, logo, enabled,
// guide days) keeps the revision, so it never cuts a schedule back. Stored in
// schedule files: the form must never change. Pure; safe from any thread.
#pragma once

#include <string>

#include "search/linear/channel.h"

namespace tq::search {

// 16 lower-case hexadecimal digits.
std::string linearRevision(const LinearChannel& def);

}  // namespace tq::search
