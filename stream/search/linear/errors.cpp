#include "search/linear/errors.h"

#include <string>

#include <fmt/format.h>

namespace tq::search {

Error linearError(const ErrorKind& kind) { return Error(kind, kind.name); }

Error linearWrap(const ErrorKind& kind, std::string_view detail) {
  return Error(fmt::format("{}: {}", kind.name, detail), linearError(kind));
}

Error linearJoinCauses(std::string text, const std::vector<Error>& causes) {
  // Build the chain from the back: each cause contributes one node per kind
  // along its own chain, carrying that node's text, so the joined error
  // answers is() for every kind any cause answers it for.
  std::vector<std::pair<const ErrorKind*, std::string>> kinds;
  for (const Error& c : causes) {
    for (const Error* e = &c; e != nullptr; e = e->cause()) {
      if (e->kind() != nullptr) kinds.emplace_back(e->kind(), e->text());
    }
  }
  if (kinds.empty()) {
    if (causes.empty()) return Error(std::move(text));
    return Error(std::move(text), causes.front());
  }
  Error chain(*kinds.back().first, kinds.back().second);
  for (size_t i = kinds.size() - 1; i-- > 0;) chain = Error(*kinds[i].first, kinds[i].second, chain);
  return Error(std::move(text), chain);
}

}  // namespace tq::search
