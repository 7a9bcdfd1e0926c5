// Typed reading of a JSON text straight into records, with the reference
// library's rules: a wrong JSON type is an error (a string into a number, a
// number with a fraction or exponent into an integer, an object into a
// list ...), null leaves scalars and records as they are and resets
// optionals, lists and maps, unknown members are ignored, and member names
// match exactly first, then without regard to case (Unicode simple folding),
// the last duplicate winning. Records plug in with a free
// `Status readJson(const Node&, T&)` found by argument-dependent lookup:
//   Status readJson(const Node& v, Movie& m) {
//     return ObjectReader(v).field("title", m.title).field("year", m.year).done();
//   }
// The text is read where it lies (see node.h): nothing is built for what no
// record keeps, and what is kept counts against the decode's budget.
// Stateless functions; safe from any thread.
#pragma once

#include <charconv>
#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/node.h"
#include "platform/json/value.h"

namespace tq::json {

namespace detail {
Error typeError(Kind k, std::string_view want);
inline Error typeError(const Node& v, std::string_view want) { return typeError(v.kind(), want); }
Error integerError(std::string_view literal);
}  // namespace detail

// True when a and b are equal under Unicode simple case folding (as the
// reference library's EqualFold: K and the Kelvin sign match, dotless i
// and dotted I match only themselves).
bool equalFold(std::string_view a, std::string_view b);

Status readJson(const Node& v, std::string& out);
Status readJson(const Node& v, bool& out);
// Any number in range; an overflowing one fails, an underflowing one is 0.
Status readJson(const Node& v, double& out);
// Keeps the value as it is, as a tree of its own (number literals as
// written), counted against the budget.
Status readJson(const Node& v, Value& out);
// Keeps the view, for a second reading within the same decode.
Status readJson(const Node& v, Node& out);

// Integers: only a literal without fraction or exponent, within T's range.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status readJson(const Node& v, T& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(detail::typeError(v, "an integer"));
  const std::string_view text = v.numberText();
  T x{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size()) return fail(detail::integerError(text));
  out = x;
  return {};
}

// Each element costs its record's size of the budget.
template <class T, class A>
Status readJson(const Node& v, std::vector<T, A>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return fail(detail::typeError(v, "a list"));
  out.clear();
  return v.forEachElement([&](const Node& e) -> Status {
    if (auto st = v.keep(sizeof(T)); !st) return st;
    return readJson(e, out.emplace_back());
  });
}

// Entries are added to what the map holds; a duplicate key's last value wins.
template <class T, class C, class A>
Status readJson(const Node& v, std::map<std::string, T, C, A>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isObject()) return fail(detail::typeError(v, "an object"));
  return v.forEachMember([&](std::string_view key, const Node& m) -> Status {
    // A map node holds its key and value and about four words besides.
    if (auto st = v.keep(sizeof(T) + key.size() + 64); !st) return st;
    T item{};
    if (auto st = readJson(m, item); !st) return st;
    out.insert_or_assign(std::string(key), std::move(item));
    return {};
  });
}

// A list read with a cap on what it keeps: elements past `max` are counted
// but not read, and an element that `keep` refuses once read is dropped.
// For answers whose lists no real answer makes that long, and whose records
// are useless without some member; `tally` (when given) says what was left
// out, for the source's log line.
struct ListTally {
  std::size_t dropped = 0;  // read, and refused by the test
  std::size_t cut = 0;      // past the cap, not read
};

struct KeepAll {
  template <class T>
  bool operator()(const T&) const {
    return true;
  }
};

template <class T, class A, class Keep>
struct CappedList {
  std::vector<T, A>& out;
  std::size_t max;
  Keep keep;
  ListTally* tally;
};

template <class T, class A, class Keep = KeepAll>
CappedList<T, A, Keep> capped(std::vector<T, A>& out, std::size_t max, Keep keep = {}, ListTally* tally = nullptr) {
  return {out, max, std::move(keep), tally};
}

template <class T, class A, class Keep>
Status readJson(const Node& v, CappedList<T, A, Keep>& list) {
  if (v.isNull()) {
    list.out.clear();
    return {};
  }
  if (!v.isArray()) return fail(detail::typeError(v, "a list"));
  list.out.clear();
  ListTally tally;
  // A hostile list repeats one useless element (an empty object, say)
  // millions of times. An object is its text, so one that begins with the
  // whole text of the last object dropped is that record again: dropped
  // without being read.
  std::string_view lastDropped;
  Status st = v.forEachElement([&](const Node& e) -> Status {
    if (list.out.size() >= list.max) {
      ++tally.cut;
      return {};
    }
    if (!lastDropped.empty() && e.doc().text.substr(e.begin()).starts_with(lastDropped)) {
      ++tally.dropped;
      return {};
    }
    T item{};
    if (auto read = readJson(e, item); !read) return read;
    if (!list.keep(std::as_const(item))) {
      ++tally.dropped;
      if (e.isObject()) lastDropped = e.raw();
      return {};
    }
    if (auto kept = v.keep(sizeof(T)); !kept) return kept;
    list.out.push_back(std::move(item));
    return {};
  });
  if (list.tally) *list.tally = tally;
  return st;
}

// null resets it (a nil pointer), except for a kept Value or Node, which
// holds the null itself (a raw member "null" is present, unlike an absent
// one).
template <class T>
Status readJson(const Node& v, std::optional<T>& out) {
  if constexpr (std::is_same_v<T, Node>) {
    out = v;
    return {};
  } else {
    if (v.isNull()) {
      if constexpr (std::is_same_v<T, Value>) {
        out.emplace();
      } else {
        out.reset();
      }
      return {};
    }
    if (!out) out.emplace();
    return readJson(v, *out);
  }
}

// Reads the members of an object into a record's fields. Declare the fields
// in the record's declaration order; done() then routes each member of the
// object, in input order, to the field named exactly so, or else to the
// first declared field whose name folds equal. Field names must outlive
// done(). null leaves every field alone; anything but an object fails.
// A field may also be a capped list: field("streams", capped(out.streams, N)).
class ObjectReader {
 public:
  explicit ObjectReader(const Node& v) : v_(v) {}
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  template <class T>
  ObjectReader& field(std::string_view name, T& dst) {
    add(Field{name.data(), name.size(), &dst, &readInto<T>});
    return *this;
  }
  // A destination made for this read, such as a capped list; it lives until
  // the end of the full expression, which done() belongs to.
  template <class T>
  ObjectReader& field(std::string_view name, T&& dst)
    requires(!std::is_lvalue_reference_v<T>)
  {
    add(Field{name.data(), name.size(), &dst, &readInto<T>});
    return *this;
  }

  Status done() const;

 private:
  // Trivial, so that the inline table below is left unset until filled: a
  // list of empty objects makes a reader per element, and clearing a table
  // each time cost more than reading the element.
  struct Field {
    const char* nameData;
    std::size_t nameSize;
    void* dst;
    Status (*read)(const Node&, void*);
    std::string_view name() const { return {nameData, nameSize}; }
  };
  template <class T>
  static Status readInto(const Node& v, void* dst) {
    return readJson(v, *static_cast<T*>(dst));
  }
  [[gnu::always_inline]] void add(const Field& f) {
    if (count_ < kInline) {
      inline_[count_] = f;
    } else {
      more_.push_back(f);
    }
    ++count_;
  }
  const Field& at(std::size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

  // Most records have fewer fields than this, so reading one allocates
  // nothing for its field table.
  static constexpr std::size_t kInline = 24;
  const Node& v_;
  Field inline_[kInline];
  std::size_t count_ = 0;
  std::vector<Field> more_;
};

namespace detail {

template <class T>
Status decodeAt(std::string_view bytes, std::size_t begin, T& out, DecodeBudget budget) {
  Doc doc{bytes, budget.bytes, budget.bytes};
  return readJson(Node(&doc, begin), out);
}

}  // namespace detail

// Go's Unmarshal: exactly one value in `bytes`, read into out.
template <class T>
Status decodeWhole(std::string_view bytes, T&& out, DecodeBudget budget) {
  auto span = detail::checkWhole(bytes);
  if (!span) return fail(span.error());
  return detail::decodeAt(bytes, span->first, out, budget);
}

// Go's Decoder.Decode: the first value of `bytes`, read into out; the rest
// is not looked at.
template <class T>
Status decodeFirst(std::string_view bytes, T&& out, DecodeBudget budget) {
  auto span = detail::checkFirst(bytes);
  if (!span) return fail(span.error());
  return detail::decodeAt(bytes.substr(0, span->second), span->first, out, budget);
}

// The name the architecture notes use for the parsed document.
using JsonValue = Value;

}  // namespace tq::json
