// nginx as the reverse proxy in front of the servers under test, run with the
// site file the README gives (deploy/nginx.conf), so what the tests prove of
// it holds for the file a deployment copies; and curl as the client that
// reports whether a transfer came through whole. Test code only.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "netns_support.h"
#include "test_certificates.h"

namespace tq::e2e {

// What the site file is run with: only its listen addresses, upstream
// addresses, certificate and web folder are replaced.
struct NginxSite {
  std::string search{};          // tq-search's "host:port"; empty: a closed loopback port
  std::string bridge{};          // tq-bridge's "host:port"; the same
  std::string webRoot{};         // the web client's folder; empty: an empty one
  std::string extraLocations{};  // nginx text added to the site's server (a test's own routes)
  // Empty: plain http on a free loopback port (the site's TLS listen made
  // plain, its http one moved to a socket file). Otherwise the site as it
  // stands on this address: https on port 443 with `certificate`, and port 80
  // sending to it; for a test in a network namespace of its own.
  std::string tlsAddress{};
  std::optional<testCertificate> certificate{};
};

// The site file with the test's addresses in place of a deployment's (`port`
// is the plain-http one; `dir` holds the socket file and default web folder),
// or an error text when the file no longer holds a line the tests replace.
// REQUIRES site.certificate.
inline std::pair<std::string, std::string> nginxSiteText(const NginxSite& site, const std::string& dir, int port) {
  std::string text = tq::testing::readText(std::string(TQ_SOURCE_DIR) + "/deploy/nginx.conf");
  const bool tls = !site.tlsAddress.empty();
  const std::string closed = "127.0.0.1:9";
  const std::vector<std::pair<std::string, std::string>> swaps = {
      {"    server 127.0.0.1:8802;\n", "    server " + (site.search.empty() ? closed : site.search) + ";\n"},
      {"    server 127.0.0.1:8801;\n", "    server " + (site.bridge.empty() ? closed : site.bridge) + ";\n"},
      {"    listen 80;\n", tls ? "    listen " + site.tlsAddress + ":80;\n" : "    listen unix:" + dir + "/http.sock;\n"},
      {"    listen [::]:80;\n", ""},
      {"    listen 443 ssl;\n",
       tls ? "    listen " + site.tlsAddress + ":443 ssl;\n" : fmt::format("    listen 127.0.0.1:{};\n", port)},
      {"    listen [::]:443 ssl;\n", ""},
      {"/etc/letsencrypt/live/app.example.org/fullchain.pem", site.certificate->cert},
      {"/etc/letsencrypt/live/app.example.org/privkey.pem", site.certificate->key},
      {"        root /var/www/tq-web;\n", "        root " + (site.webRoot.empty() ? dir + "/web" : site.webRoot) + ";\n"},
      {"    location / {\n", site.extraLocations + "    location / {\n"},
  };
  for (const auto& [from, to] : swaps) {
    const auto at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      return {"", "deploy/nginx.conf no longer holds this line once: " + from};
    }
    text.replace(at, from.size(), to);
  }
  return {text, ""};
}

class NginxFront {
 public:
  // nginx with the site file in front of `site`'s programs; its files live
  // in `dir`. False when it did not come up (log() says why).
  bool start(const TempDir& dir, const NginxSite& site) {
    tls_ = !site.tlsAddress.empty();
    host_ = tls_ ? site.tlsAddress : "127.0.0.1";
    if (tls_) {
      // The site's own ports, in a namespace where nothing else takes them.
      port_ = 443;
      const auto argv = commandFor(dir, site, port_);
      return !argv.empty() && child_.start(argv, {}, dir_ + "/nginx.stderr") && waitForPidFile();
    }
    port_ = startOnFreePort(child_, [&](int port) { return commandFor(dir, site, port); }, {},
                            dir.path() + "/nginx/nginx.stderr");
    return port_ != 0;
  }
  std::string base() const { return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_); }
  std::string log() const { return problem_ + child_.log() + tq::testing::readText(dir_ + "/error.log"); }

 private:
  // Writes the configuration for `port` and answers nginx's command line
  // (an empty one, with the reason kept for log(), when it cannot).
  std::vector<std::string> commandFor(const TempDir& dir, NginxSite site, int port) {
    const std::string nginx = findProgram("nginx");
    if (nginx.empty()) return failed("nginx is missing");
    const std::string d = dir.path() + "/nginx";
    dir_ = d;
    // The workers run as another user: they must reach the folder to keep
    // the bodies they buffer in files, which they do when the upstream is
    // faster than the client.
    if (sh("mkdir -p " + d + "/web && chmod a+x " + dir.path() + " && chmod a+rwx " + d) != 0) {
      return failed("cannot make " + d);
    }
    // The site names a certificate even where it is served over plain http.
    if (!site.certificate) site.certificate = makeTestCertificate(d, "app.example");
    if (!site.certificate) return failed("openssl: " + tq::testing::readText(d + "/openssl.log"));
    auto [siteText, problem] = nginxSiteText(site, d, port);
    if (!problem.empty()) return failed(problem);
    std::ofstream(d + "/site.conf") << siteText;
    // What a distribution's main nginx.conf holds around its sites.
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\n"
         << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  types { text/html html; application/javascript js; }\n"
         << "  default_type application/octet-stream;\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  include " << d << "/site.conf;\n"
         << "}\n";
    conf.close();
    return {nginx, "-p", d, "-c", d + "/nginx.conf"};
  }

  // nginx writes its pid file once its sockets listen.
  bool waitForPidFile() {
    for (int i = 0; i < 300; ++i) {
      if (!tq::testing::readText(dir_ + "/nginx.pid").empty()) return true;
      if (child_.waitExit(std::chrono::milliseconds(50))) return false;
    }
    return false;
  }

  std::vector<std::string> failed(std::string why) {
    problem_ = std::move(why) + "\n";
    return {};
  }

  Child child_;
  int port_ = 0;
  std::string host_;
  bool tls_ = false;
  std::string dir_;
  std::string problem_;
};

struct curlOutcome {
  int rc = -1;        // curl's exit status: 0 only for a whole answer
  size_t bytes = 0;   // body bytes it received
  std::string error;  // what it said
};

// One GET with the curl program; `proto` is "--http1.1" or "--http1.0".
inline curlOutcome curlGet(const TempDir& dir, const std::string& url, const std::string& proto) {
  const std::string out = dir.path() + "/curl.body", err = dir.path() + "/curl.err";
  curlOutcome o;
  o.rc = sh(fmt::format("curl -sS --max-time 120 {} -o {} '{}' 2>{}", proto, out, url, err));
  o.bytes = tq::testing::readText(out).size();
  o.error = tq::testing::readText(err);
  return o;
}

}  // namespace tq::e2e
