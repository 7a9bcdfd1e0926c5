/*
 * Checks how set, empty and unset variables read through both lookup functions, and that
 * impossible names are refused.
 */
#include "platform/sys/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tq {
namespace {

TEST(Env, SetEmptyAndUnset) {
  ::setenv("TQ_SYS_TEST_SET", "value with spaces ", 1);
  ::setenv("TQ_SYS_TEST_EMPTY", "", 1);
  ::unsetenv("TQ_SYS_TEST_UNSET");

  EXPECT_EQ(getenv("TQ_SYS_TEST_SET"), "value with spaces ");  // never trimmed here
  EXPECT_EQ(getenv("TQ_SYS_TEST_EMPTY"), "");
  EXPECT_EQ(getenv("TQ_SYS_TEST_UNSET"), "");

  std::string v = "untouched";
  EXPECT_TRUE(lookupEnv("TQ_SYS_TEST_EMPTY", &v));
  EXPECT_EQ(v, "");
  // Marked again, so that a failed lookup can be seen to leave the output alone.
  v = "untouched";
  EXPECT_FALSE(lookupEnv("TQ_SYS_TEST_UNSET", &v));
  EXPECT_EQ(v, "untouched");
  EXPECT_TRUE(lookupEnv("TQ_SYS_TEST_SET"));

  ::unsetenv("TQ_SYS_TEST_SET");
  ::unsetenv("TQ_SYS_TEST_EMPTY");
}

TEST(Env, NamesThatCannotExist) {
  ::setenv("TQ_SYS_TEST_A", "x", 1);
  EXPECT_FALSE(lookupEnv(""));
  EXPECT_FALSE(lookupEnv("TQ_SYS_TEST_A=x"));
  // The length is explicit (13 + NUL + 1 = 15), since a plain literal would end at the NUL and
  // find the variable set above.
  EXPECT_FALSE(lookupEnv(std::string_view("TQ_SYS_TEST_A\0B", 15)));
  EXPECT_EQ(getenv(std::string_view("TQ_SYS_TEST_A\0B", 15)), "");
  ::unsetenv("TQ_SYS_TEST_A");
}

}  // namespace
}  // namespace tq
