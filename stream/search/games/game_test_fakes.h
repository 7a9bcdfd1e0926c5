// Stand-ins for RomM and Romarr in tests, on FakeServer. Test code only.
#pragma once

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/testing/fake_server.h"
#include "platform/text/strings.h"
#include "search/games/romarr_client.h"
#include "search/games/romm_client.h"

namespace tq::search::testing {

// A RomM server: heartbeat, password-grant tokens t1, t2, ... (accepted until
// revoked), the platform list, ROM pages and single ROMs (by id, 404 when
// unknown) behind a token, and the emulator loader. Members are read under mu
// by the handlers; set them before calls or under mu.
struct FakeRomm {
  std::mutex mu;
  std::string heartbeat = R"({"SYSTEM":{"VERSION":"3.10.2","SHOW_SETUP_WIZARD":false}})";
  int heartbeatStatus = 200;
  int tokenStatus = 200;
  int issued = 0;
  std::set<std::string> accepted;
  int platformsStatus = 200;
  std::string romsPage = R"({"items":[],"total":0,"limit":72,"offset":0})";
  std::map<std::string, std::string> roms;  // id text -> JSON of the ROM
  int romStatus = 0;                        // when set, every single ROM answers it
  int loaderStatus = 404;
  tq::testing::FakeServer srv;  // last: stops before the members above go

  FakeRomm() {
    srv.handle("/api/heartbeat", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.header().set("Content-Type", "application/json");
      w.writeHeader(heartbeatStatus);
      (void)w.write(heartbeat);
    });
    srv.handle("/api/token", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      if (tokenStatus != 200) {
        w.writeHeader(tokenStatus);
        (void)w.write(R"({"detail":"Invalid credentials"})");
        return;
      }
      const std::string t = "t" + std::to_string(++issued);
      accepted.insert(t);
      (void)w.write(fmt::format(R"({{"access_token":"{}","token_type":"bearer","expires":3600}})", t));
    });
    srv.handle("/assets/emulatorjs/data/loader.js", [this](http::ResponseWriter& w, http::Request&) {
      std::lock_guard<std::mutex> lock(mu);
      w.writeHeader(loaderStatus);
      (void)w.write("window.EJS_loader = 1;");
    });
    srv.fallback([this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard<std::mutex> lock(mu);
      const std::string path = r.url.path;
      const std::string auth = r.header.get("Authorization");
      if (!auth.starts_with("Bearer ") || accepted.count(auth.substr(7)) == 0) {
        w.writeHeader(401);
        (void)w.write(R"({"detail":"Invalid token"})");
        return;
      }
      if (path == "/api/platforms") {
        w.writeHeader(platformsStatus);
        (void)w.write(platformsStatus == 200 ? R"([{"id":1,"slug":"snes"}])" : "no platforms here");
      } else if (path == "/api/roms") {
        (void)w.write(romsPage);
      } else if (path.starts_with("/api/roms/")) {
        auto it = roms.find(path.substr(10));
        const int status = romStatus != 0 ? romStatus : (it == roms.end() ? 404 : 200);
        w.writeHeader(status);
        (void)w.write(status == 200 ? it->second : R"({"detail":"Not found"})");
      } else {
        w.writeHeader(404);
        (void)w.write("404 page not found");
      }
    });
  }

  // Refuses every token issued so far (as after a server restart).
  void revokeAll() {
    std::lock_guard<std::mutex> lock(mu);
    accepted.clear();
  }
  template <class F>
  void set(F f) {
    std::lock_guard<std::mutex> lock(mu);
    f(*this);
  }

  rommConfig config() const {
    rommConfig cfg;
    cfg.BaseURL = srv.url();
    cfg.Username = "owner";
    cfg.Password = "secret";
    return cfg;
  }
};

// A Romarr server: fixed JSON answers per path (set with srv.reply), with the
// system status healthy, the queue and the wanted list empty until set.
struct FakeRomarr {
  tq::testing::FakeServer srv;

  FakeRomarr() {
    srv.reply("/api/v1/system/status",
              200, R"({"version":"0.9.1","prowlarr":true,"qbittorrent":true,"romm":true,"libraries":[],"clients":[]})");
    srv.reply("/api/v1/queue", 200, R"({"items":[]})");
    srv.reply("/api/v1/wanted/missing", 200, R"({"items":[]})");
    srv.reply("/api/v1/release", 200, R"({"found":0,"accepted":0,"items":[]})");
  }

  romarrConfig config(std::string key = "romarr-key") const {
    romarrConfig cfg;
    cfg.BaseURL = srv.url() + "/";
    cfg.APIKey = std::move(key);
    return cfg;
  }
};

}  // namespace tq::search::testing
