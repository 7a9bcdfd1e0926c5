// Building a three-day guide from nothing: 50 channels over libraries of 5,000
// items each (series of ten episodes and films), every channel shuffled by
// series. The per_channel counter is the time one channel's first guide costs
// (catalogue fetch from memory, rules, scheduling, pruning, guide slicing).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "search/linear/engine.h"

namespace tq::search {
namespace {

constexpr int kChannels = 50;
constexpr int kItems = 5000;

class benchLibrary : public LinearLibrary {
 public:
  explicit benchLibrary(int n) : id_("lib-" + std::to_string(n)) {
    items_.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      LinearItem it;
      it.CanonicalID = id_ + ":" + std::to_string(i);
      it.Title = "Item " + std::to_string(i);
      it.Type = "episode";
      it.durationSeconds = 20 * 60 + (i % 7) * 300;
      if (i % 4 != 0) {  // three in four items are episodes of a series
        it.seriesId = "series-" + std::to_string(i / 10);
        it.Season = 1;
        it.Episode = i % 10 + 1;
      }
      it.genres = {i % 3 == 0 ? "Comedy" : "Drama"};
      items_.push_back(std::move(it));
    }
  }
  Result<std::vector<LinearItem>> LinearItems(const ContextPtr&) override { return items_; }
  std::string LinearLibraryID() const override { return id_; }
  std::string LinearProviderID() const override { return "bench"; }

 private:
  std::string id_;
  std::vector<LinearItem> items_;
};

void BM_ThreeDayGuide(benchmark::State& state) {
  FakeClock clock(SystemTime(std::chrono::seconds(1'700'060'400)));
  std::vector<LinearLibraryPtr> libs;
  for (int i = 0; i < kChannels; ++i) libs.push_back(std::make_shared<benchLibrary>(i));
  const int64_t now = 1'700'060'400;
  size_t programmes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    LinearEngineOptions o;
    o.clock = &clock;
    auto engine = std::make_shared<LinearEngine>(std::move(o));
    for (int i = 0; i < kChannels; ++i) {
      engine->AddPublicLibrary(libs[i]);
      LinearChannel c;
      c.id = "ch" + std::to_string(i);
      c.name = "Channel " + std::to_string(i);
      c.number = i + 1;
      c.enabled = true;
      c.sourceProvider = "bench";
      c.sourceLibraries = {libs[i]->LinearLibraryID()};
      c.epgDays = 3;
      c.timezone = "Europe/Berlin";
      if (!engine->SaveChannel(c)) state.SkipWithError("save failed");
    }
    state.ResumeTiming();
    auto guide = engine->Guide(Context::background(), {}, now, now + 3 * 86400);
    programmes = guide.size();
    benchmark::DoNotOptimize(guide);
  }
  state.counters["per_channel"] =
      benchmark::Counter(kChannels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["programmes"] = static_cast<double>(programmes);
}
BENCHMARK(BM_ThreeDayGuide)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tq::search
