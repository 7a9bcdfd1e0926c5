// Node: a view of one value inside a JSON text that was checked whole, so
// that a typed reader walks the text itself and keeps only what it reads
// into its records. Nothing is built for a member no record asks for, and a
// list is read one element at a time, so what a decode costs is what its
// records cost, never a tree of every value of the text.
//
// What a decode keeps is also counted against its DecodeBudget: each list
// element (its record's size), each decoded string and each value kept whole
// (a Value). Past the budget the decode fails, so an answer made of many
// small elements cannot cost hundreds of times its size.
//
// A Node is valid only while the decode that made it runs (it points into
// the text). Reading a Node is safe from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.h"
#include "platform/json/value.h"

namespace tq::json {

// The most bytes one decode may keep. Callers reading an outside answer
// derive it from the answer's body limit (budgetFor).
struct DecodeBudget {
  std::size_t bytes = 0;
};

// For text this program wrote itself (its state files, its own answers in
// tests): no budget.
inline constexpr DecodeBudget kUnlimited{std::numeric_limits<std::size_t>::max()};

// Twice the body limit and 16 MiB besides. Records of a real answer take
// about what its text does, or several times that for sparse records (a
// manifest's catalogues, rows of an identifier alone), and a real answer is
// far below its limit; an answer of empty elements reaches the budget long
// before its body reaches the limit.
constexpr DecodeBudget budgetFor(std::size_t bodyLimit) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kFloor = 16u << 20;
  return {bodyLimit > (kMax - kFloor) / 2 ? kMax : bodyLimit * 2 + kFloor};
}

namespace detail {

// One decode's text and what is left of its budget.
struct Doc {
  std::string_view text;
  std::size_t left = 0;
  std::size_t budget = 0;
};

}  // namespace detail

class Node {
 public:
  Node(detail::Doc* doc, std::size_t begin) : doc_(doc), begin_(begin) {}

  Kind kind() const;
  bool isNull() const { return kind() == Kind::Null; }
  bool isBool() const { return kind() == Kind::Bool; }
  bool isNumber() const { return kind() == Kind::Number; }
  bool isString() const { return kind() == Kind::String; }
  bool isArray() const { return kind() == Kind::Array; }
  bool isObject() const { return kind() == Kind::Object; }

  // REQUIRES isBool().
  bool boolean() const;
  // The decoded text (invalid UTF-8 and lone surrogates become U+FFFD).
  // REQUIRES isString().
  std::string str() const;
  // The number exactly as written. REQUIRES isNumber().
  std::string_view numberText() const;
  // The value's exact text, without the white space around it.
  std::string_view raw() const;

  // The last member named exactly `name`; nothing when there is none or this
  // is not an object.
  std::optional<Node> find(std::string_view name) const;

  // Calls fn(const Node&) -> Status for each element in order, stopping at
  // the first failure, which it returns. REQUIRES isArray().
  template <class F>
  Status forEachElement(F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    return elements([](void* f, const Node& n) { return (*static_cast<Fn*>(f))(n); }, &fn);
  }
  // Calls fn(std::string_view key, const Node&) -> Status for each member in
  // input order, duplicates included; the key is decoded and valid only
  // during the call. REQUIRES isObject().
  template <class F>
  Status forEachMember(F&& fn) const {
    using Fn = std::remove_reference_t<F>;
    return members([](void* f, std::string_view k, const Node& n) { return (*static_cast<Fn*>(f))(k, n); }, &fn);
  }

  // Counts `bytes` against the decode's budget; fails once it is spent.
  Status keep(std::size_t bytes) const;

  // The offset just past the value (found by scanning it when no reading did).
  std::size_t end() const;
  std::size_t begin() const { return begin_; }
  const detail::Doc& doc() const { return *doc_; }

 private:
  Status elements(Status (*fn)(void*, const Node&), void* ctx) const;
  Status members(Status (*fn)(void*, std::string_view, const Node&), void* ctx) const;

  detail::Doc* doc_;
  std::size_t begin_;
  // Set by whatever read the value to its end, so the reader of the
  // enclosing list or object goes on from there without scanning it again.
  mutable std::size_t end_ = std::string_view::npos;
};

namespace detail {

// The first value of `bytes` checked whole (syntax and nesting): the offset
// of its first byte and the offset just past it.
Result<std::pair<std::size_t, std::size_t>> checkFirst(std::string_view bytes);
// As checkFirst, and nothing but white space may follow.
Result<std::pair<std::size_t, std::size_t>> checkWhole(std::string_view bytes);

}  // namespace detail

}  // namespace tq::json
