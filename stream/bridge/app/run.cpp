#include "bridge/app/run.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bridge/app/flags.h"
#include "bridge/app/server.h"
#include "platform/core/context.h"
#include "platform/core/log.h"
#include "platform/core/oneshot.h"
#include "platform/core/task.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/sys/flags.h"
#include "platform/sys/heap.h"
#include "platform/sys/program_start.h"

namespace tq::bridge {
namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

}  // namespace

http::ServerOptions serverOptions(const BridgeOptions& opts, http::Handler handler) {
  return http::ServerOptions{.addr = opts.addr,
                             .handler = std::move(handler),
                             .readHeaderTimeout = std::chrono::seconds(10),
                             .writeTimeout = std::chrono::nanoseconds(0),
                             .idleTimeout = std::chrono::nanoseconds(0),
                             // Nothing else ends a kept-alive connection whose
                             // client vanished after its answer was handed to
                             // the kernel.
                             .unackedLikeSilent = true};
}

namespace {

int startAndServe(int argc, char** argv) {
  // Signals are taken by the watcher thread only; block them before any
  // thread exists so every thread inherits the mask.
  const sigset_t stopSignals = blockStopSignals();

  BridgeOptions opts;
  FlagSet fs(argv[0]);
  defineFlags(fs, opts);
  if (int rc = fs.parse(argc, argv); rc != 0) return rc;
  if (auto st = finishOptions(opts); !st) {
    std::fprintf(stderr, "%s\n%s", st.error().text().c_str(), fs.usage().c_str());
    return 2;
  }

  Server s(opts);
  http::Router router;
  registerRoutes(router, s, opts);
  http::Server srv(serverOptions(opts, router.handler()));

  // Large blocks go back to the system as they are freed; what bursts of
  // smaller ones leave freed goes back from a thread of its own, never a
  // request's.
  mapLargeBlocksApart();
  HeapGiveBackLoop heap;
  auto life = Context::withCancel(Context::background());
  spawn("relay budget", [&s, life] { s.budget.persistLoop(life); });
  spawn("iptv budget", [&s, life] { s.iptvBudget.persistLoop(life); });
  // Page reads and byte-proxy transfers still running get a few seconds to
  // finish, so that their bytes are charged before the budgets are written;
  // WebSocket relays have left the server and end with the process, and
  // requests still waiting for a handler thread are answered busy at once.
  OneShot drained;
  std::thread([&srv, &drained, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    (void)srv.shutdown(Context::withTimeout(Context::background(), kShutdownGrace));
    drained.fire();
  }).detach();

  logf("tq-bridge listening on {} (per-ip={} global={} budget={} GiB)", opts.addr, opts.perIP, opts.global,
       opts.budgetGiB);
  auto st = srv.listenAndServe();
  if (!st && !st.error().is(http::kServerClosed)) {
    logf("listen: {}", st.error().text());
    std::fflush(stderr);
    std::_Exit(1);
  }
  drained.wait();
  // The minute loops stop here; one of them may still be writing, and the
  // budget lets the final write wait for it, so the file left is whole.
  life->cancel();
  // A budget not written is a failed end: the service manager must see it.
  int status = 0;
  for (Budget* b : {&s.budget, &s.iptvBudget}) {
    if (auto p = b->persist(); !p) {
      logf("budget: persist {}: {}", b->path(), p.error().text());
      status = 1;
    }
  }
  // Relays, and transfers that outlasted the grace, end with the process.
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int runBridge(int argc, char** argv) {
  // Before any thread starts: a write to a departed peer fails with EPIPE
  // and ends only its own transfer.
  ignoreBrokenPipes();
  return runGuarded("tq-bridge", [&] { return startAndServe(argc, argv); });
}

}  // namespace tq::bridge
