// Test helpers of the egress guard: a scripted resolver and an address policy
// that admits 127.0.0.1, so that the guard's paths can be driven against
// loopback fakes. Test code only.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "search/link/egress/guard.h"

namespace tq::search::testing {

// Answers from a fixed table; a host not in it is not found.
class scriptedResolver final : public http::Resolver {
 public:
  explicit scriptedResolver(std::map<std::string, std::vector<IpAddr>> table) : table_(std::move(table)) {}
  Result<std::vector<IpAddr>> lookupIp(const ContextPtr&, std::string_view host) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookups_;
    if (auto ip = parseIp(host)) return std::vector<IpAddr>{*ip};
    auto it = table_.find(std::string(host));
    if (it == table_.end() || it->second.empty()) {
      return fail(Error(http::kLookup, fmt::format("lookup {}: no such host", host)));
    }
    return it->second;
  }
  int lookups() {
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<IpAddr>> table_;
  int lookups_ = 0;
};

inline const IpAddr kLoopback4 = IpAddr::v4(127, 0, 0, 1);

// origin.test is the loopback fake; inside.test a private address; mixed.test
// has one of each.
inline std::shared_ptr<scriptedResolver> fakeNames() {
  return std::make_shared<scriptedResolver>(std::map<std::string, std::vector<IpAddr>>{
      {"origin.test", {kLoopback4}},
      {"inside.test", {IpAddr::v4(10, 0, 0, 1)}},
      {"mixed.test", {kLoopback4, IpAddr::v4(192, 168, 1, 1)}},
  });
}

// The link policy, plus 127.0.0.1 as if it were public.
inline AddressPolicy loopbackAdmitted(http::ResolverPtr resolver = fakeNames()) {
  return AddressPolicy{[](const IpAddr& ip) { return ip == kLoopback4 || publicRoutable(ip); }, std::move(resolver)};
}

}  // namespace tq::search::testing
