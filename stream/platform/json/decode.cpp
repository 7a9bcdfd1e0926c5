/*
 * Turns views of a checked JSON text into strings, bools, doubles, kept trees and record fields. A
 * reader first lets null pass, then tests the kind, and writes its destination only once the value
 * has been read. Readers that keep memory charge the decode's shared budget through the node. A
 * record's reader walks the object once and sends each member to the matching field's own reader,
 * so nested records recurse through the same path.
 */
#include "platform/json/decode.h"

#include "platform/text/case.h"


#include <fmt/format.h>

namespace tq::json {

namespace {

// The article is part of the name because typeError puts it straight into a sentence, as in
// "cannot read a list into a string".
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a bool";
    case Kind::Number: return "a number";
    case Kind::String: return "a string";
    case Kind::Array: return "a list";
    case Kind::Object: return "an object";
  }
  return "a value";
}


// For a literal that from_chars finds out of range: true when it is too
// small (reads as zero) rather than too large.
bool underflows(std::string_view t) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  long long magnitude = 0;  // decimal exponent of the first nonzero digit, before the 'e' part
  bool seen = false;
  long long intDigits = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++intDigits) {
    if (!seen && t[i] != '0') {
      seen = true;
      magnitude = -intDigits;  // fixed up below once the count is known
    }
  }
  if (seen) magnitude += intDigits - 1;
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (long long j = 1; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++j) {
      if (!seen && t[i] != '0') {
        seen = true;
        magnitude = -j;
      }
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) {
      // Growth stops once exp reaches a billion, so it stays under ten billion and a very long
      // exponent cannot overflow it.
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (negative) exp = -exp;
  }
  return magnitude + exp < 0;
}

}  // namespace

namespace detail {

Error typeError(Kind k, std::string_view want) {
  return Error(fmt::format("json: cannot read {} into {}", kindName(k), want));
}

Error integerError(std::string_view literal) {
  return Error(fmt::format("json: cannot read the number {} into an integer", literal));
}

}  // namespace detail

bool equalFold(std::string_view a, std::string_view b) { return text::equalFold(a, b); }

Status readJson(const Node& v, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return fail(detail::typeError(v, "a string"));
  out = v.str();
  // Short strings live inside their record, already counted with it.
  if (out.size() > 15) return v.keep(out.size());
  return {};
}

Status readJson(const Node& v, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return fail(detail::typeError(v, "a bool"));
  out = v.boolean();
  return {};
}

Status readJson(const Node& v, double& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return fail(detail::typeError(v, "a number"));
  const std::string_view t = v.numberText();
  double x = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec == std::errc::result_out_of_range && underflows(t)) {
    // The sign survives underflow: "-1e-400" reads as -0.0.
    x = t[0] == '-' ? -0.0 : 0.0;
  } else if (ec != std::errc() || end != t.data() + t.size()) {
    return fail(Error(fmt::format("json: the number {} is out of range", t)));
  }
  out = x;
  return {};
}

Status readJson(const Node& v, Value& out) {
  const std::string_view text = v.doc().text;
  // Charged before building, so a value over budget is refused without its tree being made. Null
  // is not special here; it is kept as a value.
  if (auto st = v.keep(detail::treeCost(text, v.begin())); !st) return st;
  out = detail::buildTree(text, v.begin());
  return {};
}

Status readJson(const Node& v, Node& out) {
  // Copies only the view, charging nothing; reading the copy later draws on the same budget.
  out = v;
  return {};
}

Status ObjectReader::done() const {
  if (v_.isNull()) return {};
  if (!v_.isObject()) return fail(detail::typeError(v_, "an object"));
  return v_.forEachMember([this](std::string_view key, const Node& value) -> Status {
    const Field* target = nullptr;
    // The exact pass covers the whole table before any folding: with fields "ID" and "id" declared
    // in that order, a member "id" reaches the second.
    for (std::size_t i = 0; i < count_; ++i) {
      if (at(i).name() == key) {
        target = &at(i);
        break;
      }
    }
    if (!target) {
      for (std::size_t i = 0; i < count_; ++i) {
        if (equalFold(at(i).name(), key)) {
          target = &at(i);
          break;
        }
      }
    }
    // The skipped value's end is still unknown, so the walk finds it by scanning.
    if (!target) return {};  // unknown members are ignored
    // Each enclosing record adds its member name to the error, outermost first. Fields read before
    // the failure keep their new values.
    if (auto st = target->read(value, target->dst); !st) {
      return fail(Error::wrap(fmt::format("in member \"{}\"", target->name()), st.error()));
    }
    return {};
  });
}

}  // namespace tq::json
