// What start-up needs of the link service and the egress guard. Declared
// here; start-up uses them once the link subsystem exists in the build.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/core/error.h"

namespace tq::search {

class linkService;

// Runs only the guarded egress proxy on addr; never returns.
[[noreturn]] void runEgressProxyOnly(const std::string& addr);

// The link service: yt-dlp path, per-link time-out, stream limit and the
// confined egress proxy address (empty: an in-process proxy).
Result<std::shared_ptr<linkService>> newLinkService(const std::string& ytdlp, std::chrono::nanoseconds timeout,
                                                    int streams, const std::string& egress);

}  // namespace tq::search
