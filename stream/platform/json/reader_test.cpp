/*
 * Tests decoding of JSON text into scalars, records, generic values and raw spans. Most of the
 * breadth comes from a file of vectors: decodeCase picks a C++ type by the Go type's text, run
 * decodes into it, and a lambda compares the result with the expected one. The readJson overloads
 * tie member names to record fields for both the vectors and the hand-written tests. Those tests
 * pin number text, nesting depth, numeric limits, memory budgets, capped lists, name folding and
 * raw spans, often with one case on each side of a limit.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/json/conformance_test_util.h"
#include "platform/json/decode.h"
#include "platform/json/raw.h"
#include "platform/json/value.h"
#include "platform/testing/heap_peak.h"

namespace tq::json {
namespace {

using testutil::bytesOf;
namespace bj = boost::json;

// The record types of the vectors, declared as in Go.

// struct { Title string `json:"title"`; Year int `json:"year"` }
struct Movie {
  std::string title;
  std::int64_t year = 0;
};
Status readJson(const Node& v, Movie& m) {
  return ObjectReader(v).field("title", m.title).field("year", m.year).done();
}

// struct { Upper string `json:"Name"`; Lower string `json:"name"` }
struct Names {
  std::string upper, lower;
};
// The two names differ only in case, so a match that merely ignored case could not tell which
// field a member belongs to.
Status readJson(const Node& v, Names& n) {
  return ObjectReader(v).field("Name", n.upper).field("name", n.lower).done();
}

// struct { Kind string `json:"kind"`; Size int `json:"size"`; Note string `json:"nöte"` }
struct Sized {
  std::string kind;
  std::int64_t size = 0;
  std::string note;
};
Status readJson(const Node& v, Sized& s) {
  // The name is spelled as UTF-8 bytes. A hex escape takes in every hex digit after it, so this
  // works because t is not one; a letter from a to f there would need the literal to be split.
  return ObjectReader(v).field("kind", s.kind).field("size", s.size).field("n\xc3\xb6te", s.note).done();
}

// struct { I int `json:"i"`; F float64 `json:"f"`; S string `json:"s"`; B bool `json:"b"`;
//          L []string `json:"l"`; M map[string]int `json:"m"`; P *int `json:"p"` }
struct Mixed {
  std::int64_t i = 0;
  double f = 0;
  std::string s;
  bool b = false;
  // The optional keeps a null list apart from an empty one; expectList and expectIntMap check that
  // difference.
  std::optional<std::vector<std::string>> l;
  std::optional<std::map<std::string, std::int64_t>> m;
  std::optional<std::int64_t> p;
};
Status readJson(const Node& v, Mixed& x) {
  return ObjectReader(v)
      .field("i", x.i)
      .field("f", x.f)
      .field("s", x.s)
      .field("b", x.b)
      .field("l", x.l)
      .field("m", x.m)
      .field("p", x.p)
      .done();
}

// The vectors' parser may hold an integer as signed or unsigned, and as_int64 accepts only the
// signed kind, so the kind is asked first.
std::int64_t intOf(const bj::value& v) { return v.is_uint64() ? static_cast<std::int64_t>(v.as_uint64()) : v.as_int64(); }

void expectList(const std::optional<std::vector<std::string>>& got, const bj::value& want) {
  if (want.is_null()) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  // A failed ASSERT leaves only this helper, not the calling test, which is enough to keep the
  // empty optional from being dereferenced below.
  ASSERT_TRUE(got.has_value());
  std::vector<std::string> w;
  for (const auto& s : want.as_array()) w.push_back(bytesOf(s));
  EXPECT_EQ(*got, w);
}

void expectIntMap(const std::optional<std::map<std::string, std::int64_t>>& got, const bj::value& want) {
  if (want.is_null()) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  std::map<std::string, std::int64_t> w;
  // The expected map comes either as an array of [key, value] pairs or as an object. In the pair
  // form keys pass through bytesOf; an object's keys are compared as they stand.
  if (want.is_array()) {
    for (const auto& p : want.as_array()) w[bytesOf(p.as_array()[0])] = intOf(p.as_array()[1]);
  } else {
    for (const auto& [k, v] : want.as_object()) w[std::string(k)] = intOf(v);
  }
  EXPECT_EQ(*got, w);
}

// Decodes `in` into a fresh T, checks the error flag, and on success hands
// the result to check.
template <class T, class Check>
void run(bool first, const std::string& in, bool wantErr, Check check) {
  // Value-initialised, so a member missing from the text is expected to leave zero, false, an
  // empty string or an empty optional.
  T got{};
  // decodeFirst accepts text after the first value and decodeWhole does not. The unlimited budget
  // means a failure comes from the text or its types, not from its size.
  Status st = first ? decodeFirst(in, got, json::kUnlimited) : decodeWhole(in, got, json::kUnlimited);
  // What a failed decode leaves in got is not examined.
  if (wantErr) {
    EXPECT_FALSE(st.has_value()) << "expected an error";
    return;
  }
  ASSERT_TRUE(st.has_value()) << st.error().text();
  check(got);
}

void checkRawMembers(const std::string& in, bool wantErr, const bj::value& out) {
  auto members = rawMembers(in);
  if (wantErr) {
    EXPECT_FALSE(members.has_value());
    return;
  }
  ASSERT_TRUE(members.has_value()) << members.error().text();
  std::map<std::string, std::string> got, want;
  // rawMembers keeps duplicates in input order, so plain assignment gives the map reading:
  // {"a":1,"a":2} ends as a → 2.
  for (const auto& m : *members) got[m.key] = std::string(m.raw);  // the last duplicate wins
  for (const auto& p : out.as_array()) want[bytesOf(p.as_array()[0])] = bytesOf(p.as_array()[1]);
  EXPECT_EQ(got, want);
}

// Returns false when the case's type is not handled.
bool decodeCase(const testutil::Case& c) {
  const auto& o = c.obj;
  const std::string fn = testutil::str(o, "fn");
  const std::string type = testutil::str(o, "type");
  const std::string in = bytesOf(o.at("in"));
  const bool err = o.at("err").as_bool();
  const bj::value& out = o.at("out");

  // A validity case has no target type and its expected output is a plain bool, so it is settled
  // before the types are looked at.
  if (fn == "json.Valid") {
    EXPECT_EQ(valid(in), out.as_bool());
    return true;
  }
  const bool first = fn == "json.Decoder.Decode";
  // An unknown function name returns false, which the vector test reports as a failure instead of
  // skipping the case.
  if (!first && fn != "json.Unmarshal") return false;

  // The first field is enough to tell the record types apart, so only the start of their Go text
  // is compared; the other types must match in full.
  if (type.starts_with("struct { Title string")) {
    run<Movie>(first, in, err, [&](const Movie& m) {
      EXPECT_EQ(m.title, bytesOf(out.at("title")));
      EXPECT_EQ(m.year, intOf(out.at("year")));
    });
  } else if (type.starts_with("struct { Upper string")) {
    run<Names>(first, in, err, [&](const Names& n) {
      EXPECT_EQ(n.upper, bytesOf(out.at("Name")));
      EXPECT_EQ(n.lower, bytesOf(out.at("name")));
    });
  } else if (type.starts_with("struct { Kind string")) {
    run<Sized>(first, in, err, [&](const Sized& s) {
      EXPECT_EQ(s.kind, bytesOf(out.at("kind")));
      EXPECT_EQ(s.size, intOf(out.at("size")));
      EXPECT_EQ(s.note, bytesOf(out.at("n\xc3\xb6te")));
    });
  } else if (type.starts_with("struct { I int")) {
    // The vectors' parser may drop the sign of -0; read it off the line.
    const bool negativeZero = c.text.find("\"f\":-0", c.text.find("\"out\"")) != std::string::npos;
    // The search for -0 starts at the "out" key, so one standing earlier on the line is not taken
    // for the expected result. It would also match -0.5, which does not matter because the flag is
    // used only when x.f is zero.
    run<Mixed>(first, in, err, [&](const Mixed& x) {
      EXPECT_EQ(x.i, intOf(out.at("i")));
      EXPECT_EQ(x.f, out.at("f").to_number<double>());
      // 0.0 == -0.0 holds, so the comparison above cannot see the sign; signbit can.
      if (x.f == 0) {
        EXPECT_EQ(std::signbit(x.f), negativeZero);
      }
      EXPECT_EQ(x.s, bytesOf(out.at("s")));
      EXPECT_EQ(x.b, out.at("b").as_bool());
      expectList(x.l, out.at("l"));
      expectIntMap(x.m, out.at("m"));
      if (out.at("p").is_null()) {
        EXPECT_FALSE(x.p.has_value());
      } else {
        // An empty optional never equals a number, so this also fails when p is missing.
        EXPECT_EQ(x.p, intOf(out.at("p")));
      }
    });
  } else if (type == "int (64-bit)") {
    run<std::int64_t>(first, in, err, [&](std::int64_t v) { EXPECT_EQ(v, intOf(out)); });
  } else if (type == "bool") {
    run<bool>(first, in, err, [&](bool v) { EXPECT_EQ(v, out.as_bool()); });
  } else if (type == "string") {
    run<std::string>(first, in, err, [&](const std::string& v) { EXPECT_EQ(v, bytesOf(out)); });
  } else if (type == "[]string") {
    run<std::optional<std::vector<std::string>>>(first, in, err, [&](const auto& v) { expectList(v, out); });
  } else if (type == "map[string]int") {
    run<std::optional<std::map<std::string, std::int64_t>>>(first, in, err,
                                                            [&](const auto& v) { expectIntMap(v, out); });
  } else if (type == "map[string]json.RawMessage" && !first) {
    checkRawMembers(in, err, out);
  } else {
    return false;
  }
  return true;
}

TEST(JsonReaderVectors, MatchTheReferenceDecoder) {
  auto cases = testutil::loadVectors(TQ_VECTOR_DIR "/json_decode.jsonl");
  // Without this floor, an empty or truncated vector file would pass with nothing checked.
  ASSERT_GT(cases.size(), 200u);
  std::size_t checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("json_decode.jsonl:" + std::to_string(c.line) + " " + testutil::str(c.obj, "note"));
    if (decodeCase(c)) {
      ++checked;
    } else {
      ADD_FAILURE() << "case not handled: " << c.text.substr(0, 200);
    }
  }
  EXPECT_EQ(checked, cases.size());
}

TEST(JsonValue, NumbersKeepTheirLiteralText) {
  // Each literal would change if it went through a double: 7.5 aside, the exponent form, the
  // signed zero's fraction and the thirty digits of d could not be written back as they were.
  auto v = parseWhole(R"({"a": 7.5, "b": 1e3, "c": -0.0, "d": 123456789012345678901234567890})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->find("a")->numberText(), "7.5");
  EXPECT_EQ(v->find("b")->numberText(), "1e3");
  EXPECT_EQ(v->find("c")->numberText(), "-0.0");
  EXPECT_EQ(v->find("d")->numberText(), "123456789012345678901234567890");
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonValue, ParseFirstIgnoresWhatFollows) {
  auto v = parseFirst("[1,2] trailing {garbage");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->items().size(), 2u);
  EXPECT_FALSE(parseWhole("[1,2] trailing").has_value());
  // Ignoring the tail does not excuse the value itself: there must be one, and its brackets must
  // close.
  EXPECT_FALSE(parseFirst("").has_value());
  EXPECT_FALSE(parseFirst("[1,2").has_value());
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// 10,000 levels parse, copy and destroy without exhausting the stack.
TEST(JsonValue, DeepNesting) {
  // Exactly at the depth limit; the end of the test goes one level past it.
  auto v = parseWhole(nested(10000));
  ASSERT_TRUE(v.has_value());
  Value copy = *v;
  // p walks inside copy, so it must not be used once copy has been moved from.
  const Value* p = &copy;
  int depth = 0;
  while (p->isArray() && !p->items().empty()) {
    p = &p->items()[0];
    ++depth;
  }
  // The loop counts steps inward, not arrays: [[]] is two arrays and one step, so 10,000 arrays
  // give 9,999.
  EXPECT_EQ(depth, 9999);
  Value moved = std::move(copy);
  // The target already holds a deep tree, so this assignment has to release one as well as copy
  // one.
  moved = *v;
  EXPECT_FALSE(parseWhole(nested(10001)).has_value());
  EXPECT_FALSE(parseFirst(nested(10001)).has_value());
}

TEST(JsonDecode, IntegerRanges) {
  std::int32_t i32 = 5;
  // One above the largest int32; the next case is the smallest, whose magnitude fits only as a
  // negative number.
  EXPECT_FALSE(decodeWhole("2147483648", i32, json::kUnlimited).has_value());
  EXPECT_TRUE(decodeWhole("-2147483648", i32, json::kUnlimited).has_value());
  EXPECT_EQ(i32, std::numeric_limits<std::int32_t>::min());
  std::uint64_t u = 0;
  EXPECT_TRUE(decodeWhole("18446744073709551615", u, json::kUnlimited).has_value());
  EXPECT_EQ(u, std::numeric_limits<std::uint64_t>::max());
  // One above the largest uint64, which must fail rather than wrap to 0.
  EXPECT_FALSE(decodeWhole("18446744073709551616", u, json::kUnlimited).has_value());
  EXPECT_FALSE(decodeWhole("-1", u, json::kUnlimited).has_value());
  // The value would be the whole number 1000, but an integer target refuses the exponent form.
  EXPECT_FALSE(decodeWhole("1e3", u, json::kUnlimited).has_value());
}

TEST(JsonDecode, Floats) {
  double d = 1;
  // Far below the smallest double, so it rounds to zero without an error and keeps its minus sign.
  ASSERT_TRUE(decodeWhole("-1e-400", d, json::kUnlimited).has_value());
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(std::signbit(d));
  // 1e-398 written with a long fraction: too small, so zero.
  ASSERT_TRUE(decodeWhole("0." + std::string(400, '0') + "1e3", d, json::kUnlimited).has_value());
  EXPECT_EQ(d, 0);
  ASSERT_TRUE(decodeWhole("0." + std::string(300, '0') + "1e3", d, json::kUnlimited).has_value());
  // With 300 zeros the digit 1 stands for 1e-301, and e3 raises it to 1e-298, which a double can
  // hold. The long fraction alone must not turn it into zero.
  EXPECT_EQ(d, 1e-298);
  // About 1.2e408, beyond the largest double. Overflow is an error, unlike underflow.
  EXPECT_FALSE(decodeWhole("123456789e400", d, json::kUnlimited).has_value());
  // The exponent must count as an overflow however many digits it has; wrapping it could make the
  // number look small.
  EXPECT_FALSE(decodeWhole("0.001e99999999999999999999", d, json::kUnlimited).has_value());
  ASSERT_TRUE(decodeWhole("1E+2", d, json::kUnlimited).has_value());
  EXPECT_EQ(d, 100);
}

// A record holding records, lists of records and a kept raw member.
struct Episode {
  std::string name;
  std::int64_t number = 0;
};
Status readJson(const Node& v, Episode& e) {
  return ObjectReader(v).field("name", e.name).field("number", e.number).done();
}
struct Show {
  std::string title;
  std::vector<Episode> episodes;
  std::optional<Episode> pilot;
  std::map<std::string, Episode> byCode;
  std::optional<Value> meta;
};
Status readJson(const Node& v, Show& s) {
  return ObjectReader(v)
      .field("title", s.title)
      .field("episodes", s.episodes)
      .field("pilot", s.pilot)
      .field("byCode", s.byCode)
      .field("meta", s.meta)
      .done();
}

TEST(JsonDecode, NestedRecords) {
  Show s;
  // Title and NUMBER differ in case from the names given in readJson and still have to match.
  ASSERT_TRUE(decodeWhole(R"({"Title":"T","episodes":[{"name":"a","NUMBER":1},{"name":"b"}],
                              "pilot":{"name":"p"},"byCode":{"x":{"number":3}},"meta":{"year":1e3}})",
                          s, json::kUnlimited)
                  .has_value());
  EXPECT_EQ(s.title, "T");
  ASSERT_EQ(s.episodes.size(), 2u);
  EXPECT_EQ(s.episodes[0].number, 1);
  EXPECT_EQ(s.episodes[1].name, "b");
  ASSERT_TRUE(s.pilot.has_value());
  EXPECT_EQ(s.pilot->name, "p");
  EXPECT_EQ(s.byCode.at("x").number, 3);
  ASSERT_TRUE(s.meta.has_value());
  // The kept value holds the number's text, so 1e3 has not become 1000.
  EXPECT_EQ(s.meta->find("year")->numberText(), "1e3");

  // A wrong type deep inside fails the whole document.
  Show bad;
  EXPECT_FALSE(decodeWhole(R"({"episodes":[{"number":"1"}]})", bad, json::kUnlimited).has_value());
}

TEST(JsonDecode, NullResetsOptionalsButKeepsARawNull) {
  Show s;
  // Old contents are put in first: on a fresh record the checks below would pass even if null did
  // nothing.
  s.pilot = Episode{"old", 1};
  s.episodes = {Episode{}};
  ASSERT_TRUE(decodeWhole(R"({"pilot":null,"episodes":null,"meta":null,"title":null})", s, json::kUnlimited).has_value());
  EXPECT_FALSE(s.pilot.has_value());
  EXPECT_TRUE(s.episodes.empty());
  ASSERT_TRUE(s.meta.has_value());  // present, unlike an absent member
  EXPECT_TRUE(s.meta->isNull());
  Show absent;
  ASSERT_TRUE(decodeWhole("{}", absent, json::kUnlimited).has_value());
  EXPECT_FALSE(absent.meta.has_value());
}

TEST(JsonDecode, WhatADecodeKeepsIsCountedAgainstItsBudget) {
  // A long list of empty elements: each element costs its record.
  std::string empties = "[";
  for (int i = 0; i < 100000; ++i) empties += i == 0 ? "{}" : ",{}";
  empties += "]";
  std::vector<Episode> list;
  // 1,048,576 bytes over 100,000 elements leaves about 10 bytes each, less than one Episode takes.
  auto over = decodeWhole(empties, list, DecodeBudget{1 << 20});
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().text().find("more than 1048576 bytes"), std::string::npos) << over.error().text();
  // The exact sum of the records is enough, so spare capacity in the vector is not charged.
  ASSERT_TRUE(decodeWhole(empties, list, DecodeBudget{100000 * sizeof(Episode)}).has_value());
  EXPECT_EQ(list.size(), 100000u);

  // What no record reads costs nothing, however large.
  Show s;
  // Even the one-letter title fits a budget of zero.
  ASSERT_TRUE(decodeWhole(R"({"title":"T","junk":)" + empties + "}", s, DecodeBudget{0}).has_value());
  EXPECT_EQ(s.title, "T");

  // A kept value and a long string count what they hold.
  Show kept;
  // The same array that was free as junk is charged here, because meta keeps it as a Value.
  EXPECT_FALSE(decodeWhole(R"({"meta":)" + empties + "}", kept, DecodeBudget{1 << 20}).has_value());
  Show named;
  EXPECT_FALSE(decodeWhole(R"({"title":")" + std::string(4096, 'x') + R"("})", named, DecodeBudget{4000}).has_value());
  // The budget is inclusive: 4096 characters pass with 4096 bytes, while 4000 was too little.
  ASSERT_TRUE(decodeWhole(R"({"title":")" + std::string(4096, 'x') + R"("})", named, DecodeBudget{4096}).has_value());
  EXPECT_EQ(named.title.size(), 4096u);
}

TEST(JsonDecode, ReadingAnAnswerBuildsNothingButItsRecords) {
  // 4 MiB of empty elements, in a member no record reads and in a list
  // whose elements all lack what its reader keeps: a tree of the text would
  // take some fifty times its size.
  std::string empties = "[";
  while (empties.size() < (4u << 20)) empties += empties.size() == 1 ? "{}" : ",{}";
  empties += "]";
  const std::string skipped = R"({"title":"T","junk":)" + empties + "}";
  Show s;
  std::size_t held = 0;
  {
    // The inner block limits the measurement to the decode; the result is copied to held before
    // peak goes out of scope.
    testing::HeapPeak peak;
    ASSERT_TRUE(decodeWhole(skipped, s, budgetFor(skipped.size())).has_value());
    held = peak.bytes();
  }
  EXPECT_EQ(s.title, "T");
  // 64 KiB against a text of over 4 MiB, so neither a tree nor a copy of the text could have been
  // held.
  EXPECT_LT(held, 64u << 10);

  std::vector<Episode> kept;
  ListTally tally;
  auto named = [](const Episode& e) { return !e.name.empty(); };
  {
    testing::HeapPeak peak;
    ASSERT_TRUE(decodeWhole(empties, capped(kept, 1000, named, &tally), budgetFor(empties.size())).has_value());
    held = peak.bytes();
  }
  EXPECT_TRUE(kept.empty());
  // The text is 3 bytes per element plus 1: [{},{}] has 7 bytes, and 7 / 3 gives its 2 elements.
  // Every one is dropped for having no name.
  EXPECT_EQ(tally.dropped, empties.size() / 3);
  EXPECT_LT(held, 64u << 10);
}

struct Season {
  std::vector<Episode> episodes;
  ListTally tally;
};
Status readJson(const Node& v, Season& s) {
  auto named = [](const Episode& e) { return !e.name.empty(); };
  // The list keeps at most two named episodes; the tally records what was left out and why.
  return ObjectReader(v).field("episodes", capped(s.episodes, 2, named, &s.tally)).done();
}

TEST(JsonDecode, ACappedListKeepsWhatItsTestTakesUpToItsCap) {
  Season s;
  ASSERT_TRUE(decodeWhole(R"({"episodes":[{"name":"a"},{},{"name":"b","number":2},{"name":"c"},{"number":4}]})", s,
                          kUnlimited)
                  .has_value());
  ASSERT_EQ(s.episodes.size(), 2u);
  EXPECT_EQ(s.episodes[0].name, "a");
  EXPECT_EQ(s.episodes[1].number, 2);
  EXPECT_EQ(s.tally.dropped, 1u);  // {} before the cap was reached
  EXPECT_EQ(s.tally.cut, 2u);      // the two after it, read or not

  // Past the cap nothing is read: its elements cost no budget and a wrong
  // type there is not looked at, but the text must still be JSON.
  Season cut;
  // The third element would be a type error if it were decoded, so success shows that it was only
  // scanned.
  ASSERT_TRUE(decodeWhole(R"({"episodes":[{"name":"a"},{"name":"b"},{"number":"x"}]})", cut, DecodeBudget{1024})
                  .has_value());
  EXPECT_EQ(cut.tally.cut, 1u);
  // Here the third element is not valid JSON, which the scan past the cap still has to notice.
  EXPECT_FALSE(decodeWhole(R"({"episodes":[{"name":"a"},{"name":"b"},{"number":]})", cut, kUnlimited).has_value());

  // An element repeating the one dropped before it is dropped unread; one
  // that only begins alike is read.
  Season repeated;
  ASSERT_TRUE(decodeWhole(R"({"episodes":[{"number":1},{"number":1},{"number":1,"name":"a"},{ },{},{"number":1}]})",
                          repeated, kUnlimited)
                  .has_value());
  ASSERT_EQ(repeated.episodes.size(), 1u);
  EXPECT_EQ(repeated.episodes[0].name, "a");
  // Six elements less the one with a name. The cap of two is never reached, so none of them counts
  // as cut.
  EXPECT_EQ(repeated.tally.dropped, 5u);

  Season null;
  // The old episode shows that null empties a capped list instead of leaving it alone.
  null.episodes = {Episode{"old", 1}};
  ASSERT_TRUE(decodeWhole(R"({"episodes":null})", null, kUnlimited).has_value());
  EXPECT_TRUE(null.episodes.empty());
  Season wrong;
  EXPECT_FALSE(decodeWhole(R"({"episodes":{}})", wrong, kUnlimited).has_value());
  std::vector<Episode> top;
  ListTally tally;
  // A capped list also works as the top-level target: x fills the cap of one, y is cut, and the
  // tail is ignored by decodeFirst.
  ASSERT_TRUE(decodeFirst(R"([{"name":"x"},{"name":"y"}] trailing)", capped(top, 1, KeepAll{}, &tally), kUnlimited)
                  .has_value());
  EXPECT_EQ(top.size(), 1u);
  EXPECT_EQ(tally.cut, 1u);
}

TEST(JsonDecode, EqualFold) {
  // Names that fold together can differ in byte length, as the three-byte Kelvin sign and the
  // one-byte k do, so equalFold cannot rule out a match by comparing sizes.
  struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"title", "TITLE", true},
      {"kind", "\xe2\x84\xaaIND", true},        // Kelvin sign
      {"size", "\xc5\xbfize", true},            // long s
      {"n\xc3\xb6te", "N\xc3\x96TE", true},     // ö / Ö
      {"\xcf\x83", "\xcf\x82", true},           // σ / final ς
      {"title", "t\xc4\xb1tle", false},         // dotless ı
      {"title", "t\xc4\xb0tle", false},         // dotted İ
      {"title", "title ", false},
      {"a", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(JsonRaw, MembersKeepTheirText) {
  auto m = rawMembers(R"( {"a" : [ 1 , 2 ] , "b":"x\u0041", "a": 7.50 } )");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "a");
  EXPECT_EQ((*m)[0].raw, "[ 1 , 2 ]");
  EXPECT_EQ((*m)[1].raw, "\"x\\u0041\"");
  EXPECT_EQ((*m)[2].raw, "7.50");
  EXPECT_TRUE(rawMembers("null").value().empty());
  EXPECT_TRUE(rawMembers(" {} ").value().empty());
  // One case per way to fail: wrong type, trailing text, missing value, trailing comma, empty
  // input and a cut-off null.
  for (const char* bad : {"[1]", "\"x\"", "{\"a\":1} x", "{\"a\":}", "{\"a\":1,}", "", "nul"}) {
    EXPECT_FALSE(rawMembers(bad).has_value()) << bad;
  }
}

TEST(JsonRaw, ElementsKeepTheirText) {
  // Spaces inside an element belong to its text; those around it do not.
  auto e = rawElements(R"( [ {"a" : [ 1 , 2 ]} , "x\u0041",7.50,null ] )");
  ASSERT_TRUE(e.has_value()) << e.error().text();
  ASSERT_EQ(e->size(), 4u);
  EXPECT_EQ((*e)[0], R"({"a" : [ 1 , 2 ]})");
  EXPECT_EQ((*e)[1], "\"x\\u0041\"");
  EXPECT_EQ((*e)[2], "7.50");
  EXPECT_EQ((*e)[3], "null");
  EXPECT_TRUE(rawElements("null").value().empty());
  EXPECT_TRUE(rawElements(" [ ] ").value().empty());
  // [,1] and [1 2] break the alternation of values and commas, and [1 ends where a comma or
  // bracket is due.
  for (const char* bad : {"{}", "\"x\"", "[1] x", "[1,]", "[,1]", "[1 2]", "", "[1"}) {
    EXPECT_FALSE(rawElements(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tq::json
