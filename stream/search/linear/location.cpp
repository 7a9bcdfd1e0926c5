/*
 * Maps a zone name to a zone pointer, answering empty and UTC names before taking the lock and
 * others from a cache filled on success.
 */
#include "search/linear/location.h"

#include <map>
#include <mutex>
#include <string>

#include "platform/sys/timefmt.h"
#include "platform/text/strings.h"

namespace tq::search {

namespace {

std::mutex linearLocMu;

// Callers must hold linearLocMu. The transparent comparator lets find take a string_view without
// building a string.
std::map<std::string, const date::time_zone*, std::less<>>& linearLocCache() {
  static std::map<std::string, const date::time_zone*, std::less<>> cache;
  return cache;
}

}  // namespace

const date::time_zone* linearLocation(std::string_view raw) {
  const std::string_view name = text::trimSpace(raw);
  if (name.empty() || text::equalFold(name, "UTC")) return utcZone();
  std::lock_guard<std::mutex> lock(linearLocMu);
  auto& cache = linearLocCache();
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  const date::time_zone* zone = loadLocation(name);
  // Returning before the insert means a name that failed is tried again on every call.
  if (zone == nullptr) return utcZone();
  cache.emplace(std::string(name), zone);
  return zone;
}

size_t linearLocationCacheSize() {
  std::lock_guard<std::mutex> lock(linearLocMu);
  return linearLocCache().size();
}

}  // namespace tq::search
