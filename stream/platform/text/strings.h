// String helpers with the reference library's exact behaviour: white-space
// trimming and splitting over Unicode White_Space, and small byte-oriented
// operations (split, trim a prefix or a cutset, replace, join) that never
// "repair" UTF-8. Also brings in the character properties and case helpers,
// so one include serves most callers. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/case.h"
#include "platform/text/chars.h"

namespace tq::text {

// strings.TrimSpace: drops leading and trailing Unicode white space. Invalid
// bytes are not space and stay as they are. The result views into s.
std::string_view trimSpace(std::string_view s);

// strings.Fields: the non-empty runs between white space; [] for none.
std::vector<std::string_view> fields(std::string_view s);

// strings.Split: the pieces between each sep; "" gives [""]. An empty sep
// splits after each UTF-8 sequence (an invalid byte is a piece of its own).
std::vector<std::string> split(std::string_view s, std::string_view sep);

// Removes one prefix / suffix when present.
std::string_view trimPrefix(std::string_view s, std::string_view prefix);
std::string_view trimSuffix(std::string_view s, std::string_view suffix);

// strings.TrimLeft / TrimRight: removes every leading / trailing character
// that is in cutset (characters, not a prefix or suffix).
std::string_view trimLeft(std::string_view s, std::string_view cutset);
std::string_view trimRight(std::string_view s, std::string_view cutset);

bool contains(std::string_view s, std::string_view sub);

// strings.ReplaceAll: every non-overlapping `from`, left to right. An empty
// `from` inserts `to` before each UTF-8 sequence and at the end.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);

}  // namespace tq::text
