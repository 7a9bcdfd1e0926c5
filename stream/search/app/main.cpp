#include "search/app/main.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/log.h"
#include "platform/core/task.h"
#include "platform/http/server.h"
#include "platform/sys/cpus.h"
#include "platform/sys/duration.h"
#include "platform/sys/heap.h"
#include "platform/sys/program_start.h"
#include "platform/text/strings.h"
#include "search/access/auth.h"
#include "search/access/cors.h"
#include "search/access/owner.h"
#include "search/addon/api.h"
#include "search/app/config.h"
#include "search/app/deps.h"
#include "search/app/flags.h"
#include "search/app/shutdown.h"
#include "search/archive/music_item.h"
#include "search/archive/names.h"
#include "search/archive/pages.h"
#include "search/arr/arr_routes.h"
#include "search/arr/game_routes.h"
#include "search/base/addresses.h"
#include "search/base/schema.h"
#include "search/browse/browse_env.h"
#include "search/browse/categories.h"
#include "search/browse/rows.h"
#include "search/catalogue/vimm_import.h"
#include "search/discover/discover.h"
#include "search/discover/warmer.h"
#include "search/games/romm_provider.h"
#include "search/games/services.h"
#include "search/library/library_routes.h"
#include "search/linear/archive_setup.h"
#include "search/linear/edge.h"
#include "search/linear/engine.h"
#include "search/linear/media_setup.h"
#include "search/linear/nostalgia.h"
#include "search/link/egress/egress.h"
#include "search/link/service.h"
#include "search/managers/arr_env.h"
#include "search/play/firmware/bios_startup.h"
#include "search/play/play.h"
#include "search/provider/overview.h"
#include "search/search/health.h"
#include "search/search/search_endpoint.h"
#include "search/search/suggest.h"

namespace tq::search {

namespace {

using namespace std::chrono_literals;

// Start-up waits this long for RomM to say whether it serves its emulator.
constexpr std::chrono::seconds kRommPlayCheckTimeout{4};

void logSignInMode(const authConfig& auth) {
  std::string client = auth.ClientID.substr(0, 8);
  if (!auth.enabled()) {
    logf("sign-in NOT configured; the site is open");
  } else if (auth.Scope == "all") {
    logf("sign-in required for everyone (client {}\u2026)", client);
  } else if (auth.Scope == "off") {
    logf("sign-in configured but switched off (AUTH_SCOPE=off)");
  } else {
    logf("sign-in required for TV clients only (client {}\u2026)", client);
  }
}

// Each group of the route table below registers its routes in table order
// from a narrow record of what its handlers use; the numbers are the
// routes' places in the table.

// 1-5: sign-in, unwrapped.
void registerSignInRoutes(http::Router& router, const authConfig& auth) {
  router.handle("/auth/login", [&auth](http::ResponseWriter& w, http::Request& r) { handleLogin(auth, w, r); });
  router.handle("/auth/callback", [&auth](http::ResponseWriter& w, http::Request& r) { handleCallback(auth, w, r); });
  router.handle("/auth/logout", [&auth](http::ResponseWriter& w, http::Request& r) { handleLogout(auth, w, r); });
  router.handle("/auth/verify", [&auth](http::ResponseWriter& w, http::Request& r) { handleVerify(auth, w, r); });
  router.handle("/auth/me", [&auth](http::ResponseWriter& w, http::Request& r) { handleMe(auth, w, r); });
}

struct searchRouteDeps {
  searchDeps search;
  suggestDeps suggest;
  discoverCache* shelfCache;
  discoverDeps discover;
};

// 6-9: search and its updates, suggestions and the discovery shelves.
void registerSearchRoutes(http::Router& router, const authConfig& auth, searchRouteDeps deps) {
  auto search = [deps = deps.search](http::ResponseWriter& w, http::Request& r) { handleSearch(deps, w, r); };
  // A cache hit whose answer is stored is sent from the I/O thread; the
  // rest goes to a worker.
  auto cachedSearch = [deps = std::move(deps.search)](http::ResponseWriter& w, http::Request& r) {
    return attemptCachedSearch(deps, w, r);
  };
  router.handleWithAttempt("/api/search", publicCORSAttempt(requireAuthAttempt(auth, cachedSearch)),
                           publicCORS(requireAuth(auth, search)));
  router.handle("/api/search/updates", publicCORS(requireAuth(auth, search)));
  router.handle("/api/suggest", publicCORS(requireAuth(auth, [deps = std::move(deps.suggest)](
                                                                  http::ResponseWriter& w, http::Request& r) {
                  handleSuggest(deps, w, r);
                })));
  router.handle("/api/discover",
                publicCORS(requireAuth(auth, [cache = deps.shelfCache, deps = std::move(deps.discover)](
                                                 http::ResponseWriter& w, http::Request& r) {
                  serveDiscover(*cache, deps, w, r);
                })));
}

struct browseRouteDeps {
  // Page lists and music items read from the same archive as the search client.
  std::string archiveBase;
  std::string archiveUserAgent;
  browseEnv browse;
  http::AnswerBuilds* builds;
};

// 10-13: page lists, browse categories and rows, music items.
void registerBrowseRoutes(http::Router& router, const authConfig& auth, const browseRouteDeps& deps) {
  auto pages = std::make_shared<pageLister>(deps.archiveBase);
  router.handle("/api/pages", publicCORS(requireAuth(auth, [pages](http::ResponseWriter& w, http::Request& r) {
                  pages->handlePages(w, r);
                })));
  router.handle("/api/categories",
                publicCORS(requireAuth(auth, [env = deps.browse](http::ResponseWriter& w, http::Request& r) {
                  handleCategories(env, w, r);
                })));
  router.handle("/api/rows",
                publicCORS(requireAuth(auth, [env = deps.browse](http::ResponseWriter& w, http::Request& r) {
                  handleRows(env, w, r);
                })));
  auto music = std::make_shared<musicReader>(
      musicReaderSettings{.base = deps.archiveBase, .userAgent = deps.archiveUserAgent, .builds = deps.builds});
  router.handle("/api/music/item", publicCORS(requireAuth(auth, [music](http::ResponseWriter& w, http::Request& r) {
                  music->handleMusicItem(w, r);
                })));
}

// 14-17: health, the vocabulary, the provider and activity overviews.
void registerOverviewRoutes(http::Router& router, const authConfig& auth, healthDeps health,
                            const Registry& providers) {
  router.handle("/api/health", publicCORS([deps = std::move(health)](http::ResponseWriter& w, http::Request& r) {
                  handleHealth(deps, w, r);
                }));
  // Open to every origin; a fixed answer from memory, so it never blocks.
  router.handleNonBlocking("/api/schema", publicCORS(handleSchema));
  router.handle("/api/providers", publicCORS([&providers, &auth](http::ResponseWriter& w, http::Request& r) {
                  handleProviders(providers, auth, w, r);
                }));
  router.handle("/api/activity", requireOwnerUser(auth, [&providers](http::ResponseWriter& w, http::Request& r,
                                                                     const std::string& user) {
                  handleActivity(providers, w, r, user);
                }));
}

// 18-21: link resolution, open to everyone without sign-in; the media route
// sets its own headers.
void registerLinkRoutes(http::Router& router, linkService& link) {
  router.handle("/api/link/resolve",
                publicCORS([&link](http::ResponseWriter& w, http::Request& r) { link.handleResolve(w, r); }));
  router.handle("/api/link/music",
                publicCORS([&link](http::ResponseWriter& w, http::Request& r) { link.handleMusic(w, r); }));
  router.handle("/api/link/health",
                publicCORS([&link](http::ResponseWriter& w, http::Request& r) { link.handleHealth(w, r); }));
  router.handle("/api/link/media", handleMedia(link.mediaDepsOf()));
}

// 22-26: the media-manager providers from the environment, in order (a
// refused one is left out), then their request routes.
void registerArr(http::Router& router, const authConfig& auth, Registry& providers,
                 std::vector<ProviderPtr> arrProviders, http::AnswerBuilds* builds) {
  for (ProviderPtr& p : arrProviders) {
    const std::string id = p->ID();
    if (Status st = providers.Add(std::move(p)); !st) logf("provider {}: {}", id, st.error().text());
  }
  registerArrRoutes(router, auth, providers, builds);
}

// 39-43: the game providers (Romarr, then RomM after its browser-play
// check), then the game routes.
void registerGames(http::Router& router, const authConfig& auth, Registry& providers,
                   const std::vector<ProviderPtr>& gameProviders, http::AnswerBuilds* builds) {
  for (const ProviderPtr& p : gameProviders) {
    if (auto* romm = dynamic_cast<rommProvider*>(p.get())) {
      romm->verifyPlay(Context::withTimeout(Context::background(), kRommPlayCheckTimeout));
    }
    if (Status added = providers.Add(p); !added) logf("provider {}: {}", p->ID(), added.error().text());
  }
  registerGameRoutes(router, auth, providers, builds);
}

struct linearRouteDeps {
  std::string stateDir;
  mediaServerOptions mediaServers;
  archiveLinear archive;
  http::AnswerBuilds* builds;
};

// 44-48: linear television: the engine with the owner test, the archive
// collections as public channel sources, the Jellyfin and Plex servers as
// private ones, the resolver chain and the seeded channels, its own router
// behind linearEdge for each of the five paths, then its registry entry.
void registerLinear(http::Router& router, const authConfig& auth, Registry& providers,
                    const linearRouteDeps& deps) {
  // The process's one engine; the route handlers and the registry keep it.
  const LinearEnginePtr engine = NewLinearEngine(deps.stateDir);
  engine->SetOwnerFunc([&auth](http::Request& r) { return isOwner(auth, r); });
  // The public archive collections.
  for (const auto& lib : deps.archive.libraries) engine->AddPublicLibrary(lib);
  // The owner's Jellyfin and Plex servers: providers in the registry, their
  // libraries private to the owner, their resolvers chained in order after
  // the archive's.
  const mediaServerResolvers servers = addMediaServers(
      deps.mediaServers, providers, [&engine](LinearLibraryPtr lib) { engine->AddLibrary(std::move(lib)); });
  if (LinearResolverPtr resolver = linearResolverOf(deps.archive.resolver, servers)) {
    engine->SetResolver(std::move(resolver));
  }
  // The built-in channels, once the resolver is set.
  if (const auto created = SeedNostalgiaChannels(*engine); !created.empty()) {
    logf("nostalgia TV: created {}", text::join(created, ", "));
  }
  // The engine's own router lives as long as the handlers that reach it.
  auto inner = std::make_shared<http::Router>();
  engine->RegisterRoutes(*inner, deps.builds);
  http::Handler toEngine = [inner, engine](http::ResponseWriter& w, http::Request& r) { inner->serve(w, r); };
  for (const char* name : {"channels", "preview", "guide", "now", "stream"}) {
    router.handle(std::string("/api/v1/linear/") + name, linearEdge(auth, toEngine));
  }
  if (Status st = providers.Add(newLinearProvider(engine)); !st) logf("linear TV: {}", st.error().text());
}

// 49-51: the per-user library.
void registerLibraryRoutes(http::Router& router, const authConfig& auth, libraryStore& library,
                           http::AnswerBuilds* builds) {
  router.handle("/api/v1/library", requireOwnerUser(auth, [&library, builds](http::ResponseWriter& w, http::Request& r,
                                                                             const std::string& user) {
                  handleLibrary(library, builds, w, r, user);
                }));
  router.handle("/api/v1/progress",
                requireOwnerUser(auth, [&library](http::ResponseWriter& w, http::Request& r, const std::string& user) {
                  handleProgress(library, w, r, user);
                }));
  router.handle("/api/v1/continue",
                requireOwnerUser(auth, [&library](http::ResponseWriter& w, http::Request& r, const std::string& user) {
                  handleContinue(library, w, r, user);
                }));
}

}  // namespace

void registerRoutes(http::Router& router, server& s, routeOptions options) {
  const authConfig& auth = s.auth;
  registerSignInRoutes(router, auth);
  registerSearchRoutes(router, auth,
                       searchRouteDeps{.search = searchDepsOf(s),
                                       .suggest = suggestDepsOf(s),
                                       .shelfCache = &s.discover,
                                       .discover = discoverDepsOf(s)});
  registerBrowseRoutes(router, auth,
                       browseRouteDeps{.archiveBase = s.archive->base(),
                                       .archiveUserAgent = s.archive->userAgent(),
                                       .browse = browseEnvOf(s),
                                       .builds = s.builds.get()});
  registerOverviewRoutes(router, auth, healthDepsOf(s), s.providers);
  registerLinkRoutes(router, *s.link);
  registerArr(router, auth, s.providers, std::move(options.arrProviders), s.builds.get());
  // 27-30: play routes (no sign-in), with the present firmware sources.
  registerPlayRoutes(router, auth, std::move(options.play));
  // 31-38: the addon routes; the enabled addons enter the registry here,
  // behind the media managers and before the game providers.
  registerAddonRoutesWith(router, auth, s.providers, options.addons);
  registerGames(router, auth, s.providers, options.gameProviders, s.builds.get());
  registerLinear(router, auth, s.providers,
                 linearRouteDeps{.stateDir = std::move(options.linearStateDir),
                                 .mediaServers = std::move(options.mediaServers),
                                 .archive = std::move(options.archive),
                                 .builds = s.builds.get()});
  registerLibraryRoutes(router, auth, *s.library, s.builds.get());
}

namespace {

// 2. The single-job modes; the egress proxy builds nothing of the server.
// Returns the exit status when a single-job mode ran, nothing otherwise.
std::optional<int> runSingleJob(const searchFlags& f, const startupConfig& config) {
  if (!f.egressProxy.empty()) runEgressProxyOnly(f.egressProxy);
  if (f.importVimm.empty()) return std::nullopt;
  const std::string& cataloguePath = config.vimm.path;
  vimmImportOutcome imported = importVimm(f.importVimm, cataloguePath);
  if (imported.report) {
    const std::string report = imported.report->String();
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
  }
  if (imported.error) fatalf("import: {}", imported.error->text());
  logf("catalogue written to {}", cataloguePath);
  return 0;
}

// 3. The server record with its clients.
// The server lives as long as the process: background tasks hold on to it.
server& buildServer(const searchFlags& f, const startupConfig& config) {
  server& s = *new server();
  s.apiKey = config.prowlarrKey;
  if (s.apiKey.empty()) {
    logf("PROWLARR_API_KEY not set; torrent search is disabled (catalogue, {}, watchlist and resume still work)",
         archiveLabel);
  }
  s.prowlarrURL = std::string(text::trimRight(f.prowlarr, "/"));
  s.ttl = f.ttl;
  s.cache = std::make_unique<ResultCache>(s.ttl);
  s.indexer = std::make_unique<IndexerClient>(s.prowlarrURL, s.apiKey);
  s.tmdb = newTMDB(config.tmdb);
  s.archive = std::make_unique<ArchiveClient>(config.archive);
  s.igdb = std::make_unique<igdbClient>(config.igdb);
  // Shelf resolution: the archive lookups, the recent results, the indexer.
  s.resolver = std::make_unique<shelfResolver>(shelfResolverDeps{
      .indexer = s.indexer.get(),
      .archive = s.archive.get(),
      .localCards = [&s](std::string_view title, std::string_view kind,
                         size_t limit) { return localCards(s.cache.get(), title, kind, limit); },
  });
  s.shelves = std::make_unique<archiveShelves>(*s.archive);
  s.builds = std::make_unique<http::AnswerBuilds>(http::answerBuildPlaces(usableCpus()));
  return s;
}

// 4. The library store, and its flush loop with the last flush at shutdown.
void openLibrary(server& s, const std::string& libraryPath, shutdownSignals& shutdown) {
  auto library = newLibraryStore(libraryPath);
  if (!library) fatalf("library: {}", library.error().text());
  s.library = std::move(*library);
  if (libraryPath.empty()) logf("LIBRARY_PATH not set; watchlist and resume are in-memory only");
  libraryStore* lib = s.library.get();
  spawn("library flush", [lib] { lib->flushLoop(Context::background()); });
  // Closed, not only flushed: a write that arrives while the signal is being
  // handled is refused instead of answered 200 and then lost.
  shutdown.onShutdown([lib] {
    if (Status st = lib->close(); !st) logf("library: {}", st.error().text());
  });
}

// 5-6. The two local game catalogues; an unreadable one ends start-up.
void loadCatalogues(server& s, const startupConfig& config) {
  const std::string& vimmPath = config.vimm.path;
  auto vimm = loadVimmStore(config.vimm);
  if (!vimm) fatalf("vimm catalogue: {}", vimm.error().text());
  s.vimm = std::move(*vimm);
  if (vimmCount(s.vimm.get()) < 1) {
    logf("Vimm's Lair: nothing imported ({}); run with -import-vimm <export.json> to add it", vimmPath);
  } else {
    logf("Vimm's Lair: {} entries from {}", vimmCount(s.vimm.get()), vimmPath);
  }

  const std::string& depotPath = config.depot.path;
  auto depot = loadDepotStore(config.depot);
  if (!depot) fatalf("The ROM Depot catalogue: {}", depot.error().text());
  s.depot = std::move(*depot);
  if (depotCount(s.depot.get()) < 1) {
    logf("The ROM Depot: nothing captured ({})", depotPath);
  } else {
    logf("The ROM Depot: {} entries from {}", depotCount(s.depot.get()), depotPath);
  }
}

// 7. The warmer, then the background tasks: the archive connection warm-up,
// the cache sweeper, the cache warmer and the browse count refresh.
void startTasks(server& s) {
  s.warm = std::make_unique<warmer>(warmerDepsOf(s), [&s] { return s.discover.rows(); });
  ArchiveClient* archive = s.archive.get();
  spawn("archive warm-up", [archive] { archive->warmArchiveConnection(); });
  ResultCache* cache = s.cache.get();
  jobStore* jobs = &s.jobs;
  spawn("cache sweeper", [cache, jobs] { cache->evictLoop(Context::background(), [jobs] { jobs->sweep(); }); });
  warmer* warm = s.warm.get();
  spawn("cache warmer", [warm] { warm->run(Context::background()); });
  spawn("browse counts", [&s] { countLoop(browseEnvOf(s), Context::background()); });
  spawn("browse sweeper", [&s] { s.browse.sweepLoop(Context::background()); });
}

// 8. Sign-in configuration, owner policy and sign-in mode.
void loadSignIn(server& s, const envLookup& env) {
  s.auth = loadAuthConfig(env);
  logOwnerPolicy(s.auth);
  logSignInMode(s.auth);
}

// The link service with its way out for link traffic: a confined proxy must
// answer within 15 seconds, or else the in-process proxy starts.
void buildLinkService(server& s, const searchFlags& f, const startupConfig& config) {
  auto link = newLinkService(f.ytdlp, f.linkTimeout, f.linkStreams, f.linkEgress, config.music, config.programs,
                             config.ytdlpRuns, s.builds.get());
  if (!link) fatalf("link resolver: {}", link.error().text());
  s.link = std::move(*link);
  logLinkPolicy(*s.link);
}

// The providers and firmware sources of the route table, built from the
// configuration; nothing here starts a task.
routeOptions routeOptionsOf(const server& s, const startupConfig& config, const envLookup& env) {
  routeOptions out;
  out.arrProviders = arrProvidersFromEnv(env);
  out.play.base = s.archive->base();
  out.play.userAgent = s.archive->userAgent();
  firmwareOptions firmware = config.firmware;
  firmware.archive.userAgent = s.archive->userAgent();
  out.play.sources = firmwareSources(std::move(firmware));
  out.play.builds = s.builds.get();
  out.addons = config.addons;
  out.addons.builds = s.builds.get();
  out.gameProviders = gameProviders(config.games);
  out.mediaServers = config.mediaServers;
  out.linearStateDir = config.linearStateDir;
  // The archive channels get a client of their own: their requests may take
  // longer than a search's.
  out.archive = newArchiveLinear(std::make_shared<ArchiveClient>(archiveLinearSettings(s.archive->base())));
  return out;
}

// The last step: serves HTTP until the listener fails.
int serve(const http::Router& router, const searchFlags& f, const server& s, shutdownSignals& shutdown) {
  http::ServerOptions options;
  options.addr = f.addr;
  options.handler = router.handler();
  options.onIoThread = router.ioThreadAttempt();
  options.readHeaderTimeout = 10s;
  options.writeTimeout = 130s;
  // Sockets and the answers that never block; the other handlers run on the
  // worker pool. More I/O threads than CPUs to run them on only take turns.
  options.ioThreads = std::min(4, usableCpus());
  auto httpServer = std::make_shared<http::Server>(std::move(options));
  answerWaitingAtShutdown(shutdown, httpServer);
  logf("tq-search listening on {} -> {} (ttl {})", f.addr, s.prowlarrURL, durationString(s.ttl));
  Status served = httpServer->listenAndServe();
  if (!served && !served.error().is(http::kServerClosed)) fatalLine(served.error().text());
  return 0;
}

// Start-up and serving, once the process-wide signal set-up is done.
int startAndServe(int argc, char** argv) {
  // SIGINT, SIGTERM and SIGHUP go to one waiting thread from here on (every
  // thread started later inherits the block), so the library's last changes
  // are written before the process ends.
  std::shared_ptr<shutdownSignals> shutdown = blockShutdownSignals();

  // Every package table is ready before anything else runs.
  loadMediaSchema();

  // The environment, read once; it logs nothing.
  const envLookup env = processEnv();
  const startupConfig config = readStartupConfig(env);

  // 1. Flags; LINK_EGRESS is the default of -link-egress.
  searchFlags f;
  FlagSet fs(argc > 0 ? argv[0] : "tq-search");
  defineSearchFlags(fs, f, env("LINK_EGRESS"));
  if (int status = fs.parse(argc, argv); status != 0) return status;
  if (std::optional<int> status = runSingleJob(f, config)) return *status;
  // Large blocks go back to the system as they are freed; what bursts of
  // smaller ones leave freed goes back from a thread of its own, never a
  // request's.
  mapLargeBlocksApart();
  HeapGiveBackLoop heap;

  server& s = buildServer(f, config);
  openLibrary(s, config.libraryPath, *shutdown);
  loadCatalogues(s, config);
  startTasks(s);
  loadSignIn(s, env);

  buildLinkService(s, f, config);

  // 9. The route table, with the firmware warm-ups of its play routes and,
  // once the seeded channels exist, one warm-up per archive channel library.
  routeOptions routes = routeOptionsOf(s, config, env);
  startFirmwareWarmUps(routes.play.sources);
  const std::vector<archiveLinearLibraryPtr> archiveLibraries = routes.archive.libraries;
  http::Router router;
  registerRoutes(router, s, std::move(routes));
  warmArchiveLibraries(archiveLibraries);
  return serve(router, f, s, *shutdown);
}

}  // namespace

int runMain(int argc, char** argv) {
  // Before any thread starts, so every thread (the egress proxy's too) sees
  // a write to a departed peer fail with EPIPE instead of ending the process.
  ignoreBrokenPipes();
  return runGuarded("tq-search", [&] { return startAndServe(argc, argv); });
}

}  // namespace tq::search
