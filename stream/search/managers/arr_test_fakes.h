// A media manager played by a FakeServer for the Sonarr and Lidarr tests:
// every answer is keyed by "METHOD target" exactly as the client sends it
// (query keys sorted), so a test states each reply it expects to be asked
// for; a request given several answers gets them in turn, the last one
// repeating. An unknown POST or PUT echoes its body (201, 202); any other
// unknown request answers 404 "no such route".
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/fake_server.h"
#include "search/managers/arr_client.h"
#include "search/managers/arr_env.h"

namespace tq::search::testing {

// An environment of the given variables only, for the configuration readers.
inline arrEnvLookup envOf(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

struct FakeArr {
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<int, std::string>>> answers;
  std::map<std::string, size_t> asked;
  tq::testing::FakeServer srv;  // last: stops before the members above go

  FakeArr() {
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) {
      std::string body = r.readBody(1 << 20).value_or("");
      std::pair<int, std::string> reply{404, "no such route"};
      {
        std::lock_guard lock(mu);
        const std::string request = r.method + " " + r.target;
        if (auto it = answers.find(request); it != answers.end()) {
          const size_t turn = asked[request]++;
          reply = it->second[std::min(turn, it->second.size() - 1)];
        } else if (r.method == "POST") {
          reply = {201, body};
        } else if (r.method == "PUT") {
          reply = {202, body};
        }
      }
      w.header().set("Content-Type", "application/json");
      w.writeHeader(reply.first);
      (void)w.write(reply.second);
    });
  }

  // The answer to "METHOD target", e.g. on("GET /api/v3/series?tvdbId=73", "[...]").
  void on(const std::string& request, std::string body, int status = 200) {
    std::lock_guard lock(mu);
    answers[request] = {{status, std::move(body)}};
  }
  // A further answer, given after the earlier ones were.
  void then(const std::string& request, std::string body, int status = 200) {
    std::lock_guard lock(mu);
    answers[request].emplace_back(status, std::move(body));
  }

  arrConfig config(const std::string& id = "", const std::string& name = "") {
    arrConfig cfg;
    cfg.ID = id;
    cfg.Name = name;
    cfg.BaseURL = srv.url();
    cfg.APIKey = "fake-key";
    return cfg;
  }

  // Every request as "METHOD target", in arrival order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }
  // Requests other than GETs, as "METHOD path" and their bodies, in order.
  std::vector<std::pair<std::string, std::string>> writes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : srv.requests()) {
      if (r.method != "GET") out.emplace_back(r.method + " " + r.path, r.body);
    }
    return out;
  }
};

}  // namespace tq::search::testing
