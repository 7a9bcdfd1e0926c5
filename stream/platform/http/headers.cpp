/*
 * Stores header fields as an ordered list of name and value pairs, so repeated names and their
 * order survive. Names are made canonical once, when set or add stores them; lookups scan the list
 * and match the caller's spelling through isKeyOf. That function and canonicalHeaderKey must apply
 * the same case rule, or stored fields can no longer be found.
 */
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
  // A letter is raised only at the start or right after a hyphen: "content-TYPE" becomes
  // "Content-Type", while "x-1a" becomes "X-1a" because the digit clears the flag.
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

namespace {

// Whether `key` (a stored, canonical name) is the canonical form of `name`,
// without building that form: every request and response looks names up.
bool isKeyOf(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (unsigned char c : name) {
    // Such names were stored unchanged, so they match only byte for byte, case included.
    if (!isTokenByte(c)) return key == name;
  }
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (key[i] != c) return false;
    upper = c == '-';
  }
  return true;
}

}  // namespace

// Returns the first match. A missing field and one with an empty value both give "", so has is
// needed to tell them apart.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (isKeyOf(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (isKeyOf(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return isKeyOf(e.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return isKeyOf(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(canonicalHeaderKey(name), std::string(value));
    return;
  }
  // The first match keeps its place and later duplicates go: with A:1, B:2, A:3, setting A to 9
  // leaves A:9, B:2.
  it->second.assign(value);
  auto firstPos = it - entries_.begin();
  entries_.erase(std::remove_if(entries_.begin() + firstPos + 1, entries_.end(),
                                [&](const Entry& e) { return isKeyOf(e.first, name); }),
                 entries_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  entries_.emplace_back(canonicalHeaderKey(name), std::string(value));
}

void Headers::del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return isKeyOf(e.first, name); }),
                 entries_.end());
}

// The result is a view into the caller's bytes and lives no longer than they do.
std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> listElements(const Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& value : h.values(name)) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      // Without a comma the count is npos, which takes the whole rest. Empty elements are skipped,
      // so "gzip, , br" gives "gzip" and "br". Each element is copied, since the views point into
      // a temporary vector.
      std::string_view element = trimOws(rest.substr(0, comma));
      if (!element.empty()) out.emplace_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

}  // namespace tq::http
