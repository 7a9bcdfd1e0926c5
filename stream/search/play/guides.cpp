/*
 * Builds the guide of an archived game from metadata already in memory. guideFor turns the
 * description and notes into clipped plain text, takes the controls and keyboard flag from the
 * core, and lets manualsIn pick, address and rank the item's manuals; the writeJson overloads then
 * serialise the result. Neither the core nor the item is required: each part is filled on its own,
 * and a guide is returned when at least one part other than the controller has content.
 */
#include "search/play/guides.h"

#include <algorithm>
#include <utility>

#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/archive/archive.h"
#include "search/archive/archive_files.h"
#include "search/play/play_files.h"

namespace tq::search {
namespace {

// Counted in characters of the finished plain text, without the ellipsis, so a clipped description
// can reach 1401.
constexpr size_t kDescriptionLimit = 1400;
constexpr size_t kNotesLimit = 900;
constexpr size_t kMaxManuals = 4;

// Format name -> whether it makes a file a manual.
constexpr std::pair<std::string_view, bool> kManualFormats[] = {
    {"Text PDF", true}, {"Image Container PDF", true}, {"Additional Text PDF", true},
    {"DjVuTXT", true},  {"PDF", true},                 {"Djvu XML", false},
};

// Matched as substrings of the lower-cased name with its folders, so "docs/readme.txt" counts.
// Entries must be lower case, as must those of kBookkeeping.
constexpr std::string_view kManualWords[] = {"manual", "instruction", "guide", "booklet", "docs"};

// The archive's own files about the item, and its text-recognition output.
constexpr std::string_view kBookkeeping[] = {"_meta.", "_files.xml", "_reviews.xml", "_archive.torrent", "_chocr.", "_hocr."};

// A listed format marked false and an unlisted one give the same answer, so in looksLikeManual
// both still go on to the test by name.
bool manualFormat(std::string_view format) {
  for (const auto& [name, manual] : kManualFormats) {
    if (name == format) return manual;
  }
  return false;
}

// The view points into path, so manualsIn copies it into a string.
std::string_view baseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void writeJson(tq::json::JsonWriter& w, const playFile& f) {
  w.beginObject();
  w.field("name", f.name);
  w.field("url", f.url);
  w.fieldOpt("format", f.format);
  w.fieldOpt("sizeBytes", f.sizeBytes);
  w.endObject();
}

void writeJson(tq::json::JsonWriter& w, const playGuide& g) {
  w.beginObject();
  w.fieldOpt("description", g.description);
  w.fieldOpt("notes", g.notes);
  w.fieldOpt("notesFor", g.notesFor);
  w.fieldOpt("controller", g.controller);
  w.fieldOpt("controls", g.controls);
  w.fieldOpt("controlsFor", g.controlsFor);
  w.fieldOpt("keyboard", g.keyboard);
  w.fieldOpt("manuals", g.manuals);
  w.endObject();
}

// The empty line between texts survives plainText as a paragraph break.
std::string joinRaw(const json::Value& raw) { return text::join(jsonStrings(raw), "\n\n"); }

bool looksLikeManual(std::string_view name, std::string_view format) {
  const std::string lower = text::toLower(name);
  // Runs before the format test, so a text-recognition file such as "game_hocr.pdf" is refused
  // even with the format "PDF".
  for (auto mark : kBookkeeping) {
    if (lower.find(mark) != std::string::npos) return false;
  }
  if (manualFormat(format)) return true;
  if (!lower.ends_with(".pdf") && !lower.ends_with(".txt")) return false;
  return std::any_of(std::begin(kManualWords), std::end(kManualWords),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

std::vector<playFile> manualsIn(const guideItem& item, std::string_view downloadBase) {
  std::vector<playFile> out;
  if (item.identifier.empty()) return out;
  // The identifier is escaped as a path segment, while downloadBase is used as it is and must
  // bring its own trailing "/".
  const std::string itemBase = std::string(downloadBase) + url::pathEscape(item.identifier) + "/";
  for (const auto& f : item.files) {
    if (!looksLikeManual(f.name, f.format)) continue;
    const int64_t size = parseArchiveSize(f.size);
    // The name loses its folders but the address keeps them. A negative size becomes 0, which
    // sorts last and is left out of the JSON.
    out.push_back(playFile{std::string(baseName(f.name)), itemBase + archiveFilePath(f.name), f.format,
                           size < 0 ? 0 : size});
  }
  // Files equal in size and base name, for example from two folders, keep the item's order because
  // the sort is stable.
  std::stable_sort(out.begin(), out.end(), [](const playFile& a, const playFile& b) {
    if (a.sizeBytes != b.sizeBytes) return a.sizeBytes > b.sizeBytes;
    return a.name < b.name;
  });
  // Must follow the sort, or the first four listed would be kept instead of the largest four.
  if (out.size() > kMaxManuals) out.resize(kMaxManuals);
  return out;
}

std::optional<playGuide> guideFor(const guideItem& item, std::string_view core, std::string_view machine,
                                  std::string_view downloadBase) {
  playGuide g;
  // Tags go before clipping, so the limit counts visible characters and the cut can't fall inside
  // a tag.
  g.description = clip(plainText(joinRaw(item.description)), kDescriptionLimit);
  g.controller = std::string(text::trimSpace(text::join(jsonStrings(item.controller), ", ")));
  g.notes = clip(plainText(joinRaw(item.emulatorInstructions)), kNotesLimit);
  if (!g.notes.empty()) g.notesFor = "archive";
  // For a non-empty core controlsFor returns at least the default scheme, so any such core is
  // enough to make a guide.
  if (!core.empty()) {
    g.controls = controlsFor(core);
    g.controlsFor = std::string(machine.empty() ? core : machine);
    g.keyboard = needsKeyboard(core);
  }
  g.manuals = manualsIn(item, downloadBase);
  if (g.description.empty() && g.notes.empty() && g.controls.empty() && g.manuals.empty()) return std::nullopt;
  return g;
}

}  // namespace tq::search
