/*
 * Writes search result records as JSON, orders a card's sources and estimates the memory that
 * cards hold. The card writer passes its nested records to the JSON writer, and their own
 * overloads give them their form. Ranking asks `sourceScore` once for each source. The byte counts
 * work down from list to card to text, so that each slot is counted once.
 */
#include "search/model/card.h"

#include <algorithm>

#include "search/model/release.h"

namespace tq::search {

using tq::json::JsonWriter;

// The order of the calls is the order of the JSON members. `field` writes a member even when it is
// empty; `fieldOpt` drops an empty text, a zero or a false.
void writeJson(JsonWriter& w, const source& s) {
  w.beginObject();
  w.field("title", s.title);
  w.field("indexer", s.indexer);
  w.field("size", s.size);
  w.field("sizeHuman", s.sizeHuman);
  w.field("seeders", s.seeders);
  w.field("leechers", s.leechers);
  w.field("magnet", s.magnet);
  w.field("quality", s.quality);
  w.field("source", s.source);
  w.field("codec", s.codec);
  w.field("audio", s.audio);
  w.field("group", s.group);
  w.field("webSafe", s.webSafe);
  w.field("published", s.published);
  w.fieldOpt("offsite", s.offsite);
  w.fieldOpt("onSite", s.onSite);
  w.fieldOpt("action", s.action);
  w.endObject();
}

void writeJson(JsonWriter& w, const artwork& a) {
  w.beginObject();
  w.fieldOpt("tmdbId", a.tmdbId);
  w.fieldOpt("poster", a.poster);
  w.fieldOpt("backdrop", a.backdrop);
  w.fieldOpt("overview", a.overview);
  w.fieldOpt("rating", a.rating);
  w.fieldOpt("genres", a.genres);
  w.fieldOpt("released", a.released);
  w.fieldOpt("mediaType", a.mediaType);
  w.field("found", a.found);
  w.endObject();
}

void writeJson(JsonWriter& w, const externalSite& e) {
  w.beginObject();
  w.field("name", e.name);
  w.field("short", e.short_);
  w.field("host", e.host);
  w.fieldOpt("page", e.page);
  w.endObject();
}

void writeJson(JsonWriter& w, const musicFacts& m) {
  w.beginObject();
  w.fieldOpt("artist", m.artist);
  w.fieldOpt("form", m.form);
  w.fieldOpt("venue", m.venue);
  w.fieldOpt("place", m.place);
  w.fieldOpt("date", m.date);
  w.fieldOpt("language", m.language);
  w.fieldOpt("licence", m.licence);
  w.endObject();
}

void writeJson(JsonWriter& w, const card& c) {
  w.beginObject();
  w.field("key", c.key);
  w.field("title", c.title);
  w.field("year", c.year);
  w.field("isSeries", c.isSeries);
  w.fieldOpt("season", c.season);
  w.fieldOpt("episode", c.episode);
  w.field("kind", c.kind);
  w.field("sources", c.sources);
  w.field("best", c.best);
  w.field("seeders", c.seeders);
  w.field("art", c.art);
  w.field("groups", c.groups);
  w.field("adult", c.adult);
  w.fieldOpt("instant", c.instant);
  w.fieldOpt("popular", c.popular);
  w.fieldOpt("platform", c.platform);
  w.fieldOpt("system", c.system);
  w.fieldOpt("origin", c.origin);
  w.fieldOpt("external", c.external);
  w.fieldOpt("music", c.music);
  w.endObject();
}

// Only the highest seeder tier reached counts; zero or a negative number adds nothing. With 12
// seeders, web-safe and 720p the sum is 45 + 25 + 9 = 79, just above 60 seeders at 2160p with 60 +
// 18 = 78.
int sourceScore(const source& s) {
  int score = 0;
  if (s.seeders >= 50) {
    score += 60;
  } else if (s.seeders >= 10) {
    score += 45;
  } else if (s.seeders >= 3) {
    score += 25;
  } else if (s.seeders >= 1) {
    score += 10;
  }
  if (s.webSafe) score += 25;
  // A source that runs in the in-browser player outranks every torrent.
  if (s.indexer == "EmulatorJS" || s.indexer == "Ruffle") score += 200;
  score += 3 * qualityRank(s.quality);
  return score;
}

namespace {

size_t textBytes(std::initializer_list<const std::string*> texts) {
  size_t n = 0;
  for (const std::string* t : texts) n += t->size();
  return n;
}

size_t listBytes(const std::vector<std::string>& list) {
  size_t n = list.capacity() * sizeof(std::string);
  for (const auto& t : list) n += t.size();
  return n;
}

}  // namespace

size_t cardBytes(const card& c) {
  size_t n = sizeof(card) + textBytes({&c.key, &c.title, &c.kind, &c.platform, &c.system, &c.origin});
  // Slots are counted by capacity because reserved room is memory too. The loop then adds only the
  // texts, as each `source` struct is already in its slot.
  n += c.sources.capacity() * sizeof(source);
  for (const source& s : c.sources) {
    n += textBytes({&s.title, &s.indexer, &s.sizeHuman, &s.magnet, &s.quality, &s.source, &s.codec, &s.audio,
                    &s.group, &s.published, &s.action});
  }
  const artwork& a = c.art;
  n += textBytes({&a.poster, &a.backdrop, &a.overview, &a.released, &a.mediaType}) + listBytes(a.genres);
  n += listBytes(c.groups);
  // The optional records lie inside `card`, so `sizeof(card)` covers them and only their texts are
  // added.
  if (const auto& e = c.external) n += textBytes({&e->name, &e->short_, &e->host, &e->page});
  if (const auto& m = c.music) {
    n += textBytes({&m->artist, &m->form, &m->venue, &m->place, &m->date, &m->language, &m->licence});
  }
  return n;
}

// `cardBytes` already includes the slot of its card, so only unused slots are added here: a
// capacity of 8 with 5 cards adds 3 times `sizeof(card)`.
size_t cardListBytes(const std::vector<card>& cards) {
  size_t n = (cards.capacity() - cards.size()) * sizeof(card);
  for (const card& c : cards) n += cardBytes(c);
  return n;
}

void rankSources(card& c) {
  // Scores are computed once per source, not once per comparison.
  std::vector<std::pair<int, source>> scored;
  scored.reserve(c.sources.size());
  // `std::move` is only a cast: the source is moved inside `emplace_back`, after its score has
  // been computed, whatever the order of the arguments.
  for (auto& s : c.sources) scored.emplace_back(sourceScore(s), std::move(s));
  std::sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.seeders > b.second.seeders;
  });
  for (size_t i = 0; i < scored.size(); ++i) c.sources[i] = std::move(scored[i].second);
  c.best = 0;
}

}  // namespace tq::search
