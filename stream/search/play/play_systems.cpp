// `/api/play/systems`: the play decision for every machine the archive
// emulates, built from the emulator tables alone (no outside request).
#include <map>
#include <string>
#include <vector>

#include "search/base/json_reply.h"
#include "search/model/emulators.h"
#include "search/play/play.h"
#include "search/play/play_files.h"

namespace tq::search {

namespace {

// One machine's row, in one of three shapes: playable with its core, blocked with a reason and a
// way to unlock it, or blocked with a reason alone. The core is filled in only for the first two.
struct systemView {
  std::string emulator, platform, system, core, coreFile;
  bool playable = false;
  std::string reason, detail, unlockable;
  std::optional<playBIOS> bios;
};

void writeJson(json::JsonWriter& w, const systemView& v) {
  w.beginObject();
  w.field("emulator", v.emulator);
  w.field("platform", v.platform);
  w.field("system", v.system);
  w.fieldOpt("core", v.core);
  w.fieldOpt("coreFile", v.coreFile);
  w.field("playable", v.playable);
  w.fieldOpt("reason", v.reason);
  w.fieldOpt("detail", v.detail);
  w.fieldOpt("unlockable", v.unlockable);
  if (v.bios) w.field("bios", *v.bios);
  w.endObject();
}

// A map on the wire: keys in byte order.
struct playSystemsReply {
  std::vector<playBIOS> bios;
  std::vector<systemView> systems;
};

void writeJson(json::JsonWriter& w, const playSystemsReply& r) {
  // The keys are written by hand in sorted order, so a new one has to go in its sorted place.
  w.beginObject();
  w.field("bios", r.bios);
  w.field("domain", "game");
  w.field("maxDirectBytes", kMaxDirectBytes);
  w.field("maxRelayBytes", kMaxRelayBytes);
  w.field("systems", r.systems);
  w.field("type", "release");
  w.endObject();
}

}  // namespace

// Settles each row in a fixed order: no core first, then playable, then blocked. The request is
// not looked at, so all callers get the same answer.
void handleSystems(http::ResponseWriter& w, http::Request&) {
  playSystemsReply reply;
  // The table is keyed by emulator name, so this walks them in byte order.
  for (const auto& [key, row] : archivePlaySystems()) {
    systemView v;
    v.emulator = std::string(key);
    v.platform = std::string(row.Platform);
    v.system = std::string(row.Label);
    const std::string core(row.Core);
    if (core.empty()) {
      v.reason = "no_core";
      v.detail = noCoreDetail(row.Platform, row.Label);
      reply.systems.push_back(std::move(v));
      continue;
    }
    const std::string coreFile(rowFor(emulatorJSSystems(), core));
    auto blocked = blockedSystems().find(core);
    const bool builtIn = builtInFirmware().count(core) != 0;
    // Built-in firmware lifts only a "needs_bios" block, which is how psx is playable. A core
    // blocked for isolation stays blocked whether or not it has firmware built in.
    if (blocked == blockedSystems().end() || (blocked->second.Reason == "needs_bios" && builtIn)) {
      v.playable = true;
      v.core = core;
      v.coreFile = coreFile;
      reply.systems.push_back(std::move(v));
      continue;
    }
    v.reason = std::string(blocked->second.Reason);
    v.detail = std::string(blocked->second.Detail);
    auto req = biosRequirements().find(core);
    // Without a requirement row there is no firmware to ask for, so the machine keeps its reason
    // but gets no `unlockable`.
    if (blocked->second.Reason == "needs_bios" && req != biosRequirements().end()) {
      v.unlockable = "bios";
      v.bios = offeredRequirement(req->second);
    } else if (blocked->second.Reason == "needs_isolation") {
      v.unlockable = "isolation";
    }
    // The core is named only where the caller can lift the block, as with dos and isolation. Other
    // blocked rows give the reason and no core to start.
    if (!v.unlockable.empty()) {
      v.core = core;
      v.coreFile = coreFile;
    }
    reply.systems.push_back(std::move(v));
  }
  // Lists every requirement, including those of cores the loop above found playable and so gave no
  // `bios` of their own.
  for (const auto& [system, req] : biosRequirements()) reply.bios.push_back(offeredRequirement(req));
  writeJSON(w, 200, reply);
}

}  // namespace tq::search
