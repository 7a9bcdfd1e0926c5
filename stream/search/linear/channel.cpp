/*
 * Prepares, checks and converts channel definitions. A definition is read from JSON as it stands,
 * normalise then trims it and fills its defaults, and Validate reports the first thing wrong with
 * it; that order matters, since Validate refuses some blanks that normalise would have filled.
 * Validation works downwards, from the channel to its rule group, then to each daypart and that
 * daypart's own rules. The sets of known strategies, fields and operators near the top are what
 * these checks compare against.
 */
#include "search/linear/channel.h"

#include <utility>

#include <fmt/format.h>

#include "platform/sys/timefmt.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/linear/hash.h"

namespace tq::search {

namespace {

using text::goQuote;

bool isDaypartStrategy(std::string_view s) { return s == StrategyTimeBased || s == StrategyDayBased; }

// Folds a field name for comparison only: " Year " is checked as "year", but the rule keeps the
// spelling it came with.
std::string fieldKey(std::string_view field) { return text::toLower(text::trimSpace(field)); }

}  // namespace

const std::set<std::string, std::less<>>& linearStrategies() {
  // Built once, on the first call, and shared by reference afterwards. The constants are string
  // views, which do not convert to std::string implicitly, hence the explicit conversions.
  static const std::set<std::string, std::less<>> kSet{
      std::string(StrategyRandom),      std::string(StrategyCyclic),    std::string(StrategyCyclicShuffle),
      std::string(StrategyBlock),       std::string(StrategyBlockCyclic), std::string(StrategyTimeBased),
      std::string(StrategyDayBased)};
  return kSet;
}

const std::set<std::string, std::less<>>& linearRuleFields() {
  // Entries must be lower case, because LinearRule::Validate looks up the folded name; an entry
  // with a capital would never match.
  static const std::set<std::string, std::less<>> kSet{"genre", "year", "network", "collection", "title",
                                                       "rating", "type", "series",  "library"};
  return kSet;
}

const std::set<std::string, std::less<>>& linearRuleOps() {
  // Operators, unlike fields, are looked up exactly as written, so "isnot" is refused where
  // "isNot" passes.
  static const std::set<std::string, std::less<>> kSet{"is", "isNot", "contains", "notContains", "in",
                                                       "notIn", "between", "gte", "lte"};
  return kSet;
}

void LinearChannel::normalise() {
  id = std::string(text::trimSpace(id));
  name = std::string(text::trimSpace(name));
  if (scheduleStrategy.empty()) scheduleStrategy = StrategyCyclicShuffle;
  if (timezone.empty()) timezone = "UTC";
  // Zero and negative values count as unset and become 3, while a value that is too large is cut
  // to the limit: -1 gives 3, 20 gives 14.
  if (epgDays <= 0) epgDays = 3;
  if (epgDays > 14) epgDays = 14;
  if (options.blockSize <= 0) options.blockSize = 3;
  // Uses the id and name after trimming, so stray spaces do not change the shuffles. The mask
  // clears the top bit to keep the seed from going negative: a hash of all ones becomes INT64_MAX.
  if (seed == 0) seed = static_cast<int64_t>(linearHash(id + "|" + name) & 0x7FFFFFFFFFFFFFFFULL);
  if (rules.match.empty()) rules.match = "all";
  for (LinearDaypart& d : options.dayparts) {
    if (d.strategy.empty()) d.strategy = StrategyCyclicShuffle;
    if (d.rules.match.empty()) d.rules.match = "all";
  }
}

// The field and operator are checked first, since the operator then decides which of `values`,
// `min`, `max` and `value` is examined.
Status LinearRule::Validate() const {
  const std::string f = fieldKey(field);
  if (!linearRuleFields().contains(f)) return failf("unknown rule field {}", goQuote(field));
  if (!linearRuleOps().contains(op)) return failf("unknown rule operator {} on field {}", goQuote(op), goQuote(field));
  if (op == "in" || op == "notIn") {
    if (values.empty()) return failf("rule {} {} needs values", goQuote(field), op);
  } else if (op == "gte" || op == "lte") {
    if (f != "year") return failf("operator {} only applies to year, not {}", op, goQuote(field));
  } else if (op == "between") {
    if (f != "year") return failf("operator between only applies to year, not {}", goQuote(field));
    // A max of 0 is the unset value and skips the order test. With min 1990, a max of 1980 is
    // refused, while 1990 or 0 passes.
    if (max != 0 && max < min) return failf("rule {} between {} and {} is inverted", goQuote(field), min, max);
  } else if (text::trimSpace(value).empty()) {
    // Reached by "is", "isNot", "contains" and "notContains", which all compare against the single
    // `value`; one made only of spaces counts as missing.
    return failf("rule {} {} needs a value", goQuote(field), op);
  }
  return {};
}

Status linearCheckRuleNesting(const LinearRuleGroup& group) {
  // Groups still to visit, each with its level. The list lives on the heap, so deep input cannot
  // exhaust the call stack; the pointers stay valid because the group is not changed during the
  // walk.
  std::vector<std::pair<const LinearRuleGroup*, size_t>> todo{{&group, 1}};
  while (!todo.empty()) {
    // Copies the entry rather than referring to it, since pop_back destroys the original. Taking
    // the last entry first changes only the visiting order, not the verdict.
    const auto [g, depth] = todo.back();
    todo.pop_back();
    // The top group is level 1, so a chain of 32 groups passes and the 33rd level fails.
    if (depth > kLinearMaxRuleDepth) return failf("rule groups may nest at most {} levels deep", kLinearMaxRuleDepth);
    for (const LinearRuleGroup& sub : g->groups) todo.emplace_back(&sub, depth + 1);
  }
  return {};
}

namespace {

// Group validation once the nesting is known to be within the bound.
Status validateGroup(const LinearRuleGroup& g) {
  // An empty match is accepted here because normalise fills only the top group of the channel and
  // of each daypart, not the groups nested inside.
  const std::string m = text::toLower(text::trimSpace(g.match));
  if (!m.empty() && m != "all" && m != "any") {
    return failf("group match must be {} or {}, got {}", goQuote("all"), goQuote("any"), goQuote(g.match));
  }
  for (const LinearRule& r : g.rules) {
    if (auto st = r.Validate(); !st) return st;
  }
  for (const LinearRuleGroup& sub : g.groups) {
    if (auto st = validateGroup(sub); !st) return st;
  }
  return {};
}

}  // namespace

Status LinearRuleGroup::Validate() const {
  // Must come before validateGroup, which calls itself once per level and relies on this bound to
  // limit its recursion.
  if (auto st = linearCheckRuleNesting(*this); !st) return st;
  return validateGroup(*this);
}

// Stops at the first problem, and nearly every message names the channel by its quoted id.
// Definitions have to be normalised first: an untrimmed id of one space would pass the empty test,
// and an empty strategy would be refused as unknown.
Status LinearChannel::Validate() const {
  const std::string qid = goQuote(id);
  if (id.empty()) return failf("channel id is required");
  if (name.empty()) return failf("channel {} needs a name", qid);
  if (number <= 0) return failf("channel {} needs a positive channel number", qid);
  if (!linearStrategies().contains(scheduleStrategy)) {
    return failf("channel {} has unknown scheduleStrategy {}", qid, goQuote(scheduleStrategy));
  }
  if (sourceProvider.empty()) return failf("channel {} needs a sourceProvider", qid);
  // An empty zone and "UTC" in any letter case are accepted without a lookup; other names must be
  // found by loadLocation.
  if (!timezone.empty() && !text::equalFold(timezone, "UTC") && loadLocation(timezone) == nullptr) {
    return failf("channel {} has unknown timezone {}", qid, goQuote(timezone));
  }
  if (auto st = rules.Validate(); !st) {
    return fail(Error(fmt::format("channel {} rules: {}", qid, st.error().text()), st.error()));
  }
  if (isDaypartStrategy(scheduleStrategy) && options.dayparts.empty()) {
    return failf("channel {} uses {} but defines no dayparts", qid, scheduleStrategy);
  }
  // Runs whatever the channel's strategy is, so leftover dayparts on a CYCLIC channel can still
  // make it invalid. The index in the messages counts from 0.
  for (size_t i = 0; i < options.dayparts.size(); ++i) {
    const LinearDaypart& d = options.dayparts[i];
    if (!linearStrategies().contains(d.strategy)) {
      return failf("channel {} daypart {} has unknown strategy {}", qid, i, goQuote(d.strategy));
    }
    // A daypart has no dayparts of its own for such a strategy to choose from.
    if (isDaypartStrategy(d.strategy)) return failf("channel {} daypart {} cannot itself be {}", qid, i, d.strategy);
    if (auto st = d.rules.Validate(); !st) {
      return fail(Error(fmt::format("channel {} daypart {} rules: {}", qid, i, st.error().text()), st.error()));
    }
    // The end may be 1440 so that a part can run right up to midnight. A start of 1320 with an end
    // of 120 passes too, since an end below the start means the next day.
    if (d.startMinute < 0 || d.startMinute > 1439 || d.endMinute < 0 || d.endMinute > 1440) {
      return failf("channel {} daypart {} has minutes outside a day", qid, i);
    }
  }
  return {};
}

// The JSON names in these writers must match those in the readers below, or a saved definition
// would not read back the same.
void writeJson(json::JsonWriter& w, const LinearRule& r) {
  w.beginObject();
  w.field("field", r.field);
  w.field("op", r.op);
  w.fieldOpt("value", r.value);
  w.fieldOpt("values", r.values);
  w.fieldOpt("min", r.min);
  w.fieldOpt("max", r.max);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearRuleGroup& g) {
  w.beginObject();
  w.field("match", g.match);
  // The member has a trailing underscore because `not` is a reserved word in C++; the JSON keeps
  // the plain name.
  w.fieldOpt("not", g.not_);
  w.fieldOpt("rules", g.rules);
  w.fieldOpt("groups", g.groups);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearDaypart& d) {
  w.beginObject();
  w.field("name", d.name);
  w.fieldOpt("startMinute", d.startMinute);
  w.fieldOpt("endMinute", d.endMinute);
  w.fieldOpt("weekdays", d.weekdays);
  w.field("rules", d.rules);
  w.fieldOpt("strategy", d.strategy);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearOptions& o) {
  w.beginObject();
  w.fieldOpt("blockSize", o.blockSize);
  w.fieldOpt("dayparts", o.dayparts);
  w.fieldOpt("slotMinutes", o.slotMinutes);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearChannel& c) {
  w.beginObject();
  w.field("id", c.id);
  w.field("number", c.number);
  w.field("name", c.name);
  w.fieldOpt("description", c.description);
  w.fieldOpt("logo", c.logo);
  w.field("enabled", c.enabled);
  w.field("sourceProvider", c.sourceProvider);
  w.fieldOpt("sourceLibraries", c.sourceLibraries);
  w.field("rules", c.rules);
  w.field("scheduleStrategy", c.scheduleStrategy);
  w.field("options", c.options);
  w.field("timezone", c.timezone);
  w.field("epgDays", c.epgDays);
  w.fieldOpt("seed", c.seed);
  w.endObject();
}

Status readJson(const json::Node& v, LinearRule& r) {
  return json::ObjectReader(v)
      .field("field", r.field)
      .field("op", r.op)
      .field("value", r.value)
      .field("values", r.values)
      .field("min", r.min)
      .field("max", r.max)
      .done();
}

Status readJson(const json::Node& v, LinearRuleGroup& g) {
  return json::ObjectReader(v)
      .field("match", g.match)
      .field("not", g.not_)
      .field("rules", g.rules)
      .field("groups", g.groups)
      .done();
}

Status readJson(const json::Node& v, LinearDaypart& d) {
  return json::ObjectReader(v)
      .field("name", d.name)
      .field("startMinute", d.startMinute)
      .field("endMinute", d.endMinute)
      .field("weekdays", d.weekdays)
      .field("rules", d.rules)
      .field("strategy", d.strategy)
      .done();
}

Status readJson(const json::Node& v, LinearOptions& o) {
  return json::ObjectReader(v)
      .field("blockSize", o.blockSize)
      .field("dayparts", o.dayparts)
      .field("slotMinutes", o.slotMinutes)
      .done();
}

// Only moves values across; missing defaults and bad combinations are left to normalise and
// Validate, which the caller runs afterwards.
Status readJson(const json::Node& v, LinearChannel& c) {
  return json::ObjectReader(v)
      .field("id", c.id)
      .field("number", c.number)
      .field("name", c.name)
      .field("description", c.description)
      .field("logo", c.logo)
      .field("enabled", c.enabled)
      .field("sourceProvider", c.sourceProvider)
      .field("sourceLibraries", c.sourceLibraries)
      .field("rules", c.rules)
      .field("scheduleStrategy", c.scheduleStrategy)
      .field("options", c.options)
      .field("timezone", c.timezone)
      .field("epgDays", c.epgDays)
      .field("seed", c.seed)
      .done();
}

}  // namespace tq::search
