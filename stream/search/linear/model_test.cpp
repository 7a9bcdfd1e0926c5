// The channel model: hash, lenient integers, defaults, validation texts,
// rule matching, preview counts, time zones and the JSON forms.
#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/writer.h"
#include "search/linear/channel.h"
#include "search/linear/errors.h"
#include "search/linear/hash.h"
#include "search/linear/location.h"
#include "search/linear/rules.h"
#include "search/model/linear_item.h"

namespace tq::search {
namespace {

// Pins the hash to fixed values, because channel seeds are derived from it: a changed result would
// give channels without a stored seed a different one.
TEST(LinearHash, KnownValues) {
  EXPECT_EQ(linearHash("abc"), 0x29e32c04ec3f9c30ULL);
  // The FNV-1a stage alone, recovered by running the mix without it.
  uint64_t fnv = 0xcbf29ce484222325ULL;
  // XOR before multiply is the FNV-1a order. The bytes are read as unsigned, since a signed char
  // above 0x7f would sign-extend and disturb the upper bits.
  for (unsigned char b : std::string("abc")) fnv = (fnv ^ b) * 0x100000001b3ULL;
  EXPECT_EQ(fnv, 0xe71fa2190541574bULL);
  // The inputs differ in a single bit, '/' being 0x2f and '?' 0x3f, and must still hash apart.
  EXPECT_NE(linearHash("a/b"), linearHash("a?b"));
}

// Surrounding blanks and one leading minus are accepted; a plus sign, a stray letter or a lone
// minus makes the whole text read as 0. The wrap is modulo 2^64, so 9223372036854775808 becomes
// INT64_MIN and 18446744073709551616, which is 2^64 itself, becomes 0.
TEST(LinearAtoi, Table) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"1980", 1980}, {"  -12 ", -12}, {"+5", 0}, {"19a0", 0}, {"-", 0}, {"", 0}, {"  ", 0}, {"0", 0},
      {"--1", 0},     {"1-", 0},
      // Past the 64-bit range the digits wrap instead of overflowing.
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", INT64_MIN},
      {"-9223372036854775808", INT64_MIN}, {"18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(linearAtoi(c.in), c.want) << c.in;
}

// A channel that passes Validate. The normalise call fills in strategy, time zone, guide days and
// seed, so a test that edits one field afterwards sees the error of that field alone.
LinearChannel validChannel() {
  LinearChannel c;
  c.id = "c1";
  c.number = 1;
  c.name = "One";
  c.sourceProvider = "archive";
  c.normalise();
  return c;
}

// Covers three starting points: blank fields that take defaults, out-of-range or odd values, and a
// second name under the same id.
TEST(LinearChannelNormalise, Defaults) {
  LinearChannel c;
  c.id = "  id ";
  c.name = " Name\t";
  // Above the upper limit, so it is cut to 14, whereas the -1 further down is replaced by the
  // default of 3.
  c.epgDays = 30;
  c.options.dayparts.push_back(LinearDaypart{});
  c.rules.groups.push_back(LinearRuleGroup{});
  c.normalise();
  EXPECT_EQ(c.id, "id");
  EXPECT_EQ(c.name, "Name");
  EXPECT_EQ(c.scheduleStrategy, "CYCLIC_SHUFFLE");
  EXPECT_EQ(c.timezone, "UTC");
  EXPECT_EQ(c.epgDays, 14);
  EXPECT_EQ(c.options.blockSize, 3);
  EXPECT_EQ(c.rules.match, "all");
  EXPECT_EQ(c.rules.groups[0].match, "");  // nested groups keep their match
  EXPECT_EQ(c.options.dayparts[0].strategy, "CYCLIC_SHUFFLE");
  EXPECT_EQ(c.options.dayparts[0].rules.match, "all");
  // The seed is hashed from the trimmed id and name joined by a bar, so "  id " and " Name\t" give
  // "id|Name". The mask clears the top bit, which keeps a derived seed from being negative.
  EXPECT_EQ(c.seed, static_cast<int64_t>(linearHash("id|Name") & 0x7FFFFFFFFFFFFFFFULL));
  EXPECT_GE(c.seed, 0);

  LinearChannel d;
  d.epgDays = -1;
  // A seed other than 0 counts as chosen and is kept, even a negative one.
  d.seed = -5;
  // normalise leaves an unknown strategy as it stands; refusing it is the work of Validate, as the
  // next test shows.
  d.scheduleStrategy = "random";
  d.normalise();
  EXPECT_EQ(d.epgDays, 3);
  EXPECT_EQ(d.seed, -5);
  EXPECT_EQ(d.scheduleStrategy, "random");

  // Same id as c but another name: the name is part of the hashed text, so the derived seed
  // changes.
  LinearChannel renamed;
  renamed.id = "id";
  renamed.name = "Other";
  renamed.normalise();
  EXPECT_NE(renamed.seed, c.seed);
}

// Each case makes one edit to a valid channel and expects the complete error text, so a reworded
// message fails here too.
TEST(LinearChannelValidate, Texts) {
  struct Case {
    const char* name;
    std::function<void(LinearChannel&)> edit;
    const char* want;  // "" = valid
  } cases[] = {
      {"valid", [](LinearChannel&) {}, ""},
      {"no id", [](LinearChannel& c) { c.id = ""; }, "channel id is required"},
      {"no name", [](LinearChannel& c) { c.name = ""; }, "channel \"c1\" needs a name"},
      {"number", [](LinearChannel& c) { c.number = 0; }, "channel \"c1\" needs a positive channel number"},
      {"strategy", [](LinearChannel& c) { c.scheduleStrategy = "random"; },
       "channel \"c1\" has unknown scheduleStrategy \"random\""},
      {"provider", [](LinearChannel& c) { c.sourceProvider = ""; }, "channel \"c1\" needs a sourceProvider"},
      {"utc any case", [](LinearChannel& c) { c.timezone = "utc"; }, ""},
      {"zone ok", [](LinearChannel& c) { c.timezone = "Europe/London"; }, ""},
      {"zone", [](LinearChannel& c) { c.timezone = "Mars/Olympus"; }, "channel \"c1\" has unknown timezone \"Mars/Olympus\""},
      {"zone path", [](LinearChannel& c) { c.timezone = "../../etc/passwd"; },
       "channel \"c1\" has unknown timezone \"../../etc/passwd\""},
      {"group match", [](LinearChannel& c) { c.rules.match = "most"; },
       "channel \"c1\" rules: group match must be \"all\" or \"any\", got \"most\""},
      {"nested rule",
       [](LinearChannel& c) {
         // The nested group keeps its empty match, yet the expected error names the field: an
         // unset match in a nested group is not what gets reported.
         LinearRuleGroup g;
         g.rules.push_back(LinearRule{"colour", "is", "red"});
         c.rules.groups.push_back(g);
       },
       "channel \"c1\" rules: unknown rule field \"colour\""},
      {"dayparts missing", [](LinearChannel& c) { c.scheduleStrategy = "TIME_BASED"; },
       "channel \"c1\" uses TIME_BASED but defines no dayparts"},
      {"daypart strategy",
       [](LinearChannel& c) {
         // A valid daypart goes first, so that the error has to name the second one; the index in
         // the text counts from 0.
         c.options.dayparts.push_back(LinearDaypart{"a", 0, 0, {}, {"all"}, "CYCLIC"});
         c.options.dayparts.push_back(LinearDaypart{"b", 0, 0, {}, {"all"}, "nope"});
       },
       "channel \"c1\" daypart 1 has unknown strategy \"nope\""},
      {"daypart nested",
       [](LinearChannel& c) { c.options.dayparts.push_back(LinearDaypart{"a", 0, 0, {}, {"all"}, "DAY_BASED"}); },
       "channel \"c1\" daypart 0 cannot itself be DAY_BASED"},
      {"daypart rules",
       [](LinearChannel& c) {
         // Operators are compared with their case, so "IS" is unknown although "is" is valid.
         LinearDaypart d{"a", 0, 0, {}, {"all"}, "CYCLIC"};
         d.rules.rules.push_back(LinearRule{"year", "IS", "1"});
         c.options.dayparts.push_back(d);
       },
       "channel \"c1\" daypart 0 rules: unknown rule operator \"IS\" on field \"year\""},
      {"daypart minutes",
       [](LinearChannel& c) { c.options.dayparts.push_back(LinearDaypart{"a", -1, 0, {}, {"all"}, "CYCLIC"}); },
       "channel \"c1\" daypart 0 has minutes outside a day"},
      {"daypart end",
       [](LinearChannel& c) { c.options.dayparts.push_back(LinearDaypart{"a", 0, 1441, {}, {"all"}, "CYCLIC"}); },
       "channel \"c1\" daypart 0 has minutes outside a day"},
      {"daypart 1440 end ok",
       [](LinearChannel& c) { c.options.dayparts.push_back(LinearDaypart{"a", 1439, 1440, {}, {"all"}, "CYCLIC"}); },
       ""},
  };
  for (const auto& c : cases) {
    // A fresh channel for each case, so no edit carries over. The edit comes after normalise,
    // which would otherwise fill some blanked fields again.
    LinearChannel ch = validChannel();
    c.edit(ch);
    auto st = ch.Validate();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << (st ? "" : st.error().text());
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

// Field names are trimmed and matched without case, operators exactly, and the message quotes the
// field as it was written. A bound of 0 means open: between 1950 and 0 is valid, while 1950 and
// 1940 is inverted. The year needs no value for lte, but text operators refuse a blank one.
TEST(LinearRuleValidate, Texts) {
  struct Case {
    LinearRule rule;
    const char* want;
  } cases[] = {
      {{" Genre ", "is", " comedy "}, ""},
      {{"genre", "IS", "x"}, "unknown rule operator \"IS\" on field \"genre\""},
      {{"Colour", "is", "x"}, "unknown rule field \"Colour\""},
      {{"genre", "in"}, "rule \"genre\" in needs values"},
      {{"genre", "notIn"}, "rule \"genre\" notIn needs values"},
      {{"title", "gte", "", {}, 1}, "operator gte only applies to year, not \"title\""},
      {{"year", "lte"}, ""},
      {{"title", "between"}, "operator between only applies to year, not \"title\""},
      {{"year", "between", "", {}, 1950, 1940}, "rule \"year\" between 1950 and 1940 is inverted"},
      {{"year", "between", "", {}, 1950, 0}, ""},
      {{"year", "contains", "19"}, ""},
      {{"title", "contains", "  "}, "rule \"title\" contains needs a value"},
      {{"title", "isNot"}, "rule \"title\" isNot needs a value"},
  };
  for (const auto& c : cases) {
    auto st = c.rule.Validate();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.rule.field << " " << c.rule.op;
    } else {
      ASSERT_FALSE(st.has_value()) << c.want;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

// The title repeats the id, so a rule on the title can use the same short name. The default of 60
// seconds gives the item a known duration, which the preview counts depend on.
LinearItem item(std::string id, int year, std::vector<std::string> genres = {}, int64_t seconds = 60) {
  LinearItem it;
  it.CanonicalID = std::move(id);
  it.Title = it.CanonicalID;
  it.Year = year;
  it.genres = std::move(genres);
  it.durationSeconds = seconds;
  return it;
}

// Joins the ids in their given order, so one string comparison checks both which items were
// selected and that the order was kept.
std::string ids(const std::vector<LinearItem>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ",") + i.CanonicalID;
  return out;
}

TEST(LinearRules, Selection) {
  // Items a and c share a genre spelled with different case, c has two genres, and d has neither
  // year nor genre, which shows how rules treat absent values.
  const std::vector<LinearItem> pool = {item("a", 1940, {"Comedy"}), item("b", 1950, {"Drama"}),
                                        item("c", 1980, {"comedy", "Drama"}), item("d", 0)};
  auto rule = [](LinearRule r) {
    LinearRuleGroup g;
    g.match = "all";
    g.rules.push_back(std::move(r));
    return g;
  };
  // An outer group without rules of its own around a negated one: drama matches b and c, and the
  // negation leaves a and d.
  LinearRuleGroup nested;
  nested.match = "all";
  LinearRuleGroup inner;
  inner.not_ = true;
  inner.rules.push_back(LinearRule{"genre", "is", "drama"});
  nested.groups.push_back(inner);

  // The wanted ids are in pool order. For gte, a minimum of 1950 overrides the value "1980", so b
  // stays beside c; lte 1950 also keeps d, whose year of 0 lies below the bound. An empty group
  // matches everything, so its negation matches nothing, and an unknown field or operator selects
  // nothing instead of being skipped.
  struct Case {
    const char* name;
    LinearRuleGroup group;
    const char* want;
  } cases[] = {
      {"empty all", LinearRuleGroup{"all"}, "a,b,c,d"},
      {"empty any", LinearRuleGroup{"any"}, "a,b,c,d"},
      {"not empty", LinearRuleGroup{"all", true}, ""},
      {"genre case and blanks", rule({" Genre ", "is", " comedy "}), "a,c"},
      {"isNot without values", rule({"genre", "isNot", "comedy"}), "b,d"},
      {"in", rule({"genre", "in", "", {"x", "DRAMA"}}), "b,c"},
      {"notIn", rule({"genre", "notIn", "", {"drama"}}), "a,d"},
      {"contains", rule({"genre", "contains", " OME "}), "a,c"},
      {"notContains", rule({"genre", "notContains", "ome"}), "b,d"},
      {"gte min wins", rule({"year", "gte", "1980", {}, 1950}), "b,c"},
      {"gte value", rule({"year", "gte", "1980"}), "c"},
      {"lte value", rule({"year", "lte", "1950"}), "a,b,d"},
      {"between open", rule({"year", "between", "", {}, 1950, 0}), "b,c"},
      {"year is", rule({"year", "is", "1950"}), "b"},
      // An unreadable entry reads as 0, so it matches items without a year.
      {"year in", rule({"year", "in", "", {"1940", "x", "1980"}}), "a,c,d"},
      {"year contains never", rule({"year", "contains", "19"}), ""},
      {"title gte never", rule({"title", "gte", "a"}), ""},
      {"unknown field never", rule({"colour", "is", "a"}), ""},
      {"unknown op never", rule({"title", "IS", "a"}), ""},
      {"nested not", nested, "a,d"},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(linearApplyRules(pool, c.group)), c.want) << c.name;

  // The padded upper-case match still reads as "any". The year rule brings in a, the nested drama
  // group b and c, and d meets neither.
  LinearRuleGroup any;
  any.match = " ANY ";
  any.rules.push_back(LinearRule{"year", "is", "1940"});
  any.groups.push_back(rule({"genre", "is", "drama"}));
  EXPECT_EQ(ids(linearApplyRules(pool, any)), "a,b,c");
}

// One series rule looks at both the subtitle and the series id, without regard to case: x is found
// through its subtitle, y through its id, and z has neither.
TEST(LinearRules, SeriesComparesSubtitleAndSeriesId) {
  LinearItem byName = item("x", 0);
  byName.Subtitle = "The Show";
  LinearItem byId = item("y", 0);
  byId.seriesId = "S-1";
  LinearRuleGroup g{"all"};
  g.rules.push_back(LinearRule{"series", "in", "", {"the show", "s-1"}});
  EXPECT_EQ(ids(linearApplyRules({byName, byId, item("z", 0)}, g)), "x,y");
}

// The key uses the best identity at hand: the series id, else the subtitle of an item with an
// episode, else the item's own id. The prefixes keep the three kinds apart, so a series named "42"
// cannot share a key with series id 42.
TEST(LinearSeriesKey, Forms) {
  LinearItem a = item("id1", 0);
  EXPECT_EQ(seriesKey(a), "one:id1");
  a.Subtitle = " The Show ";
  EXPECT_EQ(seriesKey(a), "one:id1");  // no season or episode
  a.Episode = 2;
  EXPECT_EQ(seriesKey(a), "n:the show");
  a.seriesId = " 42 ";
  EXPECT_EQ(seriesKey(a), "s:42");
}

TEST(LinearPreview, Counts) {
  auto empty = linearPreviewRules({}, LinearRuleGroup{"all"});
  EXPECT_EQ(empty.totalPool, 0);
  EXPECT_EQ(empty.detail, "0 programmes matched; this channel would have nothing to play");

  // 5400 seconds over 3600 is 1.5 hours, shown with one decimal.
  auto ninety = linearPreviewRules({item("a", 0, {}, 5400)}, LinearRuleGroup{"all"});
  EXPECT_DOUBLE_EQ(ninety.hoursOfContent, 1.5);
  EXPECT_EQ(ninety.detail, "1 programmes matched, 1.5 hours of content");

  // An item without a duration counts as matched but not as schedulable, and it stays out of the
  // sample.
  auto mixed = linearPreviewRules({item("a", 0, {}, 3600), item("b", 0, {}, 0)}, LinearRuleGroup{"all"});
  EXPECT_EQ(mixed.detail, "2 programmes matched, 1 schedulable (1 have no duration), 1.0 hours of content");
  EXPECT_EQ(mixed.sample.size(), 1u);

  // Matches without any duration get a text of their own, distinct from the one for no matches at
  // all.
  auto none = linearPreviewRules({item("a", 0, {}, 0)}, LinearRuleGroup{"all"});
  EXPECT_EQ(none.detail, "1 programmes matched but none has a known duration, so none can be scheduled");

  std::vector<LinearItem> many;
  // Twelve schedulable items, two more than the sample holds; the sample takes the first ten in
  // pool order.
  for (int i = 0; i < 12; ++i) many.push_back(item("i" + std::to_string(i), 0));
  auto sampled = linearPreviewRules(many, LinearRuleGroup{"all"});
  EXPECT_EQ(sampled.sample.size(), 10u);
  EXPECT_EQ(sampled.sample.front().CanonicalID, "i0");

  // An invalid rule set matches nothing but still reports the size of the pool, with the
  // validation text both in errors and in the detail.
  auto bad = linearPreviewRules(many, LinearRuleGroup{"some"});
  EXPECT_EQ(bad.matched, 0);
  EXPECT_EQ(bad.totalPool, 12);
  ASSERT_EQ(bad.errors.size(), 1u);
  EXPECT_EQ(bad.detail, "the rule set is not valid, so nothing was matched: group match must be \"all\" or \"any\", got \"some\"");
}

// The comparisons are between pointers: a name that cannot be loaded must yield the same zone
// object as "UTC", not an equal copy.
TEST(LinearLocation, CachesOnlyLoadedNames) {
  EXPECT_EQ(linearLocation(""), linearLocation("UTC"));
  EXPECT_EQ(linearLocation("uTc"), linearLocation("UTC"));
  // Taken after UTC has been looked up, so that its own loading cannot count as growth below.
  const size_t before = linearLocationCacheSize();
  // Fifty unknown names leave the size unchanged, so bad input cannot make the cache grow.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(linearLocation("Nowhere/Zone" + std::to_string(i)), linearLocation("UTC"));
  EXPECT_EQ(linearLocation("../../../../etc/passwd"), linearLocation("UTC"));
  EXPECT_EQ(linearLocationCacheSize(), before);
  // The name is trimmed before the lookup, so the padded and the plain spelling share one object
  // and add one entry between them.
  const auto* london = linearLocation(" Europe/London ");
  ASSERT_NE(london, nullptr);
  EXPECT_EQ(london->name(), "Europe/London");
  EXPECT_EQ(linearLocation("Europe/London"), london);
  EXPECT_EQ(linearLocationCacheSize(), before + 1);
}

// The text is compared whole, which fixes the order of the keys as well. Empty fields such as the
// description and the libraries are left out, while enabled is written even when false.
TEST(LinearChannelJson, RoundTripAndOmissions) {
  LinearChannel c = validChannel();
  std::string text = json::toJson(c).value();
  EXPECT_EQ(text,
            "{\"id\":\"c1\",\"number\":1,\"name\":\"One\",\"enabled\":false,\"sourceProvider\":\"archive\","
            "\"rules\":{\"match\":\"all\"},\"scheduleStrategy\":\"CYCLIC_SHUFFLE\",\"options\":{\"blockSize\":3},"
            "\"timezone\":\"UTC\",\"epgDays\":3,\"seed\":" +
                std::to_string(c.seed) + "}");
  // Runs from minute 1320 to minute 360, that is 22:00 to 06:00, so the stored form must allow an
  // end before the start.
  c.options.dayparts.push_back(LinearDaypart{"late", 1320, 360, {0, 6}, {"any"}, "CYCLIC"});
  c.rules.rules.push_back(LinearRule{"year", "between", "", {}, 1950, 1960});
  // Sets the negation flag, which the first text omits because it is false there.
  c.rules.groups.push_back(LinearRuleGroup{"any", true});
  c.sourceLibraries = {"a", "b"};
  LinearChannel back;
  ASSERT_TRUE(json::decodeWhole(json::toJson(c).value(), back, json::kUnlimited).has_value());
  // Comparing the two texts covers each field that is written, without needing an equality
  // operator on the channel.
  EXPECT_EQ(json::toJson(back).value(), json::toJson(c).value());
}

TEST(LinearErrors, JoinKeepsEveryKind) {
  Error warming = linearWrap(ErrLinearSourceWarming, "lib a");
  Error other("lib b: timeout");
  // The warming error sits one level down, as the cause of "wrapped", so the check below passes
  // only if the search follows causes of causes. The joined text is the given summary alone.
  Error joined = linearJoinCauses("source degraded: x; y", {other, Error("wrapped", warming)});
  EXPECT_EQ(joined.text(), "source degraded: x; y");
  EXPECT_TRUE(isError(joined, ErrLinearSourceWarming));
  EXPECT_FALSE(isError(joined, ErrLinearMissingMedia));
  // The text is the kind's name, a colon and the detail; the kind itself stays testable through
  // isError.
  EXPECT_EQ(linearWrap(ErrLinearMissingMedia, "gone").text(), "the media for this programme is missing: gone");
  EXPECT_TRUE(isError(linearWrap(ErrLinearMissingMedia, "gone"), ErrLinearMissingMedia));
  EXPECT_EQ(linearError(ErrLinearNoResolver).text(), "no stream resolver is configured for linear channels");
}

}  // namespace
}  // namespace tq::search
