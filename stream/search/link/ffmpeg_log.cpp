#include <algorithm>

#include "search/link/ffmpeg.h"

namespace tq::search {

namespace {

// ffmpeg's log lines are at most 1 KiB; the markers sit near their start.
constexpr size_t kLineKeep = 1024;
// What ffmpeg prints as the length of a body that declared none, whether the
// body came whole or not: such a line tells nothing.
constexpr std::string_view kNoLength = "18446744073709551615";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The digits at the start of s.
std::string_view leadingNumber(std::string_view s) {
  return s.substr(0, static_cast<size_t>(std::find_if_not(s.begin(), s.end(), isDigit) - s.begin()));
}

// "Failed to open segment N of playlist M" (HLS) or "Failed to open fragment
// of playlist" (DASH): the demuxer skips that part and reads the next one.
bool skippedPart(std::string_view line) {
  constexpr std::string_view kSegment = "Failed to open segment ", kOf = " of playlist ";
  if (line.find("Failed to open fragment of playlist") != std::string_view::npos) return true;
  size_t at = line.find(kSegment);
  if (at == std::string_view::npos) return false;
  std::string_view rest = line.substr(at + kSegment.size());
  std::string_view number = leadingNumber(rest);
  return !number.empty() && rest.substr(number.size()).starts_with(kOf);
}

// "Stream ends prematurely at A, should be B", where B is a declared length.
bool endedShort(std::string_view line) {
  constexpr std::string_view kEnds = "Stream ends prematurely at ", kShould = ", should be ";
  size_t at = line.find(kEnds);
  if (at == std::string_view::npos) return false;
  std::string_view rest = line.substr(at + kEnds.size());
  std::string_view got = leadingNumber(rest);
  if (got.empty() || !rest.substr(got.size()).starts_with(kShould)) return false;
  std::string_view declared = leadingNumber(rest.substr(got.size() + kShould.size()));
  return !declared.empty() && declared != kNoLength;
}

}  // namespace

bool inputLossWatch::feed(std::string_view data) {
  while (!data.empty()) {
    size_t end = data.find_first_of("\r\n");
    std::string_view piece = data.substr(0, end);
    if (line_.size() < kLineKeep) line_.append(piece.substr(0, kLineKeep - line_.size()));
    if (end == std::string_view::npos) break;
    check();
    data.remove_prefix(end + 1);
  }
  return lost_;
}

bool inputLossWatch::finish() {
  check();
  return lost_;
}

void inputLossWatch::check() {
  if (skippedPart(line_) || endedShort(line_)) lost_ = true;
  line_.clear();
}

}  // namespace tq::search
