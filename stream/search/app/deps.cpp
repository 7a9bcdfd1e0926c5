/*
 * Builds the small dependency records by borrowing pointers to members of one server, which must
 * therefore outlive the records and the callbacks stored in them. The pointers are taken at the
 * moment of the call, so a part the server gains later is not seen by a record made earlier. A
 * part that does not exist is passed on as null or as an unset callback.
 */
#include "search/app/deps.h"

namespace tq::search {

browseEnv browseEnvOf(server& s) {
  browseEnv env;
  env.cache = &s.browse;
  env.shelves = s.shelves.get();
  env.vimm = s.vimm.get();
  env.tmdb = s.tmdb.get();
  // The client is optional; without it tmdbBase keeps the record's own default.
  if (s.tmdb) env.tmdbBase = s.tmdb->base();
  return env;
}

discoverDeps discoverDepsOf(server& s) {
  discoverDeps deps;
  deps.tmdb = s.tmdb.get();
  deps.igdb = s.igdb.get();
  deps.resolver = s.resolver.get();
  // The callback is set only when shelves exist, and it captures the shelves pointer itself, so it
  // does not go back through the server.
  if (archiveShelves* shelves = s.shelves.get()) {
    deps.archiveShelves = [shelves](const ContextPtr& ctx, int perShelf) {
      return shelves->archiveDiscover(ctx, perShelf);
    };
  }
  // A fresh build gives the warmer new titles.
  if (warmer* warm = s.warm.get()) deps.afterStore = [warm] { warm->refill(); };
  return deps;
}

warmerDeps warmerDepsOf(server& s) {
  return warmerDeps{
      .cache = s.cache.get(), .archive = s.archive.get(), .indexer = s.indexer.get(), .tmdb = s.tmdb.get()};
}

jobSources jobSourcesOf(server& s) {
  // torrentSearch follows the key alone, so an empty key makes it false even if an indexer exists.
  return jobSources{
      .cache = s.cache.get(),
      .vimm = s.vimm.get(),
      .depot = s.depot.get(),
      .archive = s.archive.get(),
      .indexer = s.indexer.get(),
      .torrentSearch = !s.apiKey.empty(),
      .tmdb = s.tmdb,
  };
}

searchDeps searchDepsOf(server& s) {
  return searchDeps{
      .sources = jobSourcesOf(s), .jobs = &s.jobs, .hits = &s.hits, .auth = &s.auth, .builds = s.builds.get()};
}

suggestDeps suggestDepsOf(server& s) {
  // Rows are fetched on each call, so suggestions follow the cache as it changes.
  discoverCache* discover = &s.discover;
  return suggestDeps{
      .shelves = [discover] { return discover->rows(); }, .cache = s.cache.get(), .archive = s.archive.get(),
      .tasks = &s.jobs.tasks()};
}

healthDeps healthDepsOf(server& s) {
  return healthDeps{
      .prowlarrURL = s.prowlarrURL,
      .apiKey = s.apiKey,
      .indexer = s.indexer.get(),
      .cache = s.cache.get(),
      .vimm = s.vimm.get(),
      .depot = s.depot.get(),
      .auth = &s.auth,
  };
}

}  // namespace tq::search
