/*
 * Builds the strings a play answer needs: a cleaned file name for the emulator, the no-core
 * sentence and the relay path.
 */
#include "search/play/play_files.h"

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "search/model/emulators.h"

namespace tq::search {

std::string stripEmulatorName(std::string_view name) {
  // Characters are dropped, not replaced: "What? 2.zip" becomes "What 2.zip". Trimming comes last
  // because a drop can leave a space at either end.
  static constexpr std::string_view kDropped = "#<$+%>!`&*'|{}/\\?\"=@:^\r\n";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (kDropped.find(c) == std::string_view::npos) out.push_back(c);
  }
  return std::string(text::trimSpace(out));
}

std::string emulatorFileName(std::string_view base, std::string_view core) {
  const auto& forced = coreROMExtensions();
  auto it = forced.find(core);
  if (it != forced.end()) {
    std::string_view stem = base;
    const size_t dot = stem.rfind('.');
    // Only the last extension goes, so "disk.v2.zip" keeps "disk.v2". A leading dot is no
    // extension, hence the test for a position above zero.
    if (dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
    std::string name = stripEmulatorName(stem);
    if (name.empty() || name == ".") name = "game";
    return name + "." + std::string(it->second);
  }
  std::string name = stripEmulatorName(base);
  if (name.empty() || name == ".") return "game";
  return name;
}

std::string noCoreDetail(std::string_view platform, std::string_view label) {
  // The label is preferred, and the platform stands in when it is empty.
  const std::string_view machine = label.empty() ? platform : label;
  if (machine.empty()) {
    return "there is no browser emulator core for this machine. The Internet Archive's own player will run it.";
  }
  return fmt::format(
      "there is no browser emulator core for the {}, and no other machine's core will run its software. The "
      "Internet Archive's own player will run it.",
      machine);
}

// The address is escaped because its own "&" would otherwise end the parameter.
std::string relayAddress(std::string_view direct) { return "/bridge/iptv?u=" + url::queryEscape(direct); }

}  // namespace tq::search
