// What a save of the state files costs. The addon store rows change a store
// of 16, 32 and 64 addons (each manifest some 224 KB of catalog options) by
// a reorder, once as it comes and once with the background heap pass
// (giveFreedHeapBack) run before each change, as the program's heap loop
// does after a large free. They report the CPU a change costs and per MB of
// the file, the minor page faults a change, and the longest a reader (Get on
// another thread) waited meanwhile: the time the store's lock is held. The
// linear rows time a channel save on an engine of 50 channels and the write
// of one channel's three-day schedule file (wall time and CPU of the
// calling thread). The state lives under BENCH_STATE_DIR, or the temporary
// directory: a disk, not tmpfs, for the syncs to cost what they do.
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/json/writer.h"
#include "platform/sys/file.h"
#include "platform/sys/heap.h"
#include "search/addon/store.h"
#include "search/linear/engine.h"
#include "search/linear/state.h"

namespace tq::search {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one row's files, removed afterwards.
class benchDir {
 public:
  benchDir() {
    const char* base = std::getenv("BENCH_STATE_DIR");
    std::string tmpl = (fs::path(base && *base ? base : fs::temp_directory_path().string()) / "tq-state-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~benchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  benchDir(const benchDir&) = delete;
  benchDir& operator=(const benchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

double threadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long threadMinorFaults() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return ru.ru_minflt;
}

// About 240 KB of compact JSON: 40 catalogs, each with a genre extra of 400
// options.
installedAddon bigAddon(int n) {
  auto m = std::make_shared<AddonManifest>();
  m->id = "org.bench.addon" + std::to_string(n);
  m->version = "1.0.0";
  m->name = "Bench addon " + std::to_string(n);
  m->description = "An addon with a long list of catalog options.";
  m->resources = {AddonResource{.name = "catalog"}, AddonResource{.name = "meta"}, AddonResource{.name = "stream"}};
  m->types = {"movie", "series"};
  for (int c = 0; c < 40; ++c) {
    AddonCatalog cat{.type = c % 2 ? "series" : "movie", .id = "cat" + std::to_string(c), .name = "Catalog"};
    AddonExtra genre{.name = "genre"};
    for (int o = 0; o < 400; ++o) genre.options.push_back("Genre " + std::to_string(c * 1000 + o));
    cat.extra = {std::move(genre), AddonExtra{.name = "skip"}};
    m->catalogs.push_back(std::move(cat));
  }
  return installedAddon{.url = "https://addon" + std::to_string(n) + ".example/token/manifest.json",
                        .addonId = m->id,
                        .manifest = m,
                        .enabled = true,
                        .addedAt = 1'700'000'000};
}

// Args: the number of addons, and 1 to give the freed heap back before each
// change.
void BM_AddonStoreReorder(benchmark::State& state) {
  const int addons = static_cast<int>(state.range(0));
  const bool heapPass = state.range(1) != 0;
  benchDir dir;
  const std::string path = dir.path() + "/addons.json";
  auto [store, err] = addonStore::open(path);
  if (err) return state.SkipWithError(err->text().c_str());
  std::vector<std::string> ids;
  for (int i = 0; i < addons; ++i) {
    auto a = bigAddon(i);
    ids.push_back(a.addonId);
    if (!store->Add(std::move(a))) return state.SkipWithError("add failed");
  }
  struct stat st{};
  ::stat(path.c_str(), &st);
  const double mb = static_cast<double>(st.st_size) / 1e6;
  const auto manifest = json::toJson(*store->List().front().manifest);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestWaitNs{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(store->Get(ids.front()));
      const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      if (took > longestWaitNs.load()) longestWaitNs.store(took);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  double cpuMs = 0;
  long faults = 0;
  int64_t changes = 0;
  for (auto _ : state) {
    if (heapPass) {
      state.PauseTiming();
      giveFreedHeapBack();
      state.ResumeTiming();
    }
    std::reverse(ids.begin(), ids.end());
    const double cpu0 = threadCpuMs();
    const long flt0 = threadMinorFaults();
    if (!store->Reorder(ids)) {
      state.SkipWithError("reorder failed");
      break;
    }
    cpuMs += threadCpuMs() - cpu0;
    faults += threadMinorFaults() - flt0;
    ++changes;
  }
  stop.store(true);
  reader.join();
  if (changes == 0) return;
  state.counters["manifest_KB"] = manifest ? static_cast<double>(manifest->size()) / 1e3 : 0;
  state.counters["MB"] = mb;
  state.counters["cpu_ms"] = cpuMs / static_cast<double>(changes);
  state.counters["cpu_ms/MB"] = cpuMs / static_cast<double>(changes) / mb;
  state.counters["minflt"] = static_cast<double>(faults) / static_cast<double>(changes);
  state.counters["lock_ms"] = static_cast<double>(longestWaitNs.load()) / 1e6;
}
BENCHMARK(BM_AddonStoreReorder)
    ->ArgsProduct({{16, 32, 64}, {0, 1}})
    ->ArgNames({"addons", "heap_pass"})
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

constexpr int kChannels = 50;
constexpr int kItems = 2000;

class benchLibrary : public LinearLibrary {
 public:
  benchLibrary() {
    for (int i = 0; i < kItems; ++i) {
      LinearItem it;
      it.CanonicalID = "bench:" + std::to_string(i);
      it.Title = "Item " + std::to_string(i);
      it.Type = "episode";
      it.durationSeconds = 20 * 60 + (i % 7) * 300;
      it.seriesId = "series-" + std::to_string(i / 10);
      it.Season = 1;
      it.Episode = i % 10 + 1;
      items_.push_back(std::move(it));
    }
  }
  Result<std::vector<LinearItem>> LinearItems(const ContextPtr&) override { return items_; }
  std::string LinearLibraryID() const override { return "lib"; }
  std::string LinearProviderID() const override { return "bench"; }

 private:
  std::vector<LinearItem> items_;
};

LinearChannel channel(int i) {
  LinearChannel c;
  c.id = "ch" + std::to_string(i);
  c.name = "Channel " + std::to_string(i);
  c.number = i + 1;
  c.enabled = true;
  c.sourceProvider = "bench";
  c.sourceLibraries = {"lib"};
  c.epgDays = 3;
  c.timezone = "Europe/Berlin";
  return c;
}

struct linearState {
  benchDir dir;
  FakeClock clock{SystemTime(std::chrono::seconds(1'700'060'400))};
  std::shared_ptr<LinearEngine> engine;

  linearState() {
    LinearEngineOptions o;
    o.dir = dir.path();
    o.clock = &clock;
    engine = std::make_shared<LinearEngine>(std::move(o));
    engine->AddPublicLibrary(std::make_shared<benchLibrary>());
    for (int i = 0; i < kChannels; ++i) (void)engine->SaveChannel(channel(i));
  }
};

void BM_ChannelSave(benchmark::State& state) {
  linearState s;
  LinearChannel c = channel(7);
  bool renamed = false;
  for (auto _ : state) {
    renamed = !renamed;
    c.name = renamed ? "Channel seven" : "Channel 7";
    if (!s.engine->SaveChannel(c)) {
      state.SkipWithError("save failed");
      break;
    }
  }
}
BENCHMARK(BM_ChannelSave)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScheduleWrite(benchmark::State& state) {
  linearState s;
  const int64_t now = 1'700'060'400;
  (void)s.engine->Guide(Context::background(), {"ch0"}, now, now + 3 * 86400);
  const std::string file = s.dir.path() + "/" + linearSchedFile("ch0");
  auto bytes = readFile(file);
  if (!bytes) return state.SkipWithError(bytes.error().text().c_str());
  for (auto _ : state) {
    if (!linearWriteFileAtomic(file, *bytes)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["KB"] = static_cast<double>(bytes->size()) / 1e3;
}
BENCHMARK(BM_ScheduleWrite)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tq::search
