#include "platform/core/shared_bytes.h"

#include <utility>

namespace tq {

namespace {

// The keeper and the view of what it keeps, made together: the view is set
// once the keeper has its final place.
template <class Keeper>
struct held {
  explicit held(Keeper k) : keeper(std::move(k)) {}
  Keeper keeper;
  std::string_view view;
};

template <class Keeper, class View>
SharedBytes share(Keeper keeper, View view) {
  auto h = std::make_shared<held<Keeper>>(std::move(keeper));
  h->view = view(h->keeper);
  return SharedBytes(h, &h->view);
}

}  // namespace

SharedBytes shareBytes(std::string bytes) {
  if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
  return share(std::move(bytes), [](const std::string& s) { return std::string_view(s); });
}

SharedBytes shareBytes(PageBuffer pages) {
  return share(std::move(pages), [](const PageBuffer& p) { return p.view(); });
}

SharedBytes shareBytes(std::shared_ptr<const std::string> bytes) {
  if (!bytes) return nullptr;
  return share(std::move(bytes), [](const std::shared_ptr<const std::string>& s) { return std::string_view(*s); });
}

}  // namespace tq
