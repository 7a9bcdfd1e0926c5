/*
 * Checks a JSON text once, then walks it by offsets, relying on that check instead of testing
 * bounds or syntax again. A list or object hands its callback one child view at a time and resumes
 * where that child ends. Each view remembers its end once something has found it, which spares a
 * second scan of values already read. Views of one decode share a Doc, and so one remaining
 * budget.
 */
#include "platform/json/node.h"

#include <fmt/format.h>

#include "platform/json/scanner.h"

namespace tq::json {

using detail::skipSpace;

namespace detail {

// Gives offsets into the original text: "  12 x" yields 2 and 4. What follows the value is left to
// checkWhole, which refuses that text at the x.
Result<std::pair<std::size_t, std::size_t>> checkFirst(std::string_view bytes) {
  IgnoreTokens ignore;
  auto end = scanValue(bytes, 0, 0, ignore);
  if (!end) return fail(end.error());
  return std::pair{skipSpace(bytes, 0), *end};
}

Result<std::pair<std::size_t, std::size_t>> checkWhole(std::string_view bytes) {
  auto span = checkFirst(bytes);
  if (!span) return span;
  const std::size_t p = skipSpace(bytes, span->second);
  if (p != bytes.size()) return fail(Error(syntaxError(bytes, p).text() + " after the top-level value"));
  return span;
}

}  // namespace detail

// The first byte settles the kind without a scan. In checked text, whatever reaches the default is
// a digit or a minus sign.
Kind Node::kind() const {
  switch (doc_->text[begin_]) {
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    case '"': return Kind::String;
    case 't':
    case 'f': return Kind::Bool;
    case 'n': return Kind::Null;
    default: return Kind::Number;
  }
}

bool Node::boolean() const {
  const bool b = doc_->text[begin_] == 't';
  end_ = begin_ + (b ? 4 : 5);
  return b;
}

std::string Node::str() const {
  const std::string_view s = doc_->text;
  bool plain = false;
  end_ = detail::scanString(s, begin_, &plain);
  std::string out;
  if (plain) {
    // Drops both quotes: a string of three plain characters at offset 10 ends at 15, so three
    // bytes are copied from 11.
    out.assign(s.substr(begin_ + 1, end_ - begin_ - 2));
  } else {
    detail::unquote(s.substr(begin_, end_ - begin_), out);
  }
  return out;
}

std::string_view Node::numberText() const {
  end_ = detail::scanNumber(doc_->text, begin_);
  return doc_->text.substr(begin_, end_ - begin_);
}

std::string_view Node::raw() const { return doc_->text.substr(begin_, end() - begin_); }

std::size_t Node::end() const {
  // npos means no reading has found the end yet; the result is stored, so repeated calls cost
  // nothing more.
  if (end_ != std::string_view::npos) return end_;
  const std::string_view s = doc_->text;
  switch (kind()) {
    case Kind::String: {
      bool plain = false;
      end_ = detail::scanString(s, begin_, &plain);
      break;
    }
    case Kind::Number: end_ = detail::scanNumber(s, begin_); break;
    case Kind::Bool: end_ = begin_ + (s[begin_] == 't' ? 4 : 5); break;
    case Kind::Null: end_ = begin_ + 4; break;
    default: {
      // The text was checked whole, so this scan cannot fail; the depth
      // given is only the scanner's bound, already met once.
      detail::IgnoreTokens ignore;
      end_ = detail::scanValue(s, begin_, 0, ignore).value_or(s.size());
    }
  }
  return end_;
}

Status Node::keep(std::size_t bytes) const {
  // Comparing before subtracting keeps the unsigned remainder from wrapping. A refusal also
  // empties the budget: with 60 left, a request for 80 fails, and so does a later one for 10.
  if (bytes > doc_->left) {
    doc_->left = 0;
    return failf("json: decoding the answer would keep more than {} bytes", doc_->budget);
  }
  doc_->left -= bytes;
  return {};
}

Status Node::elements(Status (*fn)(void*, const Node&), void* ctx) const {
  const std::string_view s = doc_->text;
  std::size_t p = skipSpace(s, begin_ + 1);
  // An empty list is settled here because the loop expects a value at p.
  if (s[p] == ']') {
    end_ = p + 1;
    return {};
  }
  for (;;) {
    Node child(doc_, p);
    // A failing callback ends the walk at once, leaving this list's own end unset.
    if (auto st = fn(ctx, child); !st) return st;
    // In "[1, 2]" the first child spans 1 to 2, the comma is at 2 and the next child starts at 4.
    p = skipSpace(s, child.end());
    if (s[p] == ']') {
      end_ = p + 1;
      return {};
    }
    p = skipSpace(s, p + 1);  // the comma
  }
}

Status Node::members(Status (*fn)(void*, std::string_view, const Node&), void* ctx) const {
  const std::string_view s = doc_->text;
  std::size_t p = skipSpace(s, begin_ + 1);
  if (s[p] == '}') {
    end_ = p + 1;
    return {};
  }
  // Shared by all escaped keys of this object, so the next one overwrites it; plain keys point
  // into the text instead.
  std::string decoded;
  for (;;) {
    bool plain = false;
    const std::size_t keyEnd = detail::scanString(s, p, &plain);
    std::string_view key;
    if (plain) {
      key = s.substr(p + 1, keyEnd - p - 2);
    } else {
      decoded.clear();
      detail::unquote(s.substr(p, keyEnd - p), decoded);
      key = decoded;
    }
    // The inner skip reaches the colon and the outer one the value: in {"a" : 1} the key ends at
    // 4, the colon is at 5 and the value at 7.
    p = skipSpace(s, skipSpace(s, keyEnd) + 1);  // past the colon
    Node child(doc_, p);
    if (auto st = fn(ctx, key, child); !st) return st;
    p = skipSpace(s, child.end());
    if (s[p] == '}') {
      end_ = p + 1;
      return {};
    }
    p = skipSpace(s, p + 1);  // the comma
  }
}

std::optional<Node> Node::find(std::string_view name) const {
  if (!isObject()) return std::nullopt;
  std::optional<Node> found;
  (void)forEachMember([&](std::string_view key, const Node& n) -> Status {
    // The walk goes on after a match so that a later duplicate replaces it, which means each call
    // passes over the whole object.
    if (key == name) found = Node(doc_, n.begin());
    return {};
  });
  return found;
}

}  // namespace tq::json
