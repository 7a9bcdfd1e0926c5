#include "platform/url/query.h"

#include "platform/url/escape.h"

namespace tq::url {

std::string encodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string escapedKey = queryEscape(key);
    for (const auto& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escapedKey;
      out.push_back('=');
      out += queryEscape(value);
    }
  }
  return out;
}

Values parseQuery(std::string_view raw, bool* hadError) {
  Values values;
  bool dropped = false;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // ";" used to separate pairs too; such a pair is ambiguous and dropped.
    if (pair.find(';') != std::string_view::npos) {
      dropped = true;
      continue;
    }
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) {
      dropped = true;
      continue;
    }
    values[std::move(*key)].push_back(std::move(*value));
  }
  if (hadError != nullptr) *hadError = dropped;
  return values;
}

Result<Values> parseQueryStrict(std::string_view raw) {
  bool dropped = false;
  Values values = parseQuery(raw, &dropped);
  if (dropped) return fail(Error("invalid query: a pair with a semicolon or a bad escape"));
  return values;
}

std::string firstValue(const Values& values, std::string_view key) {
  const auto it = values.find(std::string(key));
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace tq::url
