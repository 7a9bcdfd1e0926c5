// The rule language of channels: which items of a source pool a rule group
// selects, and the preview counts of a rule set over a pool. Evaluation never
// fails: an unknown field, an unknown operator or an unreadable number simply
// does not match. Pure functions over values the caller owns; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "platform/json/writer.h"
#include "search/linear/channel.h"
#include "search/model/linear_item.h"

namespace tq::search {

// Whether the item satisfies one rule. Field names are trimmed and
// lower-cased; "year" compares numbers, every other field texts (trimmed,
// ignoring case).
bool matches(const LinearRule& rule, const LinearItem& item);

// Whether the item satisfies the group, before the group's own `not`.
bool evaluate(const LinearRuleGroup& group, const LinearItem& item);

// The items the group selects, in pool order.
std::vector<LinearItem> linearApplyRules(const std::vector<LinearItem>& pool, const LinearRuleGroup& group);

// What a rule set would give a channel.
struct LinearPreview {
  int64_t totalPool = 0;    // items in the source pool
  int64_t matched = 0;      // items the rules selected
  int64_t schedulable = 0;  // selected items with a positive duration
  int64_t skipped = 0;      // selected items without one
  double hoursOfContent = 0;
  std::vector<LinearItem> sample;  // up to 10 schedulable selected items, in pool order
  std::vector<std::string> errors;
  std::string detail;  // always written
};

void writeJson(json::JsonWriter& w, const LinearPreview& p);

// Validates the group, applies it to the pool and counts.
LinearPreview linearPreviewRules(const std::vector<LinearItem>& pool, const LinearRuleGroup& group);

}  // namespace tq::search
