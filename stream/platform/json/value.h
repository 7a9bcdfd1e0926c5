// A parsed JSON document and the two ways of reading one: the first value of
// a stream (the reference library's Decoder.Decode) or a whole text
// (Unmarshal). Strings are decoded (invalid UTF-8 and lone surrogate escapes
// become U+FFFD); numbers keep their literal text, so "7.5" or "1e3" can be
// read back exactly as written. Nesting up to 10,000 levels is accepted.
// A Value is a plain value type: copying, moving and destroying never
// recurse, so hostile nesting cannot exhaust the stack. A const Value may be
// read from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace tq::json {

namespace detail {
struct Builder;
}

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  Value() = default;  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Bool; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  // REQUIRES isBool().
  bool boolean() const { return bool_; }
  // The decoded text. REQUIRES isString().
  const std::string& str() const { return text_; }
  // The number exactly as written in the input. REQUIRES isNumber().
  std::string_view numberText() const { return text_; }
  // The elements; empty unless isArray().
  const std::vector<Value>& items() const { return items_; }
  // The members in input order, duplicates kept; empty unless isObject().
  const std::vector<Member>& members() const { return members_; }
  // The last member named exactly `name`, or nullptr (also when not an object).
  const Value* find(std::string_view name) const;

 private:
  friend struct detail::Builder;
  // Copies everything but the children.
  void copyScalar(const Value& other);

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;  // string content or number literal
  std::vector<Value> items_;
  std::vector<Member> members_;
};

struct Member {
  std::string key;  // decoded
  Value value;
};

// The first JSON value of `bytes`; whatever follows it is not looked at.
// Fails on empty or blank input, a syntax error, or a value cut short.
Result<Value> parseFirst(std::string_view bytes);

// `bytes` must hold exactly one JSON value, with only white space around it.
Result<Value> parseWhole(std::string_view bytes);

// True when `bytes` is one syntactically valid JSON value (json.Valid).
// Does not look at UTF-8 inside strings.
bool valid(std::string_view bytes);

namespace detail {

// What a Value tree of the checked value at s[p] would take: one Value a
// value, one Member more a member, and the bytes of its strings and keys.
std::size_t treeCost(std::string_view s, std::size_t p);
// The tree of the checked value at s[p].
Value buildTree(std::string_view s, std::size_t p);

}  // namespace detail

}  // namespace tq::json
