#include "platform/json/writer.h"

#include <array>
#include <charconv>
#include <cmath>

#include "platform/json/scanner.h"

namespace tq::json {

namespace {

// What a byte needs inside a string: 0 copy as is, 1 an ASCII escape,
// 2 the start (or a stray part) of a non-ASCII sequence.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Control bytes and the HTML-significant < > &.
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(buf, 6);
    }
  }
}

// U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
bool isLineSeparator(const unsigned char* p, std::size_t len) {
  return len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// The reference library's float text: the shortest digits that read back
// as the same double, in plain form when 1e-6 <= |v| < 1e21, otherwise in
// exponent form with at least one exponent digit (1e-7, 1e+21).
void appendDouble(std::string& out, double v) {
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Lay the scientific digits out in plain form ourselves: to_chars' fixed
  // form prints the exact binary value of large numbers, not the shortest
  // digits padded with zeros.
  std::size_t i = 0;
  if (buf[0] == '-') {
    out.push_back('-');
    i = 1;
  }
  char digits[24];
  std::size_t nd = 0;
  for (; i < n && buf[i] != 'e'; ++i) {
    if (buf[i] != '.') digits[nd++] = buf[i];
  }
  int exp = 0;
  std::from_chars(buf + i + 1 + (buf[i + 1] == '+'), buf + n, exp);
  if (exp >= 0) {
    const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
    if (nd <= intDigits) {
      out.append(digits, nd);
      out.append(intDigits - nd, '0');
    } else {
      out.append(digits, intDigits);
      out.push_back('.');
      out.append(digits + intDigits, nd - intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, nd);
  }
}

}  // namespace

namespace detail {

// Replays a checked raw text through the writer, so that the current layout
// (compact or indented) applies to it.
struct RawEmitter {
  JsonWriter& w;
  void beginObject() { w.beginObject(); }
  void endObject() { w.endObject(); }
  void beginArray() { w.beginArray(); }
  void endArray() { w.endArray(); }
  void key(std::string_view token, bool) {
    w.separate();
    w.writeRawToken(token);
    w.out_.append(w.indented_ ? ": " : ":");
    w.afterKey_ = true;
  }
  void string(std::string_view token, bool) {
    w.beforeValue();
    w.writeRawToken(token);
  }
  void number(std::string_view text) {
    w.beforeValue();
    w.out_.append(text);
  }
  void boolean(bool b) { w.value(b); }
  void null() { w.null(); }
};

}  // namespace detail

// A writer intoPages keeps at most about this much text in its own string:
// below the size the allocator would map by itself, so the string's block
// stays in the heap and is used again for each piece.
constexpr std::size_t kPagePiece = 32 << 10;

void JsonWriter::separate() {
  if (pages_ && out_.size() >= kPagePiece) spill();
  if (open_.empty()) return;
  if (open_.back()) {
    out_.push_back(',');
  } else {
    open_.back() = true;
  }
  if (indented_) newline();
}

void JsonWriter::newline() {
  out_.push_back('\n');
  out_.append(2 * open_.size(), ' ');
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  open_.push_back(false);
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  open_.push_back(false);
}

void JsonWriter::endObject() {
  if (open_.empty()) {
    fail(Error("json: endObject without beginObject"));
    return;
  }
  const bool hadMembers = open_.back();
  open_.pop_back();
  if (hadMembers && indented_) newline();
  out_.push_back('}');
}

void JsonWriter::endArray() {
  if (open_.empty()) {
    fail(Error("json: endArray without beginArray"));
    return;
  }
  const bool hadElements = open_.back();
  open_.pop_back();
  if (hadElements && indented_) newline();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  separate();
  writeString(name);
  out_.append(indented_ ? ": " : ":");
  afterKey_ = true;
}

void JsonWriter::null() {
  beforeValue();
  out_.append("null");
}

void JsonWriter::value(bool b) {
  beforeValue();
  out_.append(b ? "true" : "false");
}

void JsonWriter::value(std::string_view s) {
  beforeValue();
  writeString(s);
}

void JsonWriter::value(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::value(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::value(double v) {
  if (!std::isfinite(v)) {
    fail(Error(fmt::format("json: unsupported value: {}", v)));
    return;
  }
  beforeValue();
  appendDouble(out_, v);
}

void JsonWriter::writeString(std::string_view s) {
  out_.reserve(out_.size() + s.size() + 2);
  out_.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of the bytes not yet copied
  while (p < end) {
    const std::uint8_t cls = kStringClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out_.append(reinterpret_cast<const char*>(run), p - run);
      appendEscape(out_, *p);
      run = ++p;
      continue;
    }
    const std::size_t len = detail::utf8SequenceLength(p, end);
    if (len == 0) {
      // Each byte that is not part of a valid sequence is one U+FFFD.
      out_.append(reinterpret_cast<const char*>(run), p - run);
      out_.append("\\ufffd");
      run = ++p;
    } else if (isLineSeparator(p, len)) {
      out_.append(reinterpret_cast<const char*>(run), p - run);
      out_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += len;
      run = p;
    } else {
      p += len;
    }
  }
  out_.append(reinterpret_cast<const char*>(run), p - run);
  out_.push_back('"');
}

void JsonWriter::writeRawToken(std::string_view token) {
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  const auto* end = p + token.size();
  const auto* run = p;
  for (; p < end; ++p) {
    const unsigned char c = *p;
    if (c == '<' || c == '>' || c == '&') {
      out_.append(reinterpret_cast<const char*>(run), p - run);
      appendEscape(out_, c);
      run = p + 1;
    } else if (c == 0xE2 && end - p >= 3 && isLineSeparator(p, 3)) {
      out_.append(reinterpret_cast<const char*>(run), p - run);
      out_.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 2;
      run = p + 1;
    }
  }
  out_.append(reinterpret_cast<const char*>(run), p - run);
}

void JsonWriter::raw(std::string_view json) {
  // Check the whole text first so that a bad one leaves no partial output.
  detail::IgnoreTokens check;
  auto end = detail::scanValue(json, 0, 0, check);
  if (!end) {
    fail(Error::wrap("json: invalid raw value", end.error()));
    return;
  }
  if (detail::skipSpace(json, *end) != json.size()) {
    fail(Error("json: invalid raw value: more than one value"));
    return;
  }
  detail::RawEmitter emit{*this};
  (void)detail::scanValue(json, 0, 0, emit);
}

void JsonWriter::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

void JsonWriter::spill() {
  if (!pages_->append(out_)) fail(Error("json: no memory for the text"));
  out_.clear();
}

Result<std::string> JsonWriter::finish() && {
  if (error_) return tq::fail(*error_);
  if (!open_.empty()) return tq::fail(Error("json: unclosed object or array"));
  if (pages_) out_.insert(0, pages_->view());
  return std::move(out_);
}

Result<SharedBytes> JsonWriter::finishShared(std::string_view suffix) && {
  if (error_) return tq::fail(*error_);
  if (!open_.empty()) return tq::fail(Error("json: unclosed object or array"));
  out_.append(suffix);
  // Text that never passed a piece stays in its string.
  if (!pages_ || pages_->empty()) return shareBytes(std::move(out_));
  spill();
  if (error_) return tq::fail(*error_);
  return shareBytes(std::move(*pages_));
}

}  // namespace tq::json
