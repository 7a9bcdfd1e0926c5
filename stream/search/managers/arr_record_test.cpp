/*
 * Checks that patching a record alters only the named members, and that the first element of a
 * list comes back with its exact text, by comparing whole strings so that order and spacing count
 * too.
 */
#include "search/managers/arr_record.h"

#include <gtest/gtest.h>

#include "search/managers/arr_client.h"

namespace tq::search {
namespace {

TEST(ArrRecord, ChangesOnlyWhatItIsTold) {
  const std::string film =
      R"j({"id":12,"title":"Heat","monitored":false,"path":"/films/Heat (1995)","tags":[3,4],)j"
      R"("ratings":{"imdb":{"value":8.3}},"sizeOnDisk":0,"custom<&>":"a\u00e9"})";
  auto out = arrPatchRecord(film, {{"monitored", "true"}});
  ASSERT_TRUE(out) << out.error().text();
  // Member names pass through the writer, which escapes <, & and >, while values are copied raw.
  // Both spellings are the same name in JSON.
  EXPECT_EQ(*out,
            R"j({"id":12,"title":"Heat","monitored":true,"path":"/films/Heat (1995)","tags":[3,4],)j"
            R"("ratings":{"imdb":{"value":8.3}},"sizeOnDisk":0,"custom\u003c\u0026\u003e":"a\u00e9"})");
}

TEST(ArrRecord, AddsMissingMembersAndDropsDuplicates) {
  // The second "monitored" is dropped because the first is already recorded as written. The two
  // names the object lacks follow "x" in the order given.
  auto out = arrPatchRecord(R"({"id":5, "monitored":false, "x":1, "monitored":true})",
                            {{"id", "0"}, {"monitored", "true"}, {"rootFolderPath", R"("/films")"},
                             {"addOptions", R"({"searchForMovie":true})"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, R"({"id":0,"monitored":true,"x":1,"rootFolderPath":"/films","addOptions":{"searchForMovie":true}})");
}

TEST(ArrRecord, RefusesWhatIsNotAnObjectOrBadValues) {
  EXPECT_FALSE(arrPatchRecord("[1]", {{"a", "1"}}));
  EXPECT_FALSE(arrPatchRecord("{\"a\":1", {{"a", "1"}}));
  // The object is valid here; the new value is what fails.
  EXPECT_FALSE(arrPatchRecord("{\"a\":1}", {{"a", "not json"}}));
}

TEST(ArrRecord, FirstElementWithItsText) {
  const auto budget = json::budgetFor(1 << 10);
  auto got = arrFirstRecord<arrProfile>(" [ {\"id\":1, \"u\":[1, 2]} ,{\"id\":2}]\n", budget);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->value.id, 1);
  // Blanks inside the element are kept, those around it are not.
  EXPECT_EQ((*got)->record, "{\"id\":1, \"u\":[1, 2]}");
  auto none = arrFirstRecord<arrProfile>("[]", budget);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(arrFirstRecord<arrProfile>("{}", budget));
  EXPECT_FALSE(arrFirstRecord<arrProfile>("[{\"id\":\"x\"}]", budget));
}

}  // namespace
}  // namespace tq::search
