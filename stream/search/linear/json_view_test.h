// A small read-only view of a parsed JSON answer for test assertions:
// v["a"]["b"].str(); a missing member reads as null, "", 0 or false.
#pragma once

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "platform/json/value.h"

namespace tq::search::testing {

// Each view holds its own value through v_, which both constructors fill, so the readers never
// check it for null. A member or element is put into a new J, which stays usable after its parent
// is gone.
class J {
 public:
  J() : v_(std::make_shared<json::Value>()) {}
  explicit J(json::Value v) : v_(std::make_shared<json::Value>(std::move(v))) {}
  // Text that does not parse gives a null view, so it reads just like a missing member.
  static J parse(std::string_view text) {
    auto v = json::parseFirst(text);
    return v ? J(std::move(*v)) : J();
  }
  J operator[](std::string_view name) const {
    const json::Value* m = v_->find(name);
    return m ? J(*m) : J();
  }
  bool has(std::string_view name) const { return v_->find(name) != nullptr; }
  std::string str() const { return v_->isString() ? v_->str() : std::string(); }
  int64_t integer() const {
    if (!v_->isNumber()) return 0;
    int64_t out = 0;
    auto t = v_->numberText();
    // Parsing stops at the first character that is not part of an integer, so 12.5 reads as 12; a
    // number outside the int64_t range leaves out at 0.
    std::from_chars(t.data(), t.data() + t.size(), out);
    return out;
  }
  bool boolean() const { return v_->isBool() && v_->boolean(); }
  std::vector<J> items() const {
    std::vector<J> out;
    for (const auto& i : v_->items()) out.emplace_back(i);
    return out;
  }
  const json::Value& raw() const { return *v_; }

 private:
  std::shared_ptr<json::Value> v_;
};

}  // namespace tq::search::testing
