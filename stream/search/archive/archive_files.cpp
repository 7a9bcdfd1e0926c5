/*
 * Reads the size and path texts of archive file entries: a size scan that answers -1 for whatever
 * cannot be a byte count, and a path escape that leaves the slashes standing.
 */
#include "search/archive/archive_files.h"

#include <vector>

#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search {

int64_t parseArchiveSize(std::string_view text) {
  std::string_view s = text::trimSpace(text);
  if (s.empty()) return -1;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0) return -1;
  int64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int d = s[i] - '0';
    // Tested before the multiplication, since signed overflow is undefined: with n at
    // 922337203685477580 a digit 7 still fits, an 8 returns -1.
    if (n > (INT64_MAX - d) / 10) return -1;  // too large to be a real size
    n = n * 10 + d;
  }
  // Checked on the value, so "-0" still reads as 0.
  if (negative && n != 0) return -1;
  return n;
}

std::string archiveFilePath(std::string_view path) {
  std::vector<std::string> segments = text::split(path, "/");
  for (auto& seg : segments) seg = url::pathEscape(seg);
  return text::join(segments, "/");
}

}  // namespace tq::search
