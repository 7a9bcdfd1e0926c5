// Shared set-up of the sign-in, bearer and owner tests: an authConfig with a
// fixed key, a fake clock and a fixed random source. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/http/client.h"
#include "platform/sys/crypto.h"
#include "platform/testing/recorder.h"
#include "search/access/auth.h"
#include "search/access/bearer.h"

namespace tq::search::testing_support {

// Bytes 0, 1, 2, ... on every call.
class CountingRandom : public RandomSource {
 public:
  Result<std::string> bytes(size_t n) override {
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i);
    return out;
  }
};

class AuthFixture : public ::testing::Test {
 protected:
  AuthFixture() {
    cfg.Issuer = "https://id.example.test/application/o/veskit-web/";
    cfg.AuthorizeURL = "https://id.example.test/application/o/authorize/";
    cfg.TokenURL = "https://id.example.test/application/o/token/";
    cfg.ClientID = "veskit-web";
    cfg.ClientSecret = "client-secret";
    cfg.RedirectURI = "https://media.example.test/auth/callback";
    cfg.Secret = "test-secret";
    cfg.Enabled = true;
    cfg.Scope = "all";
    cfg.clock = &clock;
    cfg.random = &random;
    cfg.client = std::make_shared<http::HttpClient>(http::ClientOptions{});
    cfg.bearer = std::make_shared<bearerCache>();
  }

  FakeClock clock;
  CountingRandom random;
  authConfig cfg;
};

// The Set-Cookie lines of a recorded answer.
inline std::vector<std::string> setCookies(const tq::testing::ResponseRecorder& rec) {
  return rec.headers().values("Set-Cookie");
}

}  // namespace tq::search::testing_support
