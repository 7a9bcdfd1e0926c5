// nginx as the reverse proxy in front of a server under test, with its
// default upstream settings (HTTP/1.0 to the upstream, answers buffered), and
// curl as the client that reports whether a transfer came through whole.
// Test code only.
#pragma once

#include <fstream>
#include <string>

#include <fmt/format.h>

#include "auth_e2e_support.h"
#include "netns_support.h"

namespace tq::e2e {

class NginxFront {
 public:
  // nginx on a free loopback port, passing every request to `upstream`
  // ("host:port"); its files live in `dir`.
  bool start(const TempDir& dir, const std::string& upstream) {
    return startWith(dir, "    location / { proxy_pass http://" + upstream + "; }\n");
  }
  // The same with `locations` (nginx configuration text) as its one server's
  // body, for a test that needs more than a plain pass.
  bool startWith(const TempDir& dir, const std::string& locations) {
    port_ = startOnFreePort(child_, [&](int port) { return commandFor(dir, locations, port); }, {},
                            dir.path() + "/nginx/nginx.stderr");
    return port_ != 0;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return child_.log() + tq::testing::readText(dir_ + "/error.log"); }

 private:
  // Writes the configuration for `port` and answers nginx's command line
  // (an empty one when there is no nginx).
  std::vector<std::string> commandFor(const TempDir& dir, const std::string& locations, int port) {
    const std::string nginx = findProgram("nginx");
    if (nginx.empty()) return {};
    port_ = port;
    const std::string d = dir.path() + "/nginx";
    // The workers run as another user: they must reach the folder to keep
    // the bodies they buffer in files, which they do when the upstream is
    // faster than the client.
    if (sh("mkdir -p " + d + " && chmod a+x " + dir.path() + " && chmod a+rwx " + d) != 0) return {};
    std::ofstream conf(d + "/nginx.conf");
    conf << "daemon off;\n"
         << "worker_processes 1;\n"
         << "pid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log info;\n"
         << "events { worker_connections 64; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << d << "/body;\n"
         << "  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n"
         << "  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << locations
         << "  }\n"
         << "}\n";
    conf.close();
    dir_ = d;
    return {nginx, "-p", d, "-c", d + "/nginx.conf"};
  }

  Child child_;
  int port_ = 0;
  std::string dir_;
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
