// The entry of tq-search: reads the command line and the environment, runs
// one of the two single-job modes or builds the server, its background tasks
// and its route table, and serves HTTP until the listener fails.
#pragma once

#include <string>
#include <vector>

#include "platform/http/router.h"
#include "search/app/server.h"

namespace tq::search {

// Runs the program; returns the process exit status (it returns only for
// usage errors, -h and the single-job modes; serving never returns normally).
int runMain(int argc, char** argv);

// Registers the routes of the route table on the router, in table order.
void registerRoutes(http::Router& router, server& s);

}  // namespace tq::search
