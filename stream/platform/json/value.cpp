/*
 * Turns JSON text into a tree of Value nodes, and copies and frees such trees with explicit work
 * lists instead of recursion. detail::scanValue walks the text and reports tokens to a handler:
 * Builder grows the tree from them, while CostCounter only adds up sizes. parseFirst and
 * parseWhole hand over the builder's root only after the scan has succeeded, so a failed parse
 * gives an error and no partial tree.
 */
#include "platform/json/value.h"

#include <utility>

#include "platform/json/scanner.h"

namespace tq::json {

namespace {

bool hasChildren(const Value& v) { return !v.items().empty() || !v.members().empty(); }

}  // namespace

void Value::copyScalar(const Value& other) {
  kind_ = other.kind_;
  bool_ = other.bool_;
  text_ = other.text_;
}

Value::Value(const Value& other) {
  copyScalar(other);
  // Copy the tree level by level with an explicit work list.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (!src->items_.empty()) {
      // Sized once, before a child's address is taken, so the pointers put on the work list stay
      // valid.
      dst->items_.resize(src->items_.size());
      for (std::size_t i = 0; i < src->items_.size(); ++i) {
        dst->items_[i].copyScalar(src->items_[i]);
        // A leaf is finished by copyScalar. For [1,[2]] only the inner array is queued.
        if (hasChildren(src->items_[i])) work.emplace_back(&src->items_[i], &dst->items_[i]);
      }
    }
    if (!src->members_.empty()) {
      dst->members_.resize(src->members_.size());
      for (std::size_t i = 0; i < src->members_.size(); ++i) {
        dst->members_[i].key = src->members_[i].key;
        dst->members_[i].value.copyScalar(src->members_[i].value);
        if (hasChildren(src->members_[i].value)) work.emplace_back(&src->members_[i].value, &dst->members_[i].value);
      }
    }
  }
}

Value::Value(Value&& other) noexcept
    : kind_(other.kind_),
      bool_(other.bool_),
      text_(std::move(other.text_)),
      items_(std::move(other.items_)),
      members_(std::move(other.members_)) {
  // The children have moved away; without this a moved-from array would still report isArray().
  other.kind_ = Kind::Null;
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before *this changes, so assigning a value from one of its own
  // descendants works.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Also keeps `other` alive until its content is taken when it is a descendant of *this.
    Value old(std::move(*this));  // destroyed without recursion below
    kind_ = other.kind_;
    bool_ = other.bool_;
    text_ = std::move(other.text_);
    items_ = std::move(other.items_);
    members_ = std::move(other.members_);
    other.kind_ = Kind::Null;
  }
  return *this;
}

Value::~Value() {
  // Ends the recursion too: the nodes cleared by drain below have no children left and return
  // here.
  if (!hasChildren(*this)) return;
  // Move grandchildren out before a child dies, so no destructor recurses
  // more than one level.
  std::vector<Value> pending;
  auto drain = [&pending](Value& v) {
    for (auto& c : v.items_) {
      if (hasChildren(c)) pending.push_back(std::move(c));
    }
    v.items_.clear();
    for (auto& m : v.members_) {
      if (hasChildren(m.value)) pending.push_back(std::move(m.value));
    }
    v.members_.clear();
  };
  drain(*this);
  while (!pending.empty()) {
    // Taken out before drain runs, since drain pushes onto pending and may move its storage.
    Value v = std::move(pending.back());
    pending.pop_back();
    drain(v);
  }
}

const Value* Value::find(std::string_view name) const {
  // Searching from the back makes the last duplicate win: in {"a":1,"a":2}, "a" finds 2.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key == name) return &it->value;
  }
  return nullptr;
}

namespace detail {

// Builds a Value from the scanner's tokens.
struct Builder {
  Value root;
  // These pointers stay valid because only the innermost container grows; its parent gets another
  // element only after endObject or endArray has popped it.
  std::vector<Value*> path;  // the open containers, innermost last
  std::string pendingKey;    // the key of the member whose value comes next

  Value& slot() {
    if (path.empty()) return root;
    Value* top = path.back();
    if (top->kind_ == Kind::Array) return top->items_.emplace_back();
    // The member is added when its value starts, not at key(), so pendingKey has to hold the name
    // in between.
    top->members_.push_back(Member{std::move(pendingKey), Value()});
    pendingKey.clear();
    return top->members_.back().value;
  }
  void beginObject() {
    Value& v = slot();
    v.kind_ = Kind::Object;
    path.push_back(&v);
  }
  void beginArray() {
    Value& v = slot();
    v.kind_ = Kind::Array;
    path.push_back(&v);
  }
  void endObject() { path.pop_back(); }
  void endArray() { path.pop_back(); }
  void key(std::string_view token, bool plain) {
    pendingKey.clear();
    if (plain) {
      // The token includes its quotes: "id" is four bytes, of which the middle two are kept.
      pendingKey.assign(token.substr(1, token.size() - 2));
    } else {
      unquote(token, pendingKey);
    }
  }
  void string(std::string_view token, bool plain) {
    Value& v = slot();
    v.kind_ = Kind::String;
    if (plain) {
      v.text_.assign(token.substr(1, token.size() - 2));
    } else {
      unquote(token, v.text_);
    }
  }
  void number(std::string_view text) {
    Value& v = slot();
    v.kind_ = Kind::Number;
    v.text_.assign(text);
  }
  void boolean(bool b) {
    Value& v = slot();
    v.kind_ = Kind::Bool;
    v.bool_ = b;
  }
  // A fresh slot is already Kind::Null.
  void null() { slot(); }
};

namespace {

struct CostCounter {
  std::size_t cost = 0;
  void value() { cost += sizeof(Value); }
  void beginObject() { value(); }
  void endObject() {}
  void beginArray() { value(); }
  void endArray() {}
  // The member's Value is left out here because the value call that follows adds it. {"a":1} comes
  // to sizeof(Value) + sizeof(Member) + 4: three bytes for the quoted key, one for the number.
  void key(std::string_view token, bool) { cost += sizeof(Member) - sizeof(Value) + token.size(); }
  void string(std::string_view token, bool) { cost += sizeof(Value) + token.size(); }
  void number(std::string_view text) { cost += sizeof(Value) + text.size(); }
  void boolean(bool) { value(); }
  void null() { value(); }
};

}  // namespace

std::size_t treeCost(std::string_view s, std::size_t p) {
  CostCounter c;
  (void)scanValue(s, p, 0, c);
  return c.cost;
}

Value buildTree(std::string_view s, std::size_t p) {
  Builder b;
  (void)scanValue(s, p, 0, b);
  // root is a member, so without std::move the whole tree would be copied.
  return std::move(b.root);
}

}  // namespace detail

Result<Value> parseFirst(std::string_view bytes) {
  detail::Builder b;
  auto end = detail::scanValue(bytes, 0, 0, b);
  if (!end) return fail(end.error());
  return std::move(b.root);
}

Result<Value> parseWhole(std::string_view bytes) {
  detail::Builder b;
  auto end = detail::scanValue(bytes, 0, 0, b);
  if (!end) return fail(end.error());
  std::size_t p = detail::skipSpace(bytes, *end);
  // For "1 2" the scan ends at 1 and skipSpace at 2, short of the size 3, so the text is refused.
  if (p != bytes.size()) return fail(Error(detail::syntaxError(bytes, p).text() + " after the top-level value"));
  return std::move(b.root);
}

bool valid(std::string_view bytes) {
  detail::IgnoreTokens h;
  auto end = detail::scanValue(bytes, 0, 0, h);
  return end && detail::skipSpace(bytes, *end) == bytes.size();
}

}  // namespace tq::json
