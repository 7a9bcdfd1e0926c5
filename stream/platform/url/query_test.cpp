#include "platform/url/query.h"

#include <gtest/gtest.h>

#include "platform/testing/vectors.h"

namespace tq::url {
namespace {

using testvec::bytesOf;
using testvec::loadCases;

// [[key, [values...]], ...] as Values.
Values valuesOf(const boost::json::value& v) {
  Values out;
  for (const auto& pair : v.as_array()) {
    auto& list = out[bytesOf(pair.as_array()[0])];
    for (const auto& value : pair.as_array()[1].as_array()) list.push_back(bytesOf(value));
  }
  return out;
}

TEST(QueryVectors, EncodeValues) {
  for (const auto& c : loadCases("url.jsonl", "url.Values.Encode")) {
    EXPECT_EQ(encodeValues(valuesOf(c.in())), bytesOf(c.out())) << c.where();
  }
}

TEST(QueryVectors, ParseQueryKeepsWhatTheReferenceKeeps) {
  for (const auto& c : loadCases("url.jsonl", "url.ParseQuery")) {
    const std::string in = bytesOf(c.in());
    bool hadError = false;
    EXPECT_EQ(parseQuery(in, &hadError), valuesOf(c.out())) << c.where();
    EXPECT_EQ(hadError, c.err()) << c.where();
    EXPECT_EQ(parseQueryStrict(in).has_value(), !c.err()) << c.where();
  }
}

TEST(Query, HandCases) {
  // A ";" inside a pair drops just that pair; the rest is read.
  bool hadError = false;
  Values v = parseQuery("q=a;b&page=2", &hadError);
  EXPECT_TRUE(hadError);
  EXPECT_EQ(v, (Values{{"page", {"2"}}}));
  EXPECT_EQ(firstValue(v, "q"), "");

  v = parseQuery("q=the+matrix+1999&fl[]=id&fl%5B%5D=title");
  EXPECT_EQ(firstValue(v, "q"), "the matrix 1999");
  EXPECT_EQ(v["fl[]"], (std::vector<std::string>{"id", "title"}));
  EXPECT_EQ(firstValue(v, "Q"), "");  // keys are case-sensitive

  v = parseQuery("k=1&k=2");
  EXPECT_EQ(firstValue(v, "k"), "1");
  EXPECT_EQ(firstValue(Values{{"k", {}}}, "k"), "");

  // Written and read back, a map stays the same.
  const Values original{{"a b", {"x&y", "+", ""}}, {"é", {"%zz"}}};
  EXPECT_EQ(parseQuery(encodeValues(original)), original);
}

}  // namespace
}  // namespace tq::url
