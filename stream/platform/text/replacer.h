// Multi-string replacement in one left-to-right pass, as the reference
// library's strings.NewReplacer: at each position the first pair, in argument
// order, whose old text matches there wins; replaced text is never scanned
// again. Immutable after construction; replace() is safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::text {

class Replacer {
 public:
  // (old, new) pairs in priority order.
  explicit Replacer(std::vector<std::pair<std::string, std::string>> pairs);

  std::string replace(std::string_view s) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  // For a quick skip: whether any old text starts with this byte.
  bool firstByte_[256] = {};
  bool hasEmpty_ = false;
};

}  // namespace tq::text
