// The error made from a reply whose status the caller rejects.
#include <array>

#include "platform/http/client.h"

namespace tq::http {

const ErrorKind kStatus{"http status"};

namespace {

constexpr size_t kSnippetBytes = 512;

// Unicode White_Space in UTF-8, as the reference's TrimSpace removes it.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Length of the white-space rune at the front (or back) of s, 0 when none.
size_t spaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  if (asciiSpace(back ? s.back() : s.front())) return 1;
  auto match = [&](std::string_view w) { return back ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kWideSpaces) {
    if (match(w)) return w.size();
  }
  return 0;
}

}  // namespace

std::string bodySnippet(std::string_view body) {
  std::string_view s = body.substr(0, kSnippetBytes);
  while (size_t n = spaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = spaceAt(s, true)) s.remove_suffix(n);
  return std::string(s);
}

Error statusError(std::string_view method, std::string_view url, int status, std::string_view body) {
  std::string text = fmt::format("{} {}: status {}", method, url, status);
  std::string snippet = bodySnippet(body);
  if (!snippet.empty()) {
    text += ": ";
    text += snippet;
  }
  return Error(kStatus, std::move(text));
}

}  // namespace tq::http
