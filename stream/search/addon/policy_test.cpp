/*
 * Pins the addon address policy to its exact refusal sentences. The first three tests are tables:
 * a row holds an input and the sentence expected for it, and an empty sentence means the input
 * passes. They follow a request on its way, from the text of the URL, to a resolved address, to
 * address and port together when connecting. The last test checks which addresses count as private
 * or loopback. Only constants are shared, so the tests run in any order.
 */
#include "search/addon/policy.h"

#include <gtest/gtest.h>

#include "platform/testing/env_guard.h"

namespace tq::search {
namespace {

// The two literals join into one string, so the space after "really" has to stay. The tests
// compare it whole with the error's text: rewording the policy's sentence means rewording it here.
constexpr std::string_view kLoopback =
    "That address points back at the Vesk.It server itself. Set VESKIT_ADDON_ALLOW_LOOPBACK=1 if the addon really "
    "does run on the same machine.";
// Expected only in the strictest column of the address table, since AllowPrivate is true in the
// other policies used here.
constexpr std::string_view kPrivate = "This instance does not allow addons on private addresses.";

TEST(AddonPolicy, URLCheck) {
  struct row {
    std::string_view url, sentence;  // empty sentence: passes
  };
  const addonPolicy policy;
  for (const row& r : std::vector<row>{
           {"https://addon.example/manifest.json", ""},
           {"  http://addon.example:8080/x/manifest.json  ", ""},
           {"http://127.0.0.1/manifest.json", ""},  // addresses are judged when connecting
           {"http://[::1]:7000/", ""},
           {"ftp://addon.example/manifest.json", "Only http:// and https:// addresses can be used."},
           {"ipns://addon.example/manifest.json", "IPFS addons are not supported here; use an https:// address."},
           {"IPFS://Qm/manifest.json", "IPFS addons are not supported here; use an https:// address."},
           {"addon.example/manifest.json", "That address needs to start with http:// or https://."},
           {"http://user:pw@addon.example/manifest.json",
            "Remove the username and password from the address; addons are not authenticated that way."},
           {"http://user@addon.example/", "Remove the username and password from the address; addons are not authenticated that way."},
           {"http:///manifest.json", "That address has no host."},
           {"http://addon.example:0/", "That address has an invalid port."},
           {"http://addon.example:70000/", "That address has an invalid port."},
           {"http://addon.example:6379/", "Port 6379 is Redis, not a web server. No addon is served there."},
           {"http://addon.example:3306/", "Port 3306 is MySQL, not a web server. No addon is served there."},
           {"https://addon.example:22/", "Port 22 is SSH, not a web server. No addon is served there."},
           {"https://addon.example:27017/", "Port 27017 is MongoDB, not a web server. No addon is served there."},
           {"http://a b.example/%zz", "That is not a URL."},
           // A host beyond ASCII must map onto a host name: these would map to
           // pub.test:22, a path or another host.
           {"http://\u24D7\u24DE\u24DC\u24D4.example/manifest.json", ""},
           {"http://my_host.b\u00FCcher.example/manifest.json", ""},
           {"http://pub.test\uFF1A22/manifest.json", "That is not a URL."},
           {"http://pub.test%EF%BC%9A22/manifest.json", "That is not a URL."},
           {"http://pub.test\uFF0F22/manifest.json", "That is not a URL."},
           {"http://evil\uFF20pub.test/manifest.json", "That is not a URL."},
       }) {
    auto checked = policy.checkAddonURL(r.url);
    if (r.sentence.empty()) {
      EXPECT_TRUE(checked.has_value()) << r.url << ": " << (checked ? "" : checked.error().text());
      continue;
    }
    // Fatal on purpose: the lines below read error(), which exists only on a refusal. A row that
    // passes unexpectedly therefore ends the test, and later rows are not tried.
    ASSERT_FALSE(checked.has_value()) << r.url;
    EXPECT_TRUE(checked.error().is(kAddonURLError));
    EXPECT_EQ(checked.error().text(), r.sentence) << r.url;
  }
}

TEST(AddonPolicy, AddressJudgement) {
  struct row {
    std::string_view ip;
    std::string_view byDefault;     // loopback refused, private allowed
    std::string_view strictest;     // loopback and private refused
    std::string_view mostLenient;   // loopback and private allowed
  };
  // A default string_view is empty, which the loop below reads as "allowed".
  constexpr std::string_view ok;
  const std::string_view unspecified = "That address is not a real destination.";
  const std::string_view multicast = "That address is a multicast group, not a server.";
  const std::string_view linkLocal = "Link-local addresses cannot be used for addons.";
  for (const row& r : std::vector<row>{
           {"203.0.113.7", ok, ok, ok},
           {"0.0.0.0", unspecified, unspecified, unspecified},
           {"::", unspecified, unspecified, unspecified},
           {"0.1.2.3", ok, ok, ok},
           {"224.0.0.1", multicast, multicast, multicast},
           {"239.1.1.1", multicast, multicast, multicast},
           {"ff01::1", multicast, multicast, multicast},
           {"ff02::1", multicast, multicast, multicast},
           {"ff0e::1", multicast, multicast, multicast},
           {"169.254.1.1", linkLocal, linkLocal, linkLocal},
           {"fe80::1", linkLocal, linkLocal, linkLocal},
           {"127.0.0.1", kLoopback, kLoopback, ok},
           {"127.9.9.9", kLoopback, kLoopback, ok},
           {"::1", kLoopback, kLoopback, ok},
           {"::ffff:127.0.0.1", kLoopback, kLoopback, ok},
           {"10.0.0.1", ok, kPrivate, ok},
           {"172.16.5.4", ok, kPrivate, ok},
           {"172.32.0.1", ok, ok, ok},
           {"192.168.1.5", ok, kPrivate, ok},
           {"100.64.0.1", ok, kPrivate, ok},
           {"100.127.255.255", ok, kPrivate, ok},
           {"100.128.0.1", ok, ok, ok},
           {"fd00::1", ok, kPrivate, ok},
           {"240.0.0.1", ok, ok, ok},
           {"2001:db8::1", ok, ok, ok},
           {"fec0::1", ok, ok, ok},
           // An IPv4 address carried inside an IPv6 form is judged as itself.
           {"::127.0.0.1", kLoopback, kLoopback, ok},
           {"::10.0.0.1", ok, kPrivate, ok},
           {"64:ff9b::127.0.0.1", kLoopback, kLoopback, ok},
           {"64:ff9b::192.168.0.1", ok, kPrivate, ok},
           {"64:ff9b::169.254.0.1", linkLocal, linkLocal, linkLocal},
           {"64:ff9b::203.0.113.7", ok, ok, ok},
           {"2002:7f00:1::1", kLoopback, kLoopback, ok},
           {"2002:a00:1::", ok, kPrivate, ok},
           {"2002:cb00:7107::1", ok, ok, ok},
       }) {
    auto ip = parseIp(r.ip);
    ASSERT_TRUE(ip.has_value()) << r.ip;
    const addonPolicy byDefault{.AllowLoopback = false, .AllowPrivate = true};
    const addonPolicy strictest{.AllowLoopback = false, .AllowPrivate = false};
    const addonPolicy lenient{.AllowLoopback = true, .AllowPrivate = true};
    // Pairs each policy with its column, so one row is judged three times. Unspecified, multicast
    // and link-local rows repeat their sentence in all three columns because neither flag may lift
    // those refusals.
    for (auto [policy, want] : {std::pair{byDefault, r.byDefault}, std::pair{strictest, r.strictest},
                                std::pair{lenient, r.mostLenient}}) {
      auto st = policy.checkAddonAddr(*ip);
      if (want.empty()) {
        EXPECT_TRUE(st.has_value()) << r.ip << ": " << (st ? "" : st.error().text());
      } else {
        ASSERT_FALSE(st.has_value()) << r.ip;
        EXPECT_EQ(st.error().text(), want) << r.ip;
        EXPECT_TRUE(st.error().is(kAddonURLError));
      }
    }
  }
}

TEST(AddonPolicy, ConnectionsAreJudgedByPortAsWellAsAddress) {
  // What is connected to is judged, whatever URL led there: a denied port is
  // refused at connect with the URL check's sentence, before the address.
  const addonPolicy lenient{.AllowLoopback = true, .AllowPrivate = true};
  const addonPolicy byDefault{.AllowLoopback = false, .AllowPrivate = true};
  struct row {
    // Each row brings its own policy, so the same address can appear under different flags.
    addonPolicy policy;
    std::string_view ip;
    int port;
    std::string_view want;  // empty: allowed
  };
  for (const row& r : std::vector<row>{
           {lenient, "203.0.113.7", 22, "Port 22 is SSH, not a web server. No addon is served there."},
           {lenient, "127.0.0.1", 6379, "Port 6379 is Redis, not a web server. No addon is served there."},
           {lenient, "::1", 3306, "Port 3306 is MySQL, not a web server. No addon is served there."},
           {byDefault, "127.0.0.1", 27017, "Port 27017 is MongoDB, not a web server. No addon is served there."},
           {lenient, "203.0.113.7", 80, ""},
           {lenient, "127.0.0.1", 8080, ""},
           {byDefault, "127.0.0.1", 8080, kLoopback},
           {lenient, "169.254.1.1", 443, "Link-local addresses cannot be used for addons."},
       }) {
    auto ip = parseIp(r.ip);
    ASSERT_TRUE(ip.has_value()) << r.ip;
    auto st = r.policy.checkAddonConnect(*ip, r.port);
    if (r.want.empty()) {
      EXPECT_TRUE(st.has_value()) << r.ip << " " << r.port << ": " << (st ? "" : st.error().text());
    } else {
      ASSERT_FALSE(st.has_value()) << r.ip << " " << r.port;
      EXPECT_EQ(st.error().text(), r.want) << r.ip << " " << r.port;
      EXPECT_TRUE(st.error().is(kAddonURLError));
    }
  }
}

TEST(AddonPolicy, PrivateOrLoopbackIsWhatTheBudgetCounts) {
  for (std::string_view ip : {"10.1.1.1", "127.0.0.1", "::1", "100.64.0.1", "fc00::5", "::ffff:192.168.0.1",
                              "64:ff9b::10.0.0.1"}) {
    EXPECT_TRUE(isPrivateOrLoopback(*parseIp(ip))) << ip;
  }
  for (std::string_view ip : {"203.0.113.7", "100.128.0.1", "2001:db8::1", "169.254.1.1"}) {
    EXPECT_FALSE(isPrivateOrLoopback(*parseIp(ip))) << ip;
  }
}

}  // namespace
}  // namespace tq::search
