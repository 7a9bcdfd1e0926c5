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
           {"\uFF11\uFF12\uFF17\u3002\uFF10\u3002\uFF10\u3002\uFF11", "127.0.0.1"},  // full-width digits and dots
           // Code points whose mapping is a URL delimiter or other punctuation
           // have no lookup form: the result would name another host, port or path.
           {"pub.test\uFF1A22", std::nullopt},  // FULLWIDTH COLON
           {"pub.test\uFE1322", std::nullopt},  // PRESENTATION FORM FOR VERTICAL COLON
           {"pub.test\uFF0F22", std::nullopt},  // FULLWIDTH SOLIDUS
           {"pub.test\uFF1F22", std::nullopt},  // FULLWIDTH QUESTION MARK
           {"pub.test\uFF0322", std::nullopt},  // FULLWIDTH NUMBER SIGN
           {"pub.test\uFF2022", std::nullopt},  // FULLWIDTH COMMERCIAL AT
           {"pub.test\uFF0522", std::nullopt},  // FULLWIDTH PERCENT SIGN
           {"pub.test\uFF3C22", std::nullopt},  // FULLWIDTH REVERSE SOLIDUS
           {"a\uFF3Fb.test", std::nullopt},  // FULLWIDTH LOW LINE
           {"\uFF3B::1\uFF3D", std::nullopt},  // FULLWIDTH SQUARE BRACKETS
       }) {
    EXPECT_EQ(idnaLookupName(r.host), r.want) << r.host;
  }
}

}  // namespace
}  // namespace tq::url
