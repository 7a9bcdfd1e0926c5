// The entry of tq-search: reads the command line and the environment, runs
// one of the two single-job modes or builds the server, its background tasks
// and its route table, and serves HTTP until the listener fails.
#pragma once

#include <string>
#include <vector>

#include "platform/http/router.h"
#include "search/addon/api.h"
#include "search/app/server.h"
#include "search/linear/archive_setup.h"
#include "search/linear/media_setup.h"
#include "search/play/play.h"
#include "search/provider/provider.h"

namespace tq::search {

// Runs the program; returns the process exit status (it returns only for
// usage errors, -h and the single-job modes; serving never returns normally).
int runMain(int argc, char** argv);

// What the route table is built from besides the server record: built by
// start-up from its configuration, so that the table reads no environment
// and starts no task.
struct routeOptions {
  // The media managers, in the order they enter the registry.
  std::vector<ProviderPtr> arrProviders;
  // The play routes' settings, with the present firmware sources.
  playSettings play;
  // The installed addons' file and the addon address policy.
  addonOptions addons;
  // Romarr, then RomM.
  std::vector<ProviderPtr> gameProviders;
  // The Jellyfin and Plex servers of linear television.
  mediaServerOptions mediaServers;
  // Where linear television keeps its channels and schedules ("": memory).
  std::string linearStateDir;
  // The archive channel libraries and their resolver (nothing fetched yet).
  archiveLinear archive;
};

// Registers the routes of the route table on the router, in table order,
// and enters the providers into the registry at their places in it.
void registerRoutes(http::Router& router, server& s, routeOptions options);

}  // namespace tq::search
