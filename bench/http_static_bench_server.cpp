// A load-test target: serves one fixed body through the project's HTTP
// server and router, so bench/schema_load.sh can compare it with nginx
// before the real program is there.
//   http_static_bench_server ADDR PATH [BODY_FILE]
// Without BODY_FILE the body is a generated JSON document of about 3 KiB.
// TQ_IO_THREADS overrides the number of I/O threads (default 2);
// TQ_NONBLOCKING=1 registers the route as one that never blocks, so it runs
// on the I/O threads instead of the workers.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/http/router.h"
#include "platform/http/server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: http_static_bench_server ADDR PATH [BODY_FILE]\n";
    return 2;
  }
  std::string body;
  if (argc > 3) {
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) {
      std::cerr << "cannot read " << argv[3] << "\n";
      return 1;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  } else {
    body = "{\"fields\":[";
    for (int i = 0; i < 64; ++i) {
      if (i) body += ',';
      body += "{\"name\":\"field" + std::to_string(i) + "\",\"type\":\"string\",\"required\":false}";
    }
    body += "]}\n";
  }
  tq::http::Router router;
  tq::http::Handler answer = [&body](tq::http::ResponseWriter& w, tq::http::Request&) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Content-Length", std::to_string(body.size()));
    (void)w.write(body);
  };
  const char* inlineRun = std::getenv("TQ_NONBLOCKING");
  if (inlineRun && std::string(inlineRun) == "1") {
    router.handleNonBlocking(std::string("GET ") + argv[2], answer);
  } else {
    router.handle(std::string("GET ") + argv[2], answer);
  }
  tq::http::ServerOptions opts;
  opts.addr = argv[1];
  opts.handler = router.handler();
  opts.onIoThread = router.ioThreadAttempt();
  opts.readHeaderTimeout = std::chrono::seconds(10);
  opts.writeTimeout = std::chrono::seconds(130);
  if (const char* n = std::getenv("TQ_IO_THREADS")) opts.ioThreads = std::atoi(n);
  tq::http::Server server(std::move(opts));
  auto st = server.listenAndServe();
  std::cerr << "http_static_bench_server: " << st.error().text() << "\n";
  return 1;
}
