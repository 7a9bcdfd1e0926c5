// The media libraries behind request_bounds' guide rows, played by the
// platform's fakes on loopback: the archive's two channel collections of
// 220 items each, a Jellyfin with nine video libraries and a Plex with a
// film section and two show sections, some 21,000 items in all, each with
// an overview and artwork as real servers give them; the channel
// definitions over them; and the library pages each media server served.
// Built once before any server starts; the fakes answer from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "search/linear/archive_test_support.h"
#include "search/mediaservers/jellyfin_test_support.h"
#include "search/mediaservers/plex_test_support.h"

namespace tq::bench {

class channelSources {
 public:
  channelSources() {
    for (const auto& [word, library, seconds] : kArchive) {
      std::vector<std::string> docs;
      for (int i = 0; i < kArchiveItems; ++i) {
        const std::string id = fmt::format("{}-{:03}", word, i);
        docs.push_back(search::testing::archiveDocJson(id, fmt::format("{} {}", library, i)));
        archive_.meta[id] = search::testing::archiveMetaJson(id, std::to_string(seconds + 60 * (i % 9)));
      }
      archive_.searches[word] = search::testing::archiveSearchJson(docs);
    }

    std::string views = "[";
    for (const jellyfinLibrary& l : kJellyfin) {
      views += fmt::format(R"({}{{"Name":"{}","ItemId":"{}","CollectionType":"{}"}})", views.size() > 1 ? "," : "",
                           l.name, l.id, l.collection);
      std::vector<std::string>& items = jellyfin_.items[l.id];
      for (int i = 0; i < l.count; ++i) items.push_back(jellyfinItem(l, i));
    }
    jellyfin_.viewsBody = views + "]";

    std::string sections;
    for (const plexSection& s : kPlex) {
      sections += fmt::format(R"({}{{"key":"{}","type":"{}","title":"{}"}})", sections.empty() ? "" : ",", s.key,
                              s.shows > 0 ? "show" : "movie", s.title);
      if (s.shows == 0) {
        for (int i = 0; i < s.count; ++i) plex_.pages[std::string(s.key) + "/1"].push_back(plexFilm(s, i));
        continue;
      }
      for (int i = 0; i < s.shows; ++i) plex_.pages[std::string(s.key) + "/2"].push_back(plexShow(s, i));
      for (int i = 0; i < s.count; ++i) plex_.pages[std::string(s.key) + "/4"].push_back(plexEpisode(s, i));
    }
    plex_.sectionsBody = R"({"MediaContainer":{"Directory":[)" + sections + "]}}";
  }

  // The environment that points tq-search at these fakes.
  std::vector<std::string> env() const {
    return {"TQ_ARCHIVE_BASE=" + archive_.base(), "JELLYFIN_URL=" + jellyfin_.url(), "JELLYFIN_API_KEY=bench-jf-key",
            "JELLYFIN_USER_ID=", "PLEX_URL=" + plex_.url() + "/", "PLEX_TOKEN=bench-plex-token"};
  }
  // The log lines that tell both archive catalogues are whole.
  static std::vector<std::string> archiveBuilt() {
    std::vector<std::string> out;
    for (const auto& [word, library, seconds] : kArchive) {
      out.push_back(fmt::format("Internet Archive {}: {} programmes", library, kArchiveItems));
    }
    return out;
  }

  // `count` channel definitions, ids "bench-001" on: each provider's
  // libraries in turn and now and then all of them, every third channel
  // but the archive's with a genre rule (archive items carry no genre), the
  // strategies in turn, fourteen days of guide, one time zone.
  static std::vector<std::string> channels(int count) {
    std::vector<std::string> out;
    static constexpr const char* strategies[] = {"CYCLIC_SHUFFLE", "RANDOM", "BLOCK", "CYCLIC"};
    for (int i = 0; i < count; ++i) {
      // One in ten from the archive, three in ten from Plex, the rest Jellyfin.
      std::string provider, libraries;
      if (i % 10 == 0) {
        provider = "archive";
        libraries = fmt::format(R"(["{}"])", std::get<1>(kArchive[(i / 10) % 2]));
      } else if (i % 10 <= 3) {
        provider = "plex";
        libraries = pickLibrary(i / 10 * 3 + i % 10 - 1, kPlex, [](const plexSection& l) { return l.key; });
      } else {
        provider = "jellyfin";
        libraries = pickLibrary(i / 10 * 6 + i % 10 - 4, kJellyfin, [](const jellyfinLibrary& l) { return l.name; });
      }
      std::string rules = R"({"match":"all"})";
      if (i % 3 == 0 && provider != "archive") {
        rules = fmt::format(R"({{"match":"all","rules":[{{"field":"genre","op":"is","value":"{}"}}]}})",
                            kGenres[static_cast<size_t>(i / 3) % std::size(kGenres)]);
      }
      out.push_back(fmt::format(
          R"({{"id":"{}","number":{},"name":"Bench channel {}","enabled":true,"sourceProvider":"{}",)"
          R"("sourceLibraries":{},"rules":{},"scheduleStrategy":"{}","timezone":"{}","epgDays":14}})",
          channelId(i), 1000 + i, i + 1, provider, libraries, rules, strategies[i % std::size(strategies)], kZone));
    }
    return out;
  }
  static std::string channelId(int i) { return fmt::format("bench-{:03}", i + 1); }
  static constexpr const char* kZone = "Europe/Berlin";

  // Library pages served so far: Jellyfin's item pages, and Plex's section
  // pages (its show walks included).
  int jellyfinPages() const {
    int n = 0;
    for (const auto& r : jellyfin_.srv.requests()) {
      n += r.path == "/Items" && r.rawQuery.find("startIndex=") != std::string::npos;
    }
    return n;
  }
  int plexPages() const {
    int n = 0;
    for (const auto& r : plex_.srv.requests()) {
      n += r.path.starts_with("/library/sections/") && r.path.ends_with("/all");
    }
    return n;
  }
  int items() const {
    int n = 2 * kArchiveItems;
    for (const jellyfinLibrary& l : kJellyfin) n += l.count;
    for (const plexSection& s : kPlex) n += s.count;
    return n;
  }

 private:
  struct jellyfinLibrary {
    const char* name;
    const char* id;
    const char* collection;
    const char* type;  // of its items
    int count;
    int minutes;  // the shortest of its items
  };
  struct plexSection {
    const char* key;
    const char* title;
    int shows;  // 0 for a film section
    int count;  // films or episodes
    int minutes;
  };
  static constexpr int kArchiveItems = 220;
  // The collection word the fake archive matches, the library, and its
  // shortest item in seconds.
  static constexpr std::tuple<const char*, const char*, int> kArchive[] = {{"classic_cartoons", "Cartoons", 420},
                                                                           {"classic_tv_1940s", "Classic TV", 1500}};
  static constexpr jellyfinLibrary kJellyfin[] = {
      {"Films", "jv1", "movies", "Movie", 3100, 85},        {"Shows", "jv2", "tvshows", "Episode", 4600, 22},
      {"Kids", "jv3", "tvshows", "Episode", 2100, 11},       {"Anime", "jv4", "tvshows", "Episode", 1600, 23},
      {"Documentaries", "jv5", "movies", "Movie", 1200, 50}, {"Concerts", "jv6", "musicvideos", "MusicVideo", 600, 40},
      {"Home", "jv7", "homevideos", "Video", 700, 5},       {"Classics", "jv8", "movies", "Movie", 300, 90},
      {"Sports", "jv9", "", "Video", 400, 30}};
  static constexpr plexSection kPlex[] = {
      {"1", "Films", 0, 2100, 88}, {"2", "Shows", 150, 2900, 21}, {"3", "Kids shows", 80, 1200, 11}};
  static constexpr const char* kGenres[] = {"Drama", "Comedy", "Crime", "Family", "Documentary", "Music"};

  // The sourceLibraries of a provider's n-th channel: one of `libraries`
  // in turn, and in one turn of each round all of them.
  template <class Library, size_t N, class Id>
  static std::string pickLibrary(int n, const Library (&libraries)[N], Id id) {
    const size_t pick = static_cast<size_t>(n) % (N + 1);
    return pick == N ? "[]" : fmt::format(R"(["{}"])", id(libraries[pick]));
  }

  // An overview of about 500 bytes, as real libraries carry.
  static std::string overview(const std::string& title, int i) {
    return fmt::format("{} follows the lives of a family in a small town over one eventful year, told in the "
                       "words of those who were there, with archive film, interviews and music of the time. "
                       "When the mill that kept the town alive closes, each of them has to choose between "
                       "leaving and staying on, and the choices they make decide what the town becomes; "
                       "restored from the original elements for this release, part {} of the collection.",
                       title, i);
  }
  static std::string genres(int i) {
    return fmt::format(R"(["{}","{}"])", kGenres[static_cast<size_t>(i) % std::size(kGenres)],
                       kGenres[static_cast<size_t>(i / 7) % std::size(kGenres)]);
  }

  static std::string jellyfinItem(const jellyfinLibrary& l, int i) {
    const std::string id = fmt::format("{}{:05}abcdef0123456789abcdef", l.id, i);
    const int64_t ticks = (l.minutes + i % 17) * 60LL * 10'000'000LL;
    const bool episode = std::string_view(l.type) == "Episode";
    const std::string title = fmt::format("{} {} {}", l.name, episode ? "Episode" : "Title", i);
    std::string extra = fmt::format(
        R"("RunTimeTicks":{},"ProductionYear":{},"Overview":"{}","Genres":{},"OfficialRating":"TV-PG",)"
        R"("Studios":[{{"Name":"Studio {}","Id":"st{}"}}],"ImageTags":{{"Primary":"tag{:05}"}})",
        ticks, 1950 + i % 70, overview(title, i), genres(i), i % 12, i % 12, i);
    if (episode) {
      extra += fmt::format(R"(,"SeriesName":"{} Series {}","SeriesId":"{}s{:04}","ParentIndexNumber":{},)"
                           R"("IndexNumber":{})",
                           l.name, i / 40, l.id, i / 40, 1 + (i / 10) % 4, 1 + i % 10);
    }
    return search::testing::jellyfinItemJson(id, title, l.type, extra);
  }

  static std::string plexFilm(const plexSection& s, int i) {
    const std::string key = fmt::format("{}{:05}", s.key, i);
    const std::string title = fmt::format("{} Title {}", s.title, i);
    const int64_t ms = static_cast<int64_t>(s.minutes + i % 41) * 60000;
    return fmt::format(R"({{"ratingKey":"{}","type":"movie","title":"{}","summary":"{}","year":{},"duration":{},)"
                       R"("studio":"Studio {}","contentRating":"PG","thumb":"/library/metadata/{}/thumb/1700000000",)"
                       R"("Genre":[{{"tag":"{}"}}],"Media":[{{"duration":{},"container":"mkv","Part":[{{"key":)"
                       R"("/library/parts/{}/file.mkv","duration":{}}}]}}]}})",
                       key, title, overview(title, i), 1950 + i % 70, ms, i % 12, key,
                       kGenres[static_cast<size_t>(i) % std::size(kGenres)], ms, key, ms);
  }
  static std::string plexShow(const plexSection& s, int i) {
    return fmt::format(R"({{"ratingKey":"{}s{:04}","type":"show","title":"{} Series {}","studio":"Network {}",)"
                       R"("contentRating":"TV-14","year":{},"Genre":[{{"tag":"{}"}}]}})",
                       s.key, i, s.title, i, i % 9, 1960 + i % 60,
                       kGenres[static_cast<size_t>(i) % std::size(kGenres)]);
  }
  static std::string plexEpisode(const plexSection& s, int i) {
    const std::string key = fmt::format("{}e{:05}", s.key, i);
    const std::string title = fmt::format("{} Episode {}", s.title, i);
    const int64_t ms = static_cast<int64_t>(s.minutes + i % 13) * 60000;
    const int show = i % s.shows;
    return fmt::format(R"({{"ratingKey":"{}","type":"episode","title":"{}","summary":"{}","duration":{},)"
                       R"("index":{},"parentIndex":{},"grandparentTitle":"{} Series {}","grandparentRatingKey":)"
                       R"("{}s{:04}","thumb":"/library/metadata/{}/thumb/1700000000","Media":[{{"duration":{},)"
                       R"("container":"mkv","Part":[{{"key":"/library/parts/{}/file.mkv","duration":{}}}]}}]}})",
                       key, title, overview(title, i), ms, 1 + i / s.shows % 10, 1 + i / s.shows / 10, s.title, show,
                       s.key, show, key, ms, key, ms);
  }

  search::testing::FakeArchive archive_;
  search::testing::FakeJellyfin jellyfin_;
  search::testing::FakePlex plex_;
};

}  // namespace tq::bench
