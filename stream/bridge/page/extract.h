// Magnet links and .torrent addresses read out of a web page's HTML.
// Pure functions over patterns built once; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"

namespace tq::bridge {

struct PageLink {
  std::string url;
  std::string kind;  // "torrent" or "magnet"
  std::string name;  // left out when empty
};
void writeJson(json::JsonWriter& w, const PageLink& l);

struct PageResult {
  std::string source;
  std::string title;  // left out when empty
  std::vector<PageLink> links;
};
void writeJson(json::JsonWriter& w, const PageResult& r);

inline constexpr size_t kMaxLinks = 60;

// The title and up to kMaxLinks distinct links (magnets collected first, then
// .torrent addresses, each in page order), .torrent links listed first.
// `source` is left for the caller.
PageResult extractLinks(std::string_view html, std::string_view pageAddress);

// A display name: a magnet's dn, or a .torrent address's decoded file name.
std::string nameFor(const std::string& link, std::string_view kind);

}  // namespace tq::bridge
