// The small file helpers of in-browser play: the file name handed to the
// emulator, the
// sentence for machines without a browser core, and the relative address of
// the relay bridge that serves payload bytes under this server's origin.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tq::search {

// Largest payload played in the browser, and largest given a relay address.
inline constexpr int64_t kMaxDirectBytes = 536870912;  // 512 MiB
inline constexpr int64_t kMaxRelayBytes = 50331648;    // 48 MiB

// The name without the characters file systems and players choke on, trimmed.
std::string stripEmulatorName(std::string_view name);

// The file name the emulator is handed for a payload's base name: the core's
// forced extension when it has one, "game" when nothing usable is left.
std::string emulatorFileName(std::string_view base, std::string_view core);

// The detail of a machine the browser has no core for.
std::string noCoreDetail(std::string_view platform, std::string_view label);

// The relay bridge's byte proxy for an absolute download address: a path
// relative to this server's own origin, where the bridge is served too.
std::string relayAddress(std::string_view direct);

}  // namespace tq::search
