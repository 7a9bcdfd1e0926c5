#include "platform/text/replacer.h"

namespace tq::text {

Replacer::Replacer(std::vector<std::pair<std::string, std::string>> pairs) : pairs_(std::move(pairs)) {
  for (const auto& [from, to] : pairs_) {
    if (from.empty()) {
      hasEmpty_ = true;
    } else {
      firstByte_[static_cast<unsigned char>(from[0])] = true;
    }
  }
}

std::string Replacer::replace(std::string_view s) const {
  std::string out;
  out.reserve(s.size());
  // An empty old text matches at every position, the end included; right
  // after it matched, only a non-empty match may follow at the same place,
  // else the input would never advance.
  bool prevMatchEmpty = false;
  for (size_t i = 0; i <= s.size();) {
    if (!hasEmpty_ && (i == s.size() || !firstByte_[static_cast<unsigned char>(s[i])])) {
      if (i < s.size()) out.push_back(s[i]);
      ++i;
      continue;
    }
    const std::pair<std::string, std::string>* hit = nullptr;
    const std::string_view rest = s.substr(i);
    for (const auto& pair : pairs_) {
      if (pair.first.empty() && prevMatchEmpty) continue;
      if (rest.starts_with(pair.first)) {
        hit = &pair;
        break;
      }
    }
    if (hit != nullptr) {
      out.append(hit->second);
      i += hit->first.size();
      prevMatchEmpty = hit->first.empty();
      continue;
    }
    prevMatchEmpty = false;
    if (i < s.size()) out.push_back(s[i]);
    ++i;
  }
  return out;
}

}  // namespace tq::text
