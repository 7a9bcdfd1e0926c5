// Control guides and manuals of archived games: what a play answer shows
// next to the emulator (the item's description and the archive's emulator
// notes as plain text, the controller it names, the machine's buttons with
// their keys, whether a keyboard is needed, and up to four manuals among the
// item's files). Everything comes from the item metadata the play resolver
// has already read and from constant tables: a guide costs no request.
// Pure functions over plain values; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "search/archive/archive.h"
#include "search/play/guide_controls.h"
#include "search/play/guide_text.h"

namespace tq::search {

// A file of the item offered for download. `format` and `sizeBytes` are
// left out of the JSON when empty or 0.
struct playFile {
  std::string name;  // base name
  std::string url;   // download address
  std::string format;
  int64_t sizeBytes = 0;
};

// The guide of a play answer; every member is left out when empty or false.
struct playGuide {
  std::string description;  // plain text, at most 1400 characters and "…"
  std::string notes;        // the archive's emulator notes, at most 900 and "…"
  std::string notesFor;     // "archive" when there are notes
  std::string controller;   // the item's controller names joined by ", "
  std::vector<playControl> controls;
  std::string controlsFor;  // the machine the controls are for
  bool keyboard = false;
  std::vector<playFile> manuals;
};

void writeJson(tq::json::JsonWriter& w, const playFile& f);
void writeJson(tq::json::JsonWriter& w, const playGuide& g);

// One file of an item as the metadata lists it.
using guideFile = archiveMetadataFile;

// The parts of an item's metadata a guide is made from. The three text
// members are the raw JSON values (a string or a list of strings; null
// when absent).
struct guideItem {
  std::string identifier;
  json::Value description;
  json::Value emulatorInstructions;  // metadata.emulator_instructions
  json::Value controller;
  std::vector<guideFile> files;
};

// The guide of an item played on `core` (label `machine`; both empty when the
// emulator has no row in the play table). `downloadBase` is the archive's
// download address with its trailing "/". None when there is no description,
// no notes, no controls and no manual: a controller name alone is no guide.
std::optional<playGuide> guideFor(const guideItem& item, std::string_view core, std::string_view machine,
                                  std::string_view downloadBase);

// The item's manuals, largest first (equal sizes by name), at most 4; none
// for an item without identifier.
std::vector<playFile> manualsIn(const guideItem& item, std::string_view downloadBase);

// Whether a file (path or name, and its archive format name) is a manual:
// never one of the archive's own bookkeeping or text-recognition files; a
// PDF or DjVu text format; or a ".pdf" / ".txt" whose name says manual,
// instruction, guide, booklet or docs.
bool looksLikeManual(std::string_view name, std::string_view format);

// The texts of a raw JSON value (see jsonStrings) joined by an empty line.
std::string joinRaw(const json::Value& raw);

}  // namespace tq::search
