// JsonWriter against building a boost::json::value and serialising it, on a
// search-answer-like list of 200 records with nested sub-records. Prints the
// time ratio at the end.
#include <boost/json.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/json/writer.h"

namespace {

// Both record types are rendered twice, by writeJson and by toBoost. A field added to one of them
// has to go into both under the same key, or the two benchmarks no longer do the same work.
struct FileEntry {
  std::int64_t id = 0;
  std::int64_t size = 0;
  double score = 0;
  double duration = 0;
  std::string name;
  std::string quality;
};

struct SearchResult {
  std::string title;
  std::int64_t year = 0;
  std::string id;
  std::string kind;
  std::string overview;
  std::string poster;
  std::string source;
  double rating = 0;
  std::vector<FileEntry> files;
};

void writeJson(tq::json::JsonWriter& w, const FileEntry& f) {
  w.beginObject();
  w.field("id", f.id);
  w.field("size", f.size);
  w.field("score", f.score);
  w.field("duration", f.duration);
  w.field("name", f.name);
  w.fieldOpt("quality", f.quality);
  w.endObject();
}

void writeJson(tq::json::JsonWriter& w, const SearchResult& r) {
  w.beginObject();
  w.field("title", r.title);
  w.field("year", r.year);
  w.field("id", r.id);
  w.field("kind", r.kind);
  w.fieldOpt("overview", r.overview);
  w.fieldOpt("poster", r.poster);
  w.field("source", r.source);
  w.field("rating", r.rating);
  w.field("files", r.files);
  w.endObject();
}

boost::json::value toBoost(const SearchResult& r) {
  boost::json::array files;
  // Sized up front so that regrowing the array is not charged to the Boost side.
  files.reserve(r.files.size());
  for (const auto& f : r.files) {
    boost::json::object o;
    o["id"] = f.id;
    o["size"] = f.size;
    o["score"] = f.score;
    o["duration"] = f.duration;
    o["name"] = f.name;
    // The key is left out when empty. In results() that happens for k = 0, 2 and 4, so three of
    // the five files in each record have no quality.
    if (!f.quality.empty()) o["quality"] = f.quality;
    files.push_back(std::move(o));
  }
  boost::json::object o;
  o["title"] = r.title;
  o["year"] = r.year;
  o["id"] = r.id;
  o["kind"] = r.kind;
  if (!r.overview.empty()) o["overview"] = r.overview;
  if (!r.poster.empty()) o["poster"] = r.poster;
  o["source"] = r.source;
  o["rating"] = r.rating;
  o["files"] = std::move(files);
  return o;
}

// Built on the first call and shared from then on. Both benchmarks call it before their timing
// loop, so building the list is not measured and both sides read identical data.
const std::vector<SearchResult>& results() {
  static const std::vector<SearchResult> list = [] {
    std::vector<SearchResult> v;
    for (int i = 0; i < 200; ++i) {
      SearchResult r;
      // Every seventh title gets accented UTF-8 letters and the characters & < >, so the strings
      // are not all plain ASCII.
      r.title = "Result number " + std::to_string(i) + (i % 7 == 0 ? " \xc3\xa9t\xc3\xa9 & <more>" : "");
      r.year = 1950 + i % 70;
      r.id = "tt" + std::to_string(1000000 + i * 37);
      r.kind = i % 3 == 0 ? "series" : "movie";
      // The quotes and the line break make every overview need escaping.
      r.overview = "A plain overview text of moderate length that describes result " + std::to_string(i) +
                   ", with \"quotes\" and a line\nbreak.";
      // Records 0, 4, 8 and so on have no poster, 50 of the 200, so the optional field is
      // exercised both ways.
      r.poster = i % 4 == 0 ? "" : "https://img.example/posters/" + std::to_string(i) + ".jpg";
      r.source = "library";
      r.rating = 5.0 + (i % 50) / 10.0;
      for (int k = 0; k < 5; ++k) {
        FileEntry f;
        f.id = i * 10 + k;
        f.size = 700'000'000LL + k * 123'456'789LL;
        // Gives fractions to format: i = 3, k = 2 yields 0.25 + 0.003 = 0.253.
        f.score = 0.125 * k + i / 1000.0;
        f.duration = 5400.5 + k;
        f.name = "Result." + std::to_string(i) + ".part" + std::to_string(k) + ".mkv";
        f.quality = k % 2 ? "1080p" : "";
        r.files.push_back(std::move(f));
      }
      v.push_back(std::move(r));
    }
    return v;
  }();
  return list;
}

void BM_JsonWriter(benchmark::State& state) {
  const auto& list = results();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new writer for each iteration keeps its buffer allocation in the measured time, as the
    // Boost side also starts from nothing each time.
    tq::json::JsonWriter w;
    w.reserve(128 * 1024);
    w.value(list);
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  // Every iteration renders the same list, so the last size times the iteration count is the
  // total. Each side's rate rests on its own output size, shown by the bytes counter.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriter);

void BM_BoostJsonSerialize(benchmark::State& state) {
  const auto& list = results();
  std::size_t bytes = 0;
  for (auto _ : state) {
    boost::json::array a;
    a.reserve(list.size());
    for (const auto& r : list) a.push_back(toBoost(r));
    std::string text = boost::json::serialize(a);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoostJsonSerialize);

// Keeps each benchmark's time per iteration for the closing ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text, fit for logs
  void ReportRuns(const std::vector<Run>& runs) override {
    // Repetitions share one name, so the last one reported wins; aggregates carry a suffix and get
    // entries of their own.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto w = times_.find("BM_JsonWriter");
    auto b = times_.find("BM_BoostJsonSerialize");
    // A filter may have left one benchmark out, and then no ratio is printed. Times of 300 and 100
    // print 3.00x, so above 1 JsonWriter is faster. Both benchmarks must keep the same time unit
    // for this to hold.
    if (w != times_.end() && b != times_.end() && w->second > 0) {
      std::printf("ratio: boost::json build+serialize / JsonWriter = %.2fx\n", b->second / w->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever remains is a mistake and ends
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
