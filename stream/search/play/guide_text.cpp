#include "search/play/guide_text.h"

#include <vector>

#include "platform/text/html.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace tq::search {
namespace {

bool isBlockTag(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p", "h1", "h2", "h3", "h4", "li", "tr", "br", "div", "blockquote"};
  for (auto b : kBlocks) {
    if (name == b) return true;
  }
  return false;
}

// The tag's name from the text between "<" and ">": "/p" and "br /" give
// "p" and "br", "div class=x" gives "div".
std::string tagName(std::string_view inside) {
  const std::string lowered = text::toLower(text::trimLeft(text::trimRight(inside, "/ \t\r\n"), "/ \t\r\n"));
  const size_t cut = lowered.find_first_of(" \t\r\n/");
  return cut == std::string::npos ? lowered : lowered.substr(0, cut);
}

// Removes the tags, turning block tags into line feeds. A quoted attribute
// value may hold ">"; a tag still open at the end is dropped.
std::string stripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inTag = false;
  char quote = 0;
  size_t tagStart = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!inTag) {
      if (c == '<') {
        inTag = true;
        quote = 0;
        tagStart = i + 1;
      } else {
        out.push_back(c);
      }
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      inTag = false;
      if (isBlockTag(tagName(s.substr(tagStart, i - tagStart)))) out.push_back('\n');
    }
  }
  return out;
}

}  // namespace

std::string plainText(std::string_view text) {
  if (text.empty()) return {};
  const std::string decoded = text::unescapeHTML(stripTags(text));
  std::vector<std::string> lines;
  bool lastEmpty = true;  // so empty lines before the first text are dropped
  for (const auto& raw : text::split(decoded, "\n")) {
    std::string line = text::join(text::fields(raw), " ");
    if (line.empty()) {
      if (!lastEmpty) lines.emplace_back();
      lastEmpty = true;
      continue;
    }
    lines.push_back(std::move(line));
    lastEmpty = false;
  }
  return std::string(text::trimSpace(text::join(lines, "\n")));
}

std::string clip(std::string_view text, size_t limit) {
  if (text::runeCount(text) <= limit) return std::string(text);
  size_t end = 0;
  for (size_t n = 0; n < limit; ++n) text::utf8Next(text, end);
  std::string_view cut = text.substr(0, end);
  const size_t brk = cut.find_last_of(" \n");
  if (brk != std::string_view::npos && brk > limit / 2) cut = cut.substr(0, brk);
  std::string out(text::trimRight(cut, " \n.,;:"));
  out += "\u2026";
  return out;
}

}  // namespace tq::search
