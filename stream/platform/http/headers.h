// HTTP header fields with the reference library's semantics: names are
// canonicalised ("content-type" -> "Content-Type"), lookups ignore case,
// get() returns the first value only and add() appends another line.
// Not synchronised: a Headers value belongs to one request or response.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::http {

// "content-type" -> "Content-Type". A name holding a byte that is not a token
// character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// `s` without the blanks (spaces and tabs) around it.
std::string_view trimOws(std::string_view s);

class Headers;
// The elements of a comma-separated field over all its lines, in order,
// each without the blanks around it; empty elements (a list may hold them)
// are left out.
std::vector<std::string> listElements(const Headers& h, std::string_view name);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;  // canonical name, value

  // First value of the name, or "" when absent.
  std::string get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the name with this one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value (one more header line).
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);
  void clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }

  // All lines in the order they were added (set() keeps the first position).
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tq::http
