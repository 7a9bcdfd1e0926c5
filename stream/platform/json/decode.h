// Typed reading of a parsed Value, with the reference library's rules:
// a wrong JSON type is an error (a string into a number, a number with a
// fraction or exponent into an integer, an object into a list ...), null
// leaves scalars and records as they are and resets optionals, lists and
// maps, unknown members are ignored, and member names match exactly first,
// then without regard to case (Unicode simple folding), the last duplicate
// winning. Records plug in with a free `Status readJson(const Value&, T&)`
// found by argument-dependent lookup:
//   Status readJson(const Value& v, Movie& m) {
//     return ObjectReader(v).field("title", m.title).field("year", m.year).done();
//   }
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
#include "platform/json/value.h"

namespace tq::json {

namespace detail {
Error typeError(const Value& v, std::string_view want);
Error integerError(std::string_view literal);
}  // namespace detail

// True when a and b are equal under Unicode simple case folding (as the
// reference library's EqualFold: K and the Kelvin sign match, dotless i
// and dotted I match only themselves).
bool equalFold(std::string_view a, std::string_view b);

Status readJson(const Value& v, std::string& out);
Status readJson(const Value& v, bool& out);
// Any number in range; an overflowing one fails, an underflowing one is 0.
Status readJson(const Value& v, double& out);
// Keeps the value as it is (a raw member for a second reading, with number
// literals as written).
Status readJson(const Value& v, Value& out);

// Integers: only a literal without fraction or exponent, within T's range.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status readJson(const Value& v, T& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(detail::typeError(v, "an integer"));
  const std::string_view text = v.numberText();
  T x{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
  if (ec != std::errc() || end != text.data() + text.size()) return fail(detail::integerError(text));
  out = x;
  return {};
}

template <class T, class A>
Status readJson(const Value& v, std::vector<T, A>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isArray()) return fail(detail::typeError(v, "a list"));
  const auto& items = v.items();
  out.clear();
  out.resize(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto st = readJson(items[i], out[i]); !st) return st;
  }
  return {};
}

// Entries are added to what the map holds; a duplicate key's last value wins.
template <class T, class C, class A>
Status readJson(const Value& v, std::map<std::string, T, C, A>& out) {
  if (v.isNull()) {
    out.clear();
    return {};
  }
  if (!v.isObject()) return fail(detail::typeError(v, "an object"));
  for (const auto& m : v.members()) {
    T item{};
    if (auto st = readJson(m.value, item); !st) return st;
    out.insert_or_assign(m.key, std::move(item));
  }
  return {};
}

// null resets it (a nil pointer), except for a kept Value, which holds the
// null itself (a raw member "null" is present, unlike an absent one).
template <class T>
Status readJson(const Value& v, std::optional<T>& out) {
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

// Reads the members of an object into a record's fields. Declare the fields
// in the record's declaration order; done() then routes each member of the
// object, in input order, to the field named exactly so, or else to the
// first declared field whose name folds equal. Field names must outlive
// done(). null leaves every field alone; anything but an object fails.
class ObjectReader {
 public:
  explicit ObjectReader(const Value& v) : v_(v) {}

  template <class T>
  ObjectReader& field(std::string_view name, T& dst) {
    fields_.push_back(Field{name, &dst, &readInto<T>});
    return *this;
  }

  Status done() const;

 private:
  struct Field {
    std::string_view name;
    void* dst;
    Status (*read)(const Value&, void*);
  };
  template <class T>
  static Status readInto(const Value& v, void* dst) {
    return readJson(v, *static_cast<T*>(dst));
  }

  const Value& v_;
  std::vector<Field> fields_;
};

// Go's Unmarshal: exactly one value in `bytes`, read into out.
template <class T>
Status decodeWhole(std::string_view bytes, T& out) {
  auto v = parseWhole(bytes);
  if (!v) return fail(v.error());
  return readJson(*v, out);
}

// Go's Decoder.Decode: the first value of `bytes`, read into out; the rest
// is not looked at.
template <class T>
Status decodeFirst(std::string_view bytes, T& out) {
  auto v = parseFirst(bytes);
  if (!v) return fail(v.error());
  return readJson(*v, out);
}

// The name the architecture notes use for the parsed document.
using JsonValue = Value;

}  // namespace tq::json
