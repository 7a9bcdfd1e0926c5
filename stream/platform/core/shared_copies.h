// One copy of equal bytes among those who hold them at the same time: while
// any holder keeps the copy handed out under a key, the same bytes offered
// under that key get that copy back instead of being kept again. Nothing is
// kept once its last holder lets go. Safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tq {

class SharedCopies {
 public:
  // The copy held under `key` when it holds the same bytes as `bytes`;
  // otherwise `bytes` itself, now the copy under `key`.
  std::shared_ptr<const std::string> share(std::string_view key, std::string bytes);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<const std::string>, std::less<>> copies_;
};

}  // namespace tq
