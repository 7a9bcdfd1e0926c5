// Where a play answer's console firmware comes from (the user's own copy,
// the owner's firmware directory or RomM library, the archive's emulation
// hosts, or firmware built into the core), and the route that serves the
// chosen firmware's bytes to the browser emulator.
//
// No state of its own: the sources guard themselves, so every function here
// may run on many request threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/shared_copies.h"
#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "search/play/firmware/bios_library.h"

namespace tq::search {

struct authConfig;

// The firmware chosen for one play answer.
struct biosUse {
  std::string Source;  // "yours", "disk", "library", "archive" or "builtin"
  std::string Name;    // file name
  std::string URL;     // address of the firmware route
  int64_t Size = 0;
  std::map<std::string, std::string> Options;  // core options
  std::string Detail;  // replaces the requirement's detail when not empty
};

// What the caller brings to the choice.
struct firmwareAsker {
  const std::set<std::string>* BIOS = nullptr;  // requirement keys the client supplies itself
  // The owner may be offered every source; anyone else only those whose
  // firmware route will serve them ("archive", and "builtin").
  bool owner = false;
};

// Sources only the owner can fetch from.
bool ownerOnlyFirmwareSource(std::string_view name);

// "/api/play/bios/" + the path-escaped source, core and name.
std::string biosContentPath(std::string_view source, std::string_view core, std::string_view name);

// Whether an If-None-Match value matches the ETag (quotes included): "*",
// or any comma-separated entry with one leading "W/" removed.
bool matchesETag(std::string_view value, std::string_view etag);

// The firmware for a core that needs it: the user's own copy when they say
// so, else the first source (in list order) that finds it, else a built-in
// one; none for a core that needs no firmware.
std::optional<biosUse> chooseFirmware(const ContextPtr& ctx, const std::vector<firmwareSource>& sources,
                                      std::string_view core, const firmwareAsker& asker);

// GET and HEAD of /api/play/bios/{source}/{system}/{file}: the firmware a
// source already has indexed under exactly that name (ignoring case), to
// anyone for "archive" and to the owner alone for the others. Every refusal
// is the router's plain 404, so a refused source looks like a missing file.
// The file's bytes are handed to the server by ownership, so a client that
// reads slowly holds no thread; with `copies`, readers of the same file at
// the same time share one copy of it. A large file is read, until it is
// shared, under a place of `builds` (null: no bound): each reader reads its
// own copy first. What the source must fetch first (biosLibrary::Prefetch)
// is fetched before the place is taken.
// Every answer carries the relayed-bytes guard (http::guardRelayedAnswer).
void serveFirmware(http::ResponseWriter& w, http::Request& r, const std::vector<firmwareSource>& sources,
                   const authConfig& auth, SharedCopies* copies = nullptr, http::AnswerBuilds* builds = nullptr);

}  // namespace tq::search
