#include "platform/http/headers.h"

#include <algorithm>

namespace tq::http {

namespace {

bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    // A name that is not a token (a space before the colon, a control byte)
    // is kept byte for byte, so it still round-trips.
    if (!isTokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

std::string Headers::get(std::string_view name) const {
  const std::string key = canonicalHeaderKey(name);
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  const std::string key = canonicalHeaderKey(name);
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  const std::string key = canonicalHeaderKey(name);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
}

void Headers::set(std::string_view name, std::string_view value) {
  const std::string key = canonicalHeaderKey(name);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) {
    entries_.emplace_back(key, std::string(value));
    return;
  }
  it->second = std::string(value);
  auto firstPos = it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + firstPos + 1, entries_.end(),
                                [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(canonicalHeaderKey(name), std::string(value));
}

void Headers::del(std::string_view name) {
  const std::string key = canonicalHeaderKey(name);
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; }),
                 entries_.end());
}

}  // namespace tq::http
