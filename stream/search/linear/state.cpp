#include "search/linear/state.h"

#include <fmt/format.h>

#include "platform/sys/file.h"
#include "platform/text/utf8.h"
#include "search/linear/hash.h"

namespace tq::search {

namespace {

// The longest file name that ext4, XFS, Btrfs and tmpfs take. The safe form
// (one byte per character) is cut to what the rest of the name leaves of it,
// the ".tmp" that the atomic write appends included: names of shorter ids
// stay as they were, and the hash of the whole id keeps apart the ids a cut
// makes alike.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kSafeIdBytes = kMaxNameBytes - std::string_view("sched--0123456789abcdef.json.tmp").size();

}  // namespace

std::string linearSchedFile(std::string_view id) {
  std::string safe;
  size_t i = 0;
  while (i < id.size() && safe.size() < kSafeIdBytes) {
    const size_t at = i;
    const char32_t r = text::utf8Next(id, i);
    const bool plain = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    if (plain) {
      safe.push_back(id[at]);
    } else {
      safe.push_back('_');
    }
  }
  return fmt::format("sched-{}-{:016x}.json", safe, linearHash(id));
}

Status linearWriteFileAtomic(const std::string& path, std::string_view bytes) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = mkdirAll(path.substr(0, slash), 0755); !st) return st;
  }
  return writeFileAtomic(path, bytes, 0600);
}

}  // namespace tq::search
