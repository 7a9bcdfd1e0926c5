#include "platform/url/idna.h"

#include <gtest/gtest.h>

namespace tq::url {
namespace {

TEST(Idna, LookupNames) {
  struct row {
    std::string_view host;
    std::optional<std::string> want;
  };
  for (const row& r : std::vector<row>{
           {"addon.example", "addon.example"},
           {"Addon.EXAMPLE", "Addon.EXAMPLE"},  // ASCII is left as typed
           {"\u24DB\u24DE\u24D2\u24D0\u24DB\u24D7\u24DE\u24E2\u24E3", "localhost"},
           {"\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54", "localhost"},  // full-width letters
           {"b\u00FCcher.example", "xn--bcher-kva.example"},
           {"B\u00DCCHER.example", "xn--bcher-kva.example"},
           {"fa\u00DF.example", "xn--fa-hia.example"},  // non-transitional: the sharp s stays
           {"a\u200Eb.example", std::nullopt},  // a direction mark has no lookup form
       }) {
    EXPECT_EQ(idnaLookupName(r.host), r.want) << r.host;
  }
}

}  // namespace
}  // namespace tq::url
