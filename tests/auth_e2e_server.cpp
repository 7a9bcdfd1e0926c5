// A small server for the sign-in end-to-end tests: the five sign-in routes,
// one route behind requireAuth, one owner-only route and an echo of the
// forward-auth headers (what a service behind the reverse proxy would see),
// on the platform's HTTP server. The sign-in settings come from the
// environment as in the real program; when SSO_REDIRECT_URI is unset it
// becomes this server's own /auth/callback.
//
// It listens on 127.0.0.1 on a free port, prints "port N" on standard output
// and serves until it is ended.
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include <stdlib.h>

#include "platform/core/log.h"
#include "platform/http/server.h"
#include "platform/sys/env.h"
#include "search/access/auth.h"
#include "search/access/cors.h"
#include "search/access/owner.h"

using namespace tq;
using namespace tq::search;

namespace {

void writeText(http::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "public, max-age=60");
  w.writeHeader(status);
  (void)w.write(body + "\n");
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main() {
  auto routes = std::make_shared<std::map<std::string, http::Handler>>();
  http::ServerOptions opts;
  opts.addr = "127.0.0.1:0";
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.handler = [routes](http::ResponseWriter& w, http::Request& r) {
    auto it = routes->find(r.url.path);
    if (it == routes->end()) {
      http::plainError(w, "404 page not found", 404);
      return;
    }
    it->second(w, r);
  };
  http::Server server(opts);
  if (auto st = server.listen(); !st) fatalf("auth e2e server: {}", st.error());
  const std::string addr = server.boundAddress();
  if (tq::getenv("SSO_REDIRECT_URI").empty()) {
    ::setenv("SSO_REDIRECT_URI", ("http://" + addr + "/auth/callback").c_str(), 1);
  }

  static const authConfig cfg = loadAuthConfig([](std::string_view key) { return tq::getenv(key); });
  logOwnerPolicy(cfg);

  auto& m = *routes;
  m["/auth/login"] = [](http::ResponseWriter& w, http::Request& r) { handleLogin(cfg, w, r); };
  m["/auth/callback"] = [](http::ResponseWriter& w, http::Request& r) { handleCallback(cfg, w, r); };
  m["/auth/logout"] = [](http::ResponseWriter& w, http::Request& r) { handleLogout(cfg, w, r); };
  m["/auth/verify"] = [](http::ResponseWriter& w, http::Request& r) { handleVerify(cfg, w, r); };
  m["/auth/me"] = [](http::ResponseWriter& w, http::Request& r) { handleMe(cfg, w, r); };
  m["/api/search"] = publicCORS(requireAuth(cfg, [](http::ResponseWriter& w, http::Request&) {
    writeText(w, 200, "{\"cards\":[]}");
  }));
  m["/api/v1/library"] = requireOwnerUser(cfg, [](http::ResponseWriter& w, http::Request&, const std::string& user) {
    writeText(w, 200, "{\"user\":" + quoted(user) + "}");
  });
  m["/upstream/whoami"] = [](http::ResponseWriter& w, http::Request& r) {
    writeText(w, 200,
              "{\"user\":" + quoted(r.header.get("X-Veskit-User")) + ",\"email\":" +
                  quoted(r.header.get("X-Veskit-Email")) + "}");
  };

  std::printf("port %s\n", addr.substr(addr.rfind(':') + 1).c_str());
  std::fflush(stdout);
  auto st = server.serve();
  if (!st) fatalf("auth e2e server: {}", st.error());
  return 0;
}
