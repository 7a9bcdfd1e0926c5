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
           {"my_host.b\u00FCcher.example", "my_host.xn--bcher-kva.example"},  // "_" as in ASCII names
           {"a\uFF3Fb.test", "a_b.test"},  // FULLWIDTH LOW LINE: "_" delimits nothing
           {"a\u200Eb.example", std::nullopt},  // a direction mark has no lookup form
           // Names in other scripts, as a user types them (upper case folds).
           {"\u043F\u0440\u0438\u043C\u0435\u0440.\u0438\u0441\u043F\u044B\u0442\u0430\u043D\u0438\u0435",
            "xn--e1afmkfd.xn--80akhbyknj4f"},
           {"\u041F\u0420\u0418\u041C\u0415\u0420.test", "xn--e1afmkfd.test"},
           {"\u03C0\u03B1\u03C1\u03AC\u03B4\u03B5\u03B9\u03B3\u03BC\u03B1.\u03B4\u03BF\u03BA\u03B9\u03BC\u03AE",
            "xn--hxajbheg2az3al.xn--jxalpdlp"},
           {"\u4F8B\u5B50.\u6D4B\u8BD5", "xn--fsqu00a.xn--0zwm56d"},
           {"\u4F8B\u3048\u3002\u30C6\u30B9\u30C8", "xn--r8jz45g.xn--zckzah"},  // an ideographic full stop
           {"\uC2E4\uB840.\uD14C\uC2A4\uD2B8", "xn--9n2bp8q.xn--9t4b11yi5a"},
           {"\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631", "xn--mgbh0fb.xn--kgbechtv"},
           {"\uFEE3\uFE9C\uFE8E\uFEDD.test", "xn--mgbh0fb.test"},  // Arabic presentation forms
           {"\u05D8\u05E2\u05E1\u05D8.test", "xn--deba0ad.test"},
           {"\u0909\u0926\u093E\u0939\u0930\u0923.\u092A\u0930\u0940\u0915\u094D\u0937\u093E",
            "xn--p1b6ci4b4b3a.xn--11b5bs3a9aj6g"},
           {"a\u05D0.test", std::nullopt},  // left-to-right and right-to-left in one label
           {"1\u05D0.test", std::nullopt},  // a right-to-left label may not start with a digit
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
           {"\uFF3B::1\uFF3D", std::nullopt},  // FULLWIDTH SQUARE BRACKETS
       }) {
    EXPECT_EQ(idnaLookupName(r.host), r.want) << r.host;
  }
}

}  // namespace
}  // namespace tq::url
