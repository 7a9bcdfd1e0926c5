// LinearChannel: a linear channel's definition. A channel is not a stored
// list of programmes but a rule: one source provider (and optionally some of
// its libraries), a rule group that selects items, a strategy that orders
// them, a time zone and how many days ahead its guide reaches. This header
// holds the definition records with their JSON forms, their defaults
// (normalise) and their validation (Validate, whose error texts owners read).
// Plain values; no state, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::search {

// How a channel (or a daypart) orders its selected items; compared exactly,
// case included.
using LinearStrategy = std::string;
inline constexpr std::string_view StrategyRandom = "RANDOM";
inline constexpr std::string_view StrategyCyclic = "CYCLIC";
inline constexpr std::string_view StrategyCyclicShuffle = "CYCLIC_SHUFFLE";  // the default
inline constexpr std::string_view StrategyBlock = "BLOCK";
inline constexpr std::string_view StrategyBlockCyclic = "BLOCK_CYCLIC";
inline constexpr std::string_view StrategyTimeBased = "TIME_BASED";  // dayparts by weekday and minute
inline constexpr std::string_view StrategyDayBased = "DAY_BASED";    // dayparts by weekday

// The seven strategies, the rule fields ("genre", "year", "network",
// "collection", "title", "rating", "type", "series", "library") and the rule
// operators ("is", "isNot", "contains", "notContains", "in", "notIn",
// "between", "gte", "lte").
const std::set<std::string, std::less<>>& linearStrategies();
const std::set<std::string, std::less<>>& linearRuleFields();
const std::set<std::string, std::less<>>& linearRuleOps();

// One test of an item's field.
struct LinearRule {
  std::string field;
  std::string op;
  std::string value;                // optional
  std::vector<std::string> values;  // optional
  int64_t min = 0;                  // optional
  int64_t max = 0;                  // optional

  // The first problem as an error, or nothing when valid.
  Status Validate() const;
};

// How many levels rule groups may nest, the top group counting as the first.
// Real rule sets need a handful; without a bound, a definition the body
// reader accepts could nest deeper than the channel list's reader takes back
// (the list wraps each definition in further levels), losing every channel
// at the next start.
inline constexpr size_t kLinearMaxRuleDepth = 32;

// Rules and nested groups joined by "all" or "any", optionally inverted.
struct LinearRuleGroup {
  std::string match;  // "all" or "any"; empty counts as "all" (normalise fills the top level)
  bool not_ = false;          // JSON "not"; inverts the group's result
  std::vector<LinearRule> rules;
  std::vector<LinearRuleGroup> groups;

  // The nesting test below first, then every rule and nested group in order.
  Status Validate() const;
};

// An error naming kLinearMaxRuleDepth when the group's nesting passes it, or
// nothing. Walks without recursion, however deep the group.
Status linearCheckRuleNesting(const LinearRuleGroup& group);

// A part of the day (or of the week) with its own rules and strategy.
struct LinearDaypart {
  std::string name;
  int64_t startMinute = 0;        // minutes since local midnight, 0 to 1439
  int64_t endMinute = 0;          // 0 to 1440; below start wraps past midnight
  std::vector<int64_t> weekdays;  // 0 = Sunday; empty = every day
  LinearRuleGroup rules;          // applied to the items the channel's rules selected
  LinearStrategy strategy;        // a flat strategy; default CYCLIC_SHUFFLE
};

struct LinearOptions {
  int64_t blockSize = 0;  // items per block of the BLOCK strategies; default 3
  std::vector<LinearDaypart> dayparts;
  int64_t slotMinutes = 0;  // the programme grid; 0 = none
};

struct LinearChannel {
  std::string id;  // required
  int64_t number = 0;  // above 0; unique among channels (the engine's test)
  std::string name;    // required
  std::string description;  // optional
  std::string logo;         // optional
  bool enabled = false;     // a switched-off channel's schedule is no longer extended
  std::string sourceProvider;               // provider id (compared ignoring case)
  std::vector<std::string> sourceLibraries;  // library ids of that provider; empty = all
  LinearRuleGroup rules;
  LinearStrategy scheduleStrategy;  // default CYCLIC_SHUFFLE
  LinearOptions options;
  std::string timezone;  // IANA zone of the channel's local time; default "UTC"
  int64_t epgDays = 0;   // days of guide kept ahead, 1 to 14; default 3
  int64_t seed = 0;      // seed of every shuffle; derived from id and name when 0

  // Trims id and name and fills the defaults in place; never fails.
  void normalise();
  // The first problem as an error whose text the owner reads, or nothing.
  // Expects a normalised definition.
  Status Validate() const;
};

void writeJson(json::JsonWriter& w, const LinearRule& r);
void writeJson(json::JsonWriter& w, const LinearRuleGroup& g);
void writeJson(json::JsonWriter& w, const LinearDaypart& d);
void writeJson(json::JsonWriter& w, const LinearOptions& o);
void writeJson(json::JsonWriter& w, const LinearChannel& c);
Status readJson(const json::Node& v, LinearRule& r);
Status readJson(const json::Node& v, LinearRuleGroup& g);
Status readJson(const json::Node& v, LinearDaypart& d);
Status readJson(const json::Node& v, LinearOptions& o);
Status readJson(const json::Node& v, LinearChannel& c);

}  // namespace tq::search
