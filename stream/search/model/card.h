// The result records of every search answer: a card is one work as the user
// sees it once, and each of its sources is one way to obtain it. The cards are
// plain values with their JSON forms beside them; `rankSources` orders a
// card's sources best first. Nothing here holds state or locks: a card is
// owned by whoever holds it, and a card shared through the result cache is
// read-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/writer.h"

namespace tq::search {

// One way to obtain a card: a torrent, an in-browser play link, a download or
// an outside page.
struct source {
  std::string title;
  std::string indexer;
  int64_t size = 0;
  std::string sizeHuman;
  int64_t seeders = 0;
  int64_t leechers = 0;
  std::string magnet;  // a magnet link or any target address
  std::string quality;
  std::string source;
  std::string codec;
  std::string audio;
  std::string group;
  bool webSafe = false;
  std::string published;
  bool offsite = false;       // optional
  bool onSite = false;        // optional
  std::string action;         // optional: "play", "download" or empty
};

// TMDB (or the producer's own) artwork of a card. Every member but `found` is
// left out when empty.
struct artwork {
  int64_t tmdbId = 0;
  std::string poster;
  std::string backdrop;
  std::string overview;
  double rating = 0;
  std::vector<std::string> genres;
  std::string released;
  std::string mediaType;
  bool found = false;  // always written; a found card is never looked up again
};

// The outside site a card or shelf item links to.
struct externalSite {
  std::string name;
  std::string short_;  // JSON "short" (a C++ keyword)
  std::string host;
  std::string page;    // optional
};

// Facts of a music card; every member is left out when empty.
struct musicFacts {
  std::string artist;
  std::string form;  // "concert" or "release"
  std::string venue;
  std::string place;
  std::string date;
  std::string language;
  std::string licence;
};

// One work in a result list. Lists of cards are de-duplicated by `key`.
struct card {
  std::string key;
  std::string title;
  int64_t year = 0;
  bool isSeries = false;
  int64_t season = 0;   // optional
  int64_t episode = 0;  // optional
  std::string kind;     // compared only through the media vocabulary
  std::vector<source> sources;
  int64_t best = 0;
  int64_t seeders = 0;
  artwork art;
  std::vector<std::string> groups;
  bool adult = false;
  bool instant = false;   // optional
  int64_t popular = 0;    // optional
  std::string platform;   // optional
  std::string system;     // optional
  std::string origin;     // optional
  std::optional<externalSite> external;  // optional
  std::optional<musicFacts> music;       // optional
};

void writeJson(tq::json::JsonWriter& w, const source& s);
void writeJson(tq::json::JsonWriter& w, const artwork& a);
void writeJson(tq::json::JsonWriter& w, const externalSite& e);
void writeJson(tq::json::JsonWriter& w, const musicFacts& m);
void writeJson(tq::json::JsonWriter& w, const card& c);

// The bytes a card holds, as the result cache counts them: its own size and
// that of every text and list in it.
size_t cardBytes(const card& c);
// The bytes a list of cards holds, counted the same way: every card and the
// list's unused room.
size_t cardListBytes(const std::vector<card>& cards);

// The score that orders a card's sources: seeders, browser playability, the
// in-browser players and the resolution rank.
int sourceScore(const source& s);

// Orders the card's sources best first (score, then seeders; equal sources in
// no guaranteed order) and sets `best` to 0.
void rankSources(card& c);

}  // namespace tq::search
