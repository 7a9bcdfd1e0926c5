/*
 * Runs a table of addresses through clientKey and names the input beside any wrong key; two rows
 * share a /64 and must share a key, and upper-case hex digits and text that is no address are
 * tried too.
 */
#include "platform/http/client_address.h"

#include <gtest/gtest.h>

namespace tq::http {
namespace {

TEST(ClientKey, AnIPv6ClientByItsSlash64AndAMappedOneAsItsIPv4) {
  const struct {
    std::string address, want;
  } cases[] = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.7", "198.51.100.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:DB8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},  // a key is its own key
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clientKey(c.address), c.want) << c.address;
}

}  // namespace
}  // namespace tq::http
