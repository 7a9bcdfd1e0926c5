#include "search/managers/arr_record.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

TEST(ArrRecord, ChangesOnlyWhatItIsTold) {
  const std::string film =
      R"j({"id":12,"title":"Heat","monitored":false,"path":"/films/Heat (1995)","tags":[3,4],)j"
      R"("ratings":{"imdb":{"value":8.3}},"sizeOnDisk":0,"custom<&>":"a\u00e9"})";
  auto out = arrPatchRecord(film, {{"monitored", "true"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out,
            R"j({"id":12,"title":"Heat","monitored":true,"path":"/films/Heat (1995)","tags":[3,4],)j"
            R"("ratings":{"imdb":{"value":8.3}},"sizeOnDisk":0,"custom\u003c\u0026\u003e":"a\u00e9"})");
}

TEST(ArrRecord, AddsMissingMembersAndDropsDuplicates) {
  auto out = arrPatchRecord(R"({"id":5, "monitored":false, "x":1, "monitored":true})",
                            {{"id", "0"}, {"monitored", "true"}, {"rootFolderPath", R"("/films")"},
                             {"addOptions", R"({"searchForMovie":true})"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, R"({"id":0,"monitored":true,"x":1,"rootFolderPath":"/films","addOptions":{"searchForMovie":true}})");
}

TEST(ArrRecord, RefusesWhatIsNotAnObjectOrBadValues) {
  EXPECT_FALSE(arrPatchRecord("[1]", {{"a", "1"}}));
  EXPECT_FALSE(arrPatchRecord("{\"a\":1", {{"a", "1"}}));
  EXPECT_FALSE(arrPatchRecord("{\"a\":1}", {{"a", "not json"}}));
}

TEST(ArrRecord, ArrayElements) {
  auto got = arrRecords(" [ {\"id\":1, \"u\":[1, 2]} ,{\"id\":2}]\n");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], "{\"id\":1, \"u\":[1, 2]}");
  EXPECT_EQ((*got)[1], "{\"id\":2}");
  EXPECT_TRUE(arrRecords("[]").value().empty());
  EXPECT_FALSE(arrRecords("{}"));
}

}  // namespace
}  // namespace tq::search
