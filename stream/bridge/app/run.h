// tq-bridge from start to end: the flags, the routes, serving, and the
// orderly end on SIGINT, SIGTERM or SIGHUP. The program's main() only calls it.
#pragma once

#include "bridge/app/flags.h"
#include "platform/http/server.h"

namespace tq::bridge {

// The HTTP server's settings: the address, the routes and a read-header
// time-out of 10 seconds, no other time-out; a client that vanished is
// given up after keep-alive's span, whether or not bytes were on their way
// to it.
http::ServerOptions serverOptions(const BridgeOptions& opts, http::Handler handler);

// Runs the program. Returns the exit status when the command line is
// refused (or help is asked for); otherwise it ends the process itself,
// after an orderly shutdown (exit status 1 when a budget could not be
// written then) or when the listener fails.
int runBridge(int argc, char** argv);

}  // namespace tq::bridge
