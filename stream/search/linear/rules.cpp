/*
 * Selects the items of a pool that fit a tree of rules, and sums up such a selection for a
 * preview. A rule's field decides the path: the year goes to a number comparison, other fields
 * become a list of text values on which the operator is tried. Groups recurse through evaluate and
 * satisfied, and the latter is where a group's own `not` is applied, for the outermost group as
 * well as nested ones. Nothing is kept between calls, and the text values are views into the item
 * being tested.
 */
#include "search/linear/rules.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "search/linear/hash.h"

namespace tq::search {

namespace {

// The values of an item that a text field compares.
std::vector<std::string_view> fieldValues(std::string_view field, const LinearItem& item) {
  // The views borrow the item's strings, so the list must not outlive the item. A field may give
  // several values, and one fitting value is enough: "series" accepts either the subtitle or the
  // series id.
  if (field == "genre") return {item.genres.begin(), item.genres.end()};
  if (field == "network") return {item.network};
  if (field == "collection") return {item.collection};
  if (field == "title") return {item.Title};
  if (field == "rating") return {item.rating};
  if (field == "type") return {item.Type};
  if (field == "series") return {item.Subtitle, item.seriesId};
  if (field == "library") return {item.libraryId};
  return {};
}

bool sameText(std::string_view a, std::string_view b) { return text::equalFold(text::trimSpace(a), text::trimSpace(b)); }

bool anyEqual(const std::vector<std::string_view>& vals, std::string_view want) {
  for (std::string_view v : vals) {
    if (sameText(v, want)) return true;
  }
  return false;
}

bool anyOfEqual(const std::vector<std::string_view>& vals, const std::vector<std::string>& wants) {
  for (const std::string& w : wants) {
    if (anyEqual(vals, w)) return true;
  }
  return false;
}

bool containsText(const std::vector<std::string_view>& vals, std::string_view value) {
  const std::string needle = text::toLower(text::trimSpace(value));
  // An empty needle would be found in any text, so a blank value contains nothing; `notContains`
  // with a blank value therefore holds for each item.
  if (needle.empty()) return false;
  for (std::string_view v : vals) {
    if (text::contains(text::toLower(v), needle)) return true;
  }
  return false;
}

bool matchesYear(const LinearRule& r, int64_t v) {
  const std::string& op = r.op;
  if (op == "is") return v == linearAtoi(r.value);
  if (op == "isNot") return v != linearAtoi(r.value);
  if (op == "in" || op == "notIn") {
    bool found = false;
    for (const std::string& s : r.values) {
      if (linearAtoi(s) == v) {
        found = true;
        break;
      }
    }
    // With no values listed, `in` matches no year and `notIn` matches each one.
    return op == "in" ? found : !found;
  }
  // A bound of 0 is open: min 1990 with max 0 accepts 1990 and anything later, and two zeros
  // accept any year.
  if (op == "between") return (r.min == 0 || v >= r.min) && (r.max == 0 || v <= r.max);
  // The bound wins when it is set; `value` is read only while min is 0.
  if (op == "gte") return r.min != 0 ? v >= r.min : v >= linearAtoi(r.value);
  if (op == "lte") return r.max != 0 ? v <= r.max : v <= linearAtoi(r.value);
  return false;
}

// The negated operators are exact complements, so an empty value list satisfies them: an item
// without genres passes `isNot` "news" and fails `is` "news".
bool matchesText(const LinearRule& r, const std::vector<std::string_view>& vals) {
  const std::string& op = r.op;
  if (op == "is") return anyEqual(vals, r.value);
  if (op == "isNot") return !anyEqual(vals, r.value);
  if (op == "in") return anyOfEqual(vals, r.values);
  if (op == "notIn") return !anyOfEqual(vals, r.values);
  if (op == "contains") return containsText(vals, r.value);
  if (op == "notContains") return !containsText(vals, r.value);
  return false;
}

// A nested group counts as satisfied when its evaluation differs from its `not`.
bool satisfied(const LinearRuleGroup& g, const LinearItem& item) { return evaluate(g, item) != g.not_; }

}  // namespace

bool matches(const LinearRule& rule, const LinearItem& item) {
  // Only the field name is normalised. Operators are compared exactly, so "IsNot" counts as
  // unknown and gives false.
  const std::string field = text::toLower(text::trimSpace(rule.field));
  if (field == "year") return matchesYear(rule, item.Year);
  return matchesText(rule, fieldValues(field, item));
}

bool evaluate(const LinearRuleGroup& group, const LinearItem& item) {
  // Must come before the "any" branch, whose loops would return false for a group with nothing in
  // it.
  if (group.rules.empty() && group.groups.empty()) return true;
  // Any other text, blank included, means that all rules and nested groups must hold.
  if (text::equalFold(text::trimSpace(group.match), "any")) {
    for (const LinearRule& r : group.rules) {
      if (matches(r, item)) return true;
    }
    for (const LinearRuleGroup& g : group.groups) {
      if (satisfied(g, item)) return true;
    }
    return false;
  }
  for (const LinearRule& r : group.rules) {
    if (!matches(r, item)) return false;
  }
  for (const LinearRuleGroup& g : group.groups) {
    if (!satisfied(g, item)) return false;
  }
  return true;
}

std::vector<LinearItem> linearApplyRules(const std::vector<LinearItem>& pool, const LinearRuleGroup& group) {
  std::vector<LinearItem> out;
  for (const LinearItem& item : pool) {
    if (satisfied(group, item)) out.push_back(item);
  }
  return out;
}

void writeJson(json::JsonWriter& w, const LinearPreview& p) {
  w.beginObject();
  w.field("totalPool", p.totalPool);
  w.field("matched", p.matched);
  w.field("schedulable", p.schedulable);
  w.field("skipped", p.skipped);
  w.field("hoursOfContent", p.hoursOfContent);
  w.fieldOpt("sample", p.sample);
  w.fieldOpt("errors", p.errors);
  w.field("detail", p.detail);
  w.endObject();
}

LinearPreview linearPreviewRules(const std::vector<LinearItem>& pool, const LinearRuleGroup& group) {
  LinearPreview p;
  p.totalPool = static_cast<int64_t>(pool.size());
  // An invalid group returns here with the pool size filled in and the other counts still 0.
  if (auto st = group.Validate(); !st) {
    p.errors.push_back(st.error().text());
    p.detail = "the rule set is not valid, so nothing was matched: " + st.error().text();
    return p;
  }
  int64_t seconds = 0;
  for (const LinearItem& item : pool) {
    if (!satisfied(group, item)) continue;
    ++p.matched;
    // Each match lands in exactly one of the two branches, so matched equals schedulable plus
    // skipped.
    if (item.durationSeconds > 0) {
      ++p.schedulable;
      // Only positive durations are added, so an overflow can only go upwards and the sum stays at
      // the maximum.
      if (__builtin_add_overflow(seconds, item.durationSeconds, &seconds)) seconds = INT64_MAX;
      if (p.sample.size() < 10) p.sample.push_back(item);
    } else {
      ++p.skipped;
    }
  }
  p.hoursOfContent = static_cast<double>(seconds) / 3600.0;
  // Tested first because schedulable is 0 here too, and the next branch would then speak of
  // matches that do not exist.
  if (p.matched == 0) {
    p.detail = "0 programmes matched; this channel would have nothing to play";
  } else if (p.schedulable == 0) {
    p.detail = fmt::format("{} programmes matched but none has a known duration, so none can be scheduled", p.matched);
  } else if (p.skipped == 0) {
    p.detail = fmt::format("{} programmes matched, {:.1f} hours of content", p.matched, p.hoursOfContent);
  } else {
    p.detail = fmt::format("{} programmes matched, {} schedulable ({} have no duration), {:.1f} hours of content",
                           p.matched, p.schedulable, p.skipped, p.hoursOfContent);
  }
  return p;
}

}  // namespace tq::search
