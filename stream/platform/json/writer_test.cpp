/*
 * Tests JsonWriter against recorded vectors of the reference encoder and against cases written by
 * hand. For a vector, encodeCase picks the C++ type that stands for the vector's Go type, encodes
 * the input, and the test compares the text or expects a failure. The small record types here have
 * writeJson overloads, which lets them be written alone, in lists, in maps and in optionals. The
 * last test writes the same records with and without intoPages and requires equal text.
 */
#include "platform/json/writer.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/json/conformance_test_util.h"

namespace tq::json {
namespace {

using testutil::bytesOf;

// The omitempty record of the vectors:
//   type Opt struct { S string `json:"s,omitempty"`; I int `json:"i,omitempty"`;
//     F float64 `json:"f,omitempty"`; B bool `json:"b,omitempty"`;
//     L []string `json:"l,omitempty"`; M map[string]int `json:"m,omitempty"`;
//     P *Inner `json:"p,omitempty"`; V Inner `json:"v,omitempty"`; A []string `json:"a"` }
//   type Inner struct { X int `json:"x,omitempty"` }
struct Inner {
  std::int64_t x = 0;
};
// The templates in writer.h find this by argument-dependent lookup, so it has to stay in the same
// namespace as Inner.
void writeJson(JsonWriter& w, const Inner& v) {
  w.beginObject();
  w.fieldOpt("x", v.x);
  w.endObject();
}
struct Opt {
  std::string s{};
  std::int64_t i = 0;
  double f = 0;
  bool b = false;
  // A Go list or map can be nil, which differs from empty; nullopt stands for nil.
  std::optional<std::vector<std::string>> l{};
  std::optional<std::map<std::string, std::int64_t>> m{};
  std::optional<Inner> p{};
  Inner v{};
  std::optional<std::vector<std::string>> a{};
};
void writeJson(JsonWriter& w, const Opt& o) {
  w.beginObject();
  w.fieldOpt("s", o.s);
  w.fieldOpt("i", o.i);
  w.fieldOpt("f", o.f);
  w.fieldOpt("b", o.b);
  w.fieldOpt("l", o.l);
  w.fieldOpt("m", o.m);
  w.fieldOpt("p", o.p);
  // A record counts as non-empty, so v is written even as {}, while p is dropped only when absent.
  // Opt{} therefore gives {"v":{},"a":null}.
  w.fieldOpt("v", o.v);
  // No omitempty on this one: nullopt comes out as null and an empty list as [].
  w.field("a", o.a);
  w.endObject();
}

// The Go composite literals of the vectors, built by hand.
std::optional<Opt> optLiteral(const std::string& lit) {
  if (lit == "Opt{}") return Opt{};
  if (lit == "Opt{F: -0.0, L: []string{}, M: map[string]int{}, A: []string{}}") {
    Opt o;
    // -0.0 == 0, so f is left out, as are the present but empty l and m. The text is
    // {"v":{},"a":[]}.
    o.f = -0.0;
    o.l.emplace();
    o.m.emplace();
    o.a.emplace();
    return o;
  }
  if (lit == "Opt{P: &Inner{}}") {
    Opt o;
    // A present pointer to an empty record is kept, giving "p":{}.
    o.p.emplace();
    return o;
  }
  if (lit ==
      "Opt{S: \" \", I: -1, F: 5e-324, B: true, L: []string{\"\"}, M: map[string]int{\"\": 0}, "
      "V: Inner{X: 1}, A: []string{\"<\"}}") {
    Opt o;
    o.s = " ";
    o.i = -1;
    // The smallest positive double: it must not be taken for zero. Likewise l and m below hold one
    // empty or zero entry, which makes the containers themselves non-empty.
    o.f = 5e-324;
    o.b = true;
    o.l = std::vector<std::string>{""};
    o.m = std::map<std::string, std::int64_t>{{"", 0}};
    o.v.x = 1;
    o.a = std::vector<std::string>{"<"};
    return o;
  }
  // An unknown literal ends up as "case not handled" in the vector test, not as a silent pass.
  return std::nullopt;
}

double fromBits(const boost::json::value& hex) {
  // The vectors give a double as the hex of its 64 bits, which keeps -0 and the last digit exact:
  // 3ff0000000000000 is 1.0.
  return std::bit_cast<double>(std::stoull(std::string(hex.as_string()), nullptr, 16));
}

std::int64_t intOf(const boost::json::value& v) {
  // Boost.JSON stores an integer as signed or unsigned, and as_int64 accepts only the signed kind.
  return v.is_uint64() ? static_cast<std::int64_t>(v.as_uint64()) : v.as_int64();
}

std::map<std::string, std::int64_t> intMap(const boost::json::array& pairs) {
  std::map<std::string, std::int64_t> m;
  for (const auto& p : pairs) m[bytesOf(p.as_array()[0])] = intOf(p.as_array()[1]);
  return m;
}

// The answer for one vector, or nullopt when its fn/type is not handled.
std::optional<Result<std::string>> encodeCase(const boost::json::object& c) {
  // The outer optional says whether the vector is handled, the inner Result whether encoding
  // succeeded, so an expected error is not confused with an unknown type.
  const std::string fn = testutil::str(c, "fn");
  const std::string type = testutil::str(c, "type");
  const boost::json::value& in = c.at("in");
  if (fn == "json.Marshal" && type == "string") return toJson(bytesOf(in));
  if (fn == "json.Encoder.Encode" && type == "string") return encode(bytesOf(in));
  if (fn == "json.Marshal" && type == "int64") return toJson(intOf(in));
  if (fn == "json.Marshal" && type == "float64") return toJson(fromBits(in));
  if (fn == "json.Marshal" && type == "map[string]float64") {
    std::map<std::string, double> m;
    for (const auto& p : in.as_array()) m[bytesOf(p.as_array()[0])] = fromBits(p.as_array()[1]);
    return toJson(m);
  }
  if (fn == "json.Marshal" && type == "map[string]int") {
    std::optional<std::map<std::string, std::int64_t>> m;
    // null leaves m absent and gives null; an empty array gives an engaged empty map and so {}.
    if (!in.is_null()) m = intMap(in.as_array());
    return toJson(m);
  }
  if (fn == "json.Marshal" && type == "map[string]map[string]int") {
    std::map<std::string, std::optional<std::map<std::string, std::int64_t>>> m;
    for (const auto& p : in.as_array()) {
      // Indexing inserts the key at once, so a nil inner map still appears, as null.
      auto& inner = m[bytesOf(p.as_array()[0])];
      if (!p.as_array()[1].is_null()) inner = intMap(p.as_array()[1].as_array());
    }
    return toJson(m);
  }
  if (fn == "json.Marshal" && type == "[]string") {
    std::optional<std::vector<std::string>> list;
    if (!in.is_null()) {
      // Engaged before the loop, so that an empty array yields [] and not null.
      list.emplace();
      for (const auto& s : in.as_array()) list->push_back(bytesOf(s));
    }
    return toJson(list);
  }
  if (fn == "json.Marshal" && type == "json.RawMessage") {
    JsonWriter w;
    if (in.is_null()) {
      // raw() refuses blank text, so nil needs its own path.
      w.null();  // a nil RawMessage
    } else {
      w.raw(bytesOf(in));
    }
    return std::move(w).finish();
  }
  if (fn == "json.Marshal" && type.starts_with("type Opt struct")) {
    auto o = optLiteral(std::string(in.as_string()));
    if (!o) return std::nullopt;
    return toJson(*o);
  }
  if (fn == "json.MarshalIndent") {
    // MarshalIndent is Marshal then re-indentation; `in` is the Marshal text.
    JsonWriter w(Layout::Indented);
    w.raw(bytesOf(in));
    return std::move(w).finish();
  }
  return std::nullopt;
}

TEST(JsonWriterVectors, MatchTheReferenceEncoder) {
  auto cases = testutil::loadVectors(TQ_VECTOR_DIR "/json_encode.jsonl");
  // Guards against a vector file that loads short or empty, where the loop would pass without
  // comparing much.
  ASSERT_GT(cases.size(), 100u);
  std::size_t checked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("json_encode.jsonl:" + std::to_string(c.line) + " " + testutil::str(c.obj, "note"));
    auto got = encodeCase(c.obj);
    if (!got) {
      // Recorded without stopping, so one run lists the unhandled vectors together.
      ADD_FAILURE() << "case not handled: " << c.text;
      continue;
    }
    ++checked;
    const bool vdep = c.obj.contains("vdep");
    if (c.obj.at("err").as_bool()) {
      // Only the failure is required; its wording is not compared. The message is evaluated only
      // when there is a text to print.
      EXPECT_FALSE(got->has_value()) << "expected an error, got " << **got;
      continue;
    }
    // ASSERT, because the comparisons below dereference the Result.
    ASSERT_TRUE(got->has_value()) << got->error().text();
    const std::string want = bytesOf(c.obj.at("out"));
    if (vdep) {
      // Go 1.22 writes \b and \f as short escapes; either form is fine.
      EXPECT_TRUE(**got == want || **got == "\"\\b\"" || **got == "\"\\f\"") << **got;
    } else {
      EXPECT_EQ(**got, want);
    }
  }
  EXPECT_EQ(checked, cases.size());
}

// The indented layout of a record written through the typed API, not
// through a raw text.
TEST(JsonWriter, IndentedRecord) {
  // v is left at its default. Closing a container breaks the line only if it had an element, hence
  // {} and [] stay on one line.
  const Opt o{.p = Inner{2}, .a = std::vector<std::string>{}};
  EXPECT_EQ(toJson(o, Layout::Indented).value(), "{\n  \"p\": {\n    \"x\": 2\n  },\n  \"v\": {},\n  \"a\": []\n}");
}

TEST(JsonWriter, Floats) {
  // Covers both edges of the plain form: 1e-6 is inside, 1e-7 and 1e21 are outside.
  // 123456789012345678901 has 17 shortest digits and exponent 20, so 21 integer digits are needed
  // and four zeros are appended. For 2.5e-5 the digits 25 follow "0." and four zeros.
  struct {
    double v;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {0.0000001, "1e-7"},
      {1e21, "1e+21"},
      {123456789012345678901.0, "123456789012345680000"},
      {-0.0, "-0"},
      {3723.5, "3723.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {2.5e-5, "0.000025"},
      {1.5e300, "1.5e+300"},
  };
  for (const auto& c : cases) EXPECT_EQ(toJson(c.v).value(), c.want) << c.v;
}

TEST(JsonWriter, NonFiniteFloatsFail) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    w.beginObject();
    w.field("ok", 1);
    // Only records the failure. Writing goes on, so endObject still works and a writeJson overload
    // need not check after a field.
    w.field("bad", v);
    w.endObject();
    EXPECT_FALSE(w.ok());
    ASSERT_NE(w.error(), nullptr);
    EXPECT_FALSE(std::move(w).finish().has_value());
  }
  EXPECT_FALSE(encode(std::vector<double>{1, std::nan("")}).has_value());
}

TEST(JsonWriter, StringsAreHtmlSafe) {
  EXPECT_EQ(toJson(std::string("<b>")).value(), "\"\\u003cb\\u003e\"");
  // A literal takes the const char* overload, the line above the std::string one; both end in
  // writeString.
  EXPECT_EQ(toJson("a&b").value(), "\"a\\u0026b\"");
  // Keys follow the same rules.
  JsonWriter w;
  w.beginObject();
  w.field("<k>", true);
  w.endObject();
  EXPECT_EQ(w.str(), "{\"\\u003ck\\u003e\":true}");
}

TEST(JsonWriter, MapKeysInByteOrder) {
  // std::string compares its chars as unsigned bytes: B is 42, _ is 5f, a is 61, b is 62, and the
  // two-byte key starts with c3, so it comes last even where char is signed.
  std::map<std::string, int> m{{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"_", 5}};
  EXPECT_EQ(toJson(m).value(), "{\"B\":3,\"_\":5,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");
}

TEST(JsonWriter, NullVersusEmpty) {
  // Only absence gives null. An empty list or map that is present keeps its brackets.
  EXPECT_EQ(toJson(std::optional<std::vector<int>>()).value(), "null");
  EXPECT_EQ(toJson(std::optional<std::vector<int>>(std::vector<int>{})).value(), "[]");
  EXPECT_EQ(toJson(std::vector<int>{}).value(), "[]");
  EXPECT_EQ(toJson(std::map<std::string, int>{}).value(), "{}");
  EXPECT_EQ(toJson(std::optional<std::map<std::string, int>>()).value(), "null");
}

// A record holding a list of records, written through writeJson overloads.
struct Track {
  std::string name;
  int number = 0;
  double length = 0;
};
void writeJson(JsonWriter& w, const Track& t) {
  w.beginObject();
  w.field("name", t.name);
  w.fieldOpt("number", t.number);
  w.fieldOpt("length", t.length);
  w.endObject();
}
struct Album {
  std::string title;
  std::vector<Track> tracks;
  std::optional<Track> bonus;
  std::map<std::string, Track> byName;
};
void writeJson(JsonWriter& w, const Album& a) {
  w.beginObject();
  w.field("title", a.title);
  // Written even when empty, unlike bonus (dropped when absent) and byName (dropped when empty).
  w.field("tracks", a.tracks);
  w.fieldOpt("bonus", a.bonus);
  w.fieldOpt("byName", a.byName);
  w.endObject();
}

TEST(JsonWriter, NestedRecords) {
  // The second track has number 0 and length 0, so just its name remains.
  Album a{"A", {{"x", 1, 2.5}, {"y", 0, 0}}, std::nullopt, {}};
  EXPECT_EQ(toJson(a).value(), "{\"title\":\"A\",\"tracks\":[{\"name\":\"x\",\"number\":1,\"length\":2.5},{\"name\":\"y\"}]}");
  a.bonus = Track{"z", 9, 0};
  a.byName["q"] = Track{"q", 0, 1};
  a.tracks.clear();
  EXPECT_EQ(toJson(a).value(),
            "{\"title\":\"A\",\"tracks\":[],\"bonus\":{\"name\":\"z\",\"number\":9},"
            "\"byName\":{\"q\":{\"name\":\"q\",\"length\":1}}}");
  EXPECT_EQ(toJson(std::vector<Album>{}, Layout::Indented).value(), "[]");
}

TEST(JsonWriter, IntegersOfEveryWidth) {
  JsonWriter w;
  w.beginArray();
  // The integral template widens to 64 bits, so a uint8_t comes out as a number and not as a
  // character. The two 64-bit limits are the longest texts, 20 characters.
  w.value(static_cast<std::uint8_t>(255));
  w.value(static_cast<short>(-3));
  w.value(std::numeric_limits<std::uint64_t>::max());
  w.value(std::numeric_limits<std::int64_t>::min());
  w.value(7u);
  w.endArray();
  EXPECT_EQ(w.str(), "[255,-3,18446744073709551615,-9223372036854775808,7]");
}

TEST(JsonWriter, RawInsideARecord) {
  JsonWriter w;
  w.beginObject();
  w.field("a", 1);
  w.key("manifest");
  // Number literals pass through unparsed, so 1.50 keeps its zero and 2e3 its exponent; only the
  // white space goes and < is escaped.
  w.raw(" { \"id\" : \"x<y\", \"n\" : [ 1.50 , 2e3 ] } ");
  w.endObject();
  EXPECT_EQ(std::move(w).finish().value(), "{\"a\":1,\"manifest\":{\"id\":\"x\\u003cy\",\"n\":[1.50,2e3]}}");

  JsonWriter bad;
  bad.beginObject();
  bad.key("m");
  // raw() scans the whole text before it writes, so a bad one adds no output, just the error.
  bad.raw("{\"a\":}");
  bad.endObject();
  EXPECT_FALSE(bad.ok());
}

TEST(JsonWriter, IndentedRawIsReindented) {
  JsonWriter w(Layout::Indented);
  w.beginObject();
  w.key("m");
  // The raw text is replayed inside an open object, so its members indent from there: "a" gets
  // four spaces and the elements of its list six.
  w.raw("{\"a\":[1, {}],\"b\":{}}");
  w.endObject();
  EXPECT_EQ(w.str(), "{\n  \"m\": {\n    \"a\": [\n      1,\n      {}\n    ],\n    \"b\": {}\n  }\n}");
}

TEST(JsonWriter, UnbalancedContainersFail) {
  JsonWriter open;
  open.beginArray();
  EXPECT_FALSE(std::move(open).finish().has_value());
  JsonWriter extra;
  // With nothing open, this records an error instead of popping an empty stack.
  extra.endObject();
  EXPECT_FALSE(extra.ok());
}

// A writer intoPages writes exactly what one without writes, at every size
// and in both layouts, whatever falls at the edge of a piece; a large text is
// handed over on its own pages, not copied into the heap.
TEST(JsonWriter, IntoPagesWritesTheSameTextAndHandsItsPagesOver) {
  struct Case {
    const char* what;
    int elements;
    std::size_t stringBytes;
  };
  // A piece is 32 KiB, or 32768 bytes. 40 strings of 1000 bytes pass it once, and a 100000-byte
  // string exceeds it on its own, since text is moved to the pages only at a separator.
  const Case cases[] = {
      {"empty list", 0, 0},
      {"a few small records", 3, 10},
      {"just past one piece", 40, 1000},
      {"many pieces", 20000, 40},
      {"strings longer than a piece", 8, 100000},
  };
  for (Layout layout : {Layout::Compact, Layout::Indented}) {
    for (const Case& c : cases) {
      std::vector<Opt> records;
      for (int i = 0; i < c.elements; ++i) {
        Opt o;
        // The letter changes from record to record, so a lost or swapped piece would show. The
        // "<&>" puts escapes into the text as well.
        o.s = std::string(c.stringBytes, static_cast<char>('a' + i % 26)) + "<&>";
        o.i = i;
        o.l = std::vector<std::string>{"x", std::to_string(i)};
        records.push_back(std::move(o));
      }
      JsonWriter plain(layout);
      plain.value(records);
      auto want = std::move(plain).finish();
      ASSERT_TRUE(want) << c.what;

      JsonWriter paged(layout);
      paged.intoPages();
      paged.value(records);
      auto shared = std::move(paged).finishShared("\n");
      ASSERT_TRUE(shared) << c.what;
      // Compared as a bool so that a mismatch prints sizes and not megabytes of text.
      EXPECT_TRUE(**shared == *want + "\n") << c.what << ": " << (*shared)->size() << " bytes, want " << want->size();
      // Smaller texts may still be in the writer's own string. The 20000 records do pass 1 MiB:
      // their strings alone take 20000 * (40 + 18) = 1,160,000 bytes, as "<&>" becomes three
      // six-byte escapes.
      if (want->size() > (1u << 20)) {
        const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*shared)->data()) % page, 0u) << c.what << ": not its own pages";
      }

      // A separate writer, because finish() and finishShared() both consume theirs. finish() has
      // to put the text on the pages back in front of the rest.
      JsonWriter pagedText(layout);
      pagedText.intoPages();
      pagedText.value(records);
      auto text = std::move(pagedText).finish();
      ASSERT_TRUE(text) << c.what;
      EXPECT_TRUE(*text == *want) << c.what;
    }
  }
  JsonWriter failing;
  failing.intoPages();
  // The first of the 10000 errors is kept, and finishShared must return it rather than the text.
  failing.value(std::vector<double>(10000, std::nan("")));
  EXPECT_FALSE(std::move(failing).finishShared().has_value());
}

}  // namespace
}  // namespace tq::json
