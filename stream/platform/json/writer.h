// JsonWriter: a streaming JSON encoder that appends to one string and writes
// exactly what the reference library's encoder writes: HTML-safe string
// escaping, shortest round-trip floats, members in the order written, map
// keys in byte order, and an indented layout equal to MarshalIndent(v, "", "  ").
// Records plug in through a free `void writeJson(JsonWriter&, const T&)`
// found by argument-dependent lookup:
//   void writeJson(JsonWriter& w, const Movie& m) {
//     w.beginObject(); w.field("title", m.title); w.fieldOpt("year", m.year); w.endObject();
//   }
// A failure (NaN or an infinity, an invalid raw value) is recorded, writing
// goes on, and ok()/error() report it; the text is then not to be used.
// A JsonWriter is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/page_buffer.h"
#include "platform/core/shared_bytes.h"

namespace tq::json {

enum class Layout { Compact, Indented };

class JsonWriter;

namespace detail {
struct RawEmitter;
}

// A type with a user-supplied writeJson overload.
template <class T>
concept JsonWritable = requires(JsonWriter& w, const T& v) { writeJson(w, v); };

class JsonWriter {
 public:
  explicit JsonWriter(Layout layout = Layout::Compact) : indented_(layout == Layout::Indented) {}

  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // The next member's name; a value must follow.
  void key(std::string_view name);

  void null();
  void value(std::nullptr_t) { null(); }
  void value(bool b);
  void value(std::string_view s);
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(std::int64_t v);
  void value(std::uint64_t v);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void value(T v) {
    if constexpr (std::is_signed_v<T>) {
      value(static_cast<std::int64_t>(v));
    } else {
      value(static_cast<std::uint64_t>(v));
    }
  }
  // Fails on NaN and infinities.
  void value(double v);
  // A float's shortest digits differ from its double's: not supported.
  void value(float) = delete;

  template <class T, class A>
  void value(const std::vector<T, A>& list) {
    beginArray();
    for (const auto& item : list) value(item);
    endArray();
  }
  // nullopt is written null (an absent list or map, a nil pointer).
  template <class T>
  void value(const std::optional<T>& v) {
    if (v) {
      value(*v);
    } else {
      null();
    }
  }
  // Keys come out in byte order, which is std::map's order for std::string.
  template <class T, class C, class A>
    requires(std::same_as<C, std::less<std::string>> || std::same_as<C, std::less<>>)
  void value(const std::map<std::string, T, C, A>& map) {
    beginObject();
    for (const auto& [k, v] : map) {
      key(k);
      value(v);
    }
    endObject();
  }
  template <JsonWritable T>
  void value(const T& v) {
    writeJson(*this, v);
  }

  // A JSON text passed through (json.RawMessage): checked, then written
  // compacted (or re-indented) with HTML escaping; number literals, existing
  // escapes and member order are kept. An invalid or blank text fails.
  void raw(std::string_view json);

  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  // omitempty: left out when "", 0, 0.0, false, nullopt, or an empty list or
  // map. A record value is always written.
  template <class T>
  void fieldOpt(std::string_view name, const T& v) {
    if (!isEmpty(v)) field(name, v);
  }

  // Records a failure; the first one is kept. For writeJson overloads that
  // have their own rules.
  void fail(Error e);
  bool ok() const { return !error_; }
  // The first failure, or nullptr.
  const Error* error() const { return error_ ? &*error_ : nullptr; }

  // The text from here on goes on pages of its own (PageBuffer) as it is
  // written, a few KiB at a time: for an answer that may be large, which
  // then never grows by doubling in the heap of the thread that writes it,
  // and is handed over by finishShared as it stands, with no copy. A small
  // text never leaves the writer's own string. Call before writing.
  void intoPages() { pages_.emplace(); }

  // The text so far (complete once every container is closed); not for a
  // writer intoPages.
  const std::string& str() const { return out_; }
  // Hands over the text, whatever happened; not for a writer intoPages.
  std::string take() { return std::move(out_); }
  // The text, or the first failure.
  Result<std::string> finish() &&;
  // The text followed by `suffix` as shared bytes (its pages themselves for
  // a writer intoPages), or the first failure.
  Result<SharedBytes> finishShared(std::string_view suffix = {}) &&;

 private:
  friend struct detail::RawEmitter;

  static bool isEmpty(std::string_view s) { return s.empty(); }
  static bool isEmpty(const std::string& s) { return s.empty(); }
  static bool isEmpty(const char* s) { return *s == '\0'; }
  static bool isEmpty(bool b) { return !b; }
  template <std::integral T>
  static bool isEmpty(const T& v) {
    return v == 0;
  }
  static bool isEmpty(double v) { return v == 0; }  // -0 too
  template <class T, class A>
  static bool isEmpty(const std::vector<T, A>& v) {
    return v.empty();
  }
  template <class K, class T, class C, class A>
  static bool isEmpty(const std::map<K, T, C, A>& v) {
    return v.empty();
  }
  // An optional list or map stands for a nil-able one: empty or absent are
  // both left out. Any other optional (a pointer) only when absent.
  template <class T>
  static bool isEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (requires { v->empty(); } && !std::is_convertible_v<T, std::string_view>) {
      return v->empty();
    } else {
      return false;
    }
  }
  template <class T>
  static bool isEmpty(const T&) {
    return false;
  }

  // Separator and line break before a value or a key.
  void separate();
  void beforeValue() {
    if (afterKey_) {
      afterKey_ = false;
    } else {
      separate();
    }
  }
  void newline();
  void writeString(std::string_view s);
  // Copies a checked token, escaping < > & U+2028 U+2029 as the encoder does.
  void writeRawToken(std::string_view token);

  // Moves the text so far onto the pages.
  void spill();

  std::string out_;
  std::optional<PageBuffer> pages_;  // the text before out_, for a writer intoPages
  // One entry per open container: whether it has an element yet.
  std::vector<bool> open_;
  bool afterKey_ = false;
  bool indented_;
  std::optional<Error> error_;
};

// The JSON text of v (json.Marshal, or MarshalIndent(v, "", "  ")).
template <class T>
Result<std::string> toJson(const T& v, Layout layout = Layout::Compact) {
  JsonWriter w(layout);
  w.value(v);
  return std::move(w).finish();
}

// The text and one "\n", as the reference library's Encoder.Encode writes.
template <class T>
Result<std::string> encode(const T& v) {
  JsonWriter w;
  w.value(v);
  auto text = std::move(w).finish();
  if (text) text->push_back('\n');
  return text;
}

}  // namespace tq::json
