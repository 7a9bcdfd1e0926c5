/*
 * Turns a pasted Spotify or Apple Music link into a title, an artist and a list of search queries.
 * parseMusicLink yields a musicRef, fetchSpotifyMeta or fetchAppleMeta gets the page for it
 * through fetchPublicPage, and the matching reader builds the musicResult. A reader cuts one JSON
 * block out of the HTML with a pattern, decodes it into small page structs and passes the tracks
 * through trackAnswer. Two limits apply in turn: kMaxTracks while the list is decoded, then
 * kTracksText while the answer is built, and what either drops ends up in tracksLeftOut. The
 * compiled patterns are the only state shared between calls.
 */
#include "search/link/music.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/http/client.h"
#include "platform/http/response_writer.h"
#include "platform/json/decode.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"
#include "search/link/egress/client.h"

namespace tq::search {

// A namespace-scope const has internal linkage by default; the extern declaration in music.h,
// included above, is what makes this one visible to other sources.
const std::string_view kMusicDisclaimer =
    "Spotify and Apple Music streams are DRM-protected \u2014 nothing is downloaded from them. This reads the public "
    "track list and searches Vesk.It's own indexers for each title.";

namespace {

using namespace std::chrono_literals;

constexpr auto kPageTimeout = 15s;
// 3,145,728 bytes. It caps the fetched body and also sizes the decoding budget of both readers, so
// changing it moves the two together.
constexpr size_t kPageLimit = 3 << 20;
constexpr size_t kPartialPlaylist = 10;
// The artists of one item or track that are read: no record names more
// than a few dozen.
constexpr size_t kMaxArtists = 100;

// Compiled once, on first use, and only read afterwards.
struct musicPatterns {
  // The id is matched from its start only, so a path may go on after it. The optional intl-xx/
  // group does not capture, which keeps kind and id as the first two captures.
  RE2 spotify{R"(^/(?:intl-[a-z]{2}/)?(track|album|playlist|artist)/([A-Za-z0-9]{16,32}))"};
  RE2 apple{R"(^/[a-z]{2}/(album|playlist|song|artist)/)"};
  // (?s) lets the dot cross line breaks, and the lazy (.*?) stops at the first closing tag instead
  // of running on to the last script of the page. The id and type attributes must stand exactly in
  // this order.
  RE2 nextData{R"((?s)<script id="__NEXT_DATA__" type="application/json">(.*?)</script>)"};
  // Looser than nextData: other attributes may stand before and after the type. When a page has
  // several such blocks, PartialMatch gives the first.
  RE2 ldJSON{R"((?s)<script[^>]*type="application/ld\+json"[^>]*>(.*?)</script>)"};
  // The keyword must come straight after the opening bracket: "(Live at Home)" and "[Deluxe
  // Edition]" go, while "(Acoustic)" stays because no keyword starts it.
  RE2 decorations{
      R"((?i)\s*[\(\[](feat\.?|ft\.?|with|remaster(ed)?|deluxe|bonus|mono|stereo|live|explicit|radio edit|single version)[^)\]]*[\)\]])"};
  // [^-]*$ ties the match to the last hyphen, so "Song - Remastered 2009" becomes "Song", but
  // "Well - Known - Song" has no keyword after a hyphen and stays whole.
  RE2 trailingRemaster{R"((?i)\s*-\s*(remaster(ed)?|\d{4} remaster(ed)?|mono|stereo|single version|radio edit)[^-]*$)"};
  RE2 isoDuration{R"(^PT(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?$)"};
};

const musicPatterns& patterns() {
  // C++ initialises a function-local static once even when threads race to the first call, so no
  // lock is needed here.
  static const musicPatterns p;
  return p;
}

// host must already be in lower case: only the configured names are lowered here.
bool hostIn(const std::string& host, const std::vector<std::string>& hosts) {
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return text::asciiLower(h) == host; });
}

// The page data of Spotify's embed page (props.pageProps.state.data.entity).
struct spotifyName {
  std::string name;
};
struct spotifyImage {
  std::string url;
};
struct spotifyVisual {
  std::vector<spotifyImage> image;  // the first only: the artwork
};
// What an item and each of its tracks say of themselves.
struct spotifyTrack {
  std::string type, name, title, subtitle;
  double duration = 0;  // milliseconds
  std::vector<spotifyName> artists;  // those with a name, at most kMaxArtists

  // The subtitle wins when present; otherwise the names are joined, as in "The Lanterns, Mara
  // Vey". searchQueryFor later cuts such a list back to its first name.
  std::string artist() const {
    if (!subtitle.empty()) return subtitle;
    std::vector<std::string> names;
    for (const auto& a : artists) {
      if (!a.name.empty()) names.push_back(a.name);
    }
    return text::join(names, ", ");
  }
};
struct spotifyEntity : spotifyTrack {
  // Those with a title or a name (the others are skipped), at most
  // kMaxTracks; the count of those past it.
  std::vector<spotifyTrack> trackList;
  size_t tracksNotRead = 0;
  spotifyVisual visualIdentity;
};

// The filter readTrack hands to json::capped, so that records without a name are not kept in the
// list.
bool named(const spotifyName& a) { return !a.name.empty(); }

Status readJson(const json::Node& v, spotifyName& a) { return json::ObjectReader(v).field("name", a.name).done(); }
Status readJson(const json::Node& v, spotifyImage& i) { return json::ObjectReader(v).field("url", i.url).done(); }
Status readJson(const json::Node& v, spotifyVisual& vi) {
  return json::ObjectReader(v).field("image", json::capped(vi.image, 1)).done();
}
// The members of a track, and an item's lists between them.
template <class Lists>
Status readTrack(const json::Node& v, spotifyTrack& t, Lists&& lists) {
  // lists adds the caller's further fields to the same reader before done(), so an item and its
  // track list are read as one object and share one Status.
  auto artists = json::capped(t.artists, kMaxArtists, named);
  json::ObjectReader r(v);
  r.field("type", t.type)
      .field("name", t.name)
      .field("title", t.title)
      .field("subtitle", t.subtitle)
      .field("duration", t.duration)
      .field("artists", artists);
  lists(r);
  return r.done();
}
Status readJson(const json::Node& v, spotifyTrack& t) {
  return readTrack(v, t, [](json::ObjectReader&) {});
}
Status readJson(const json::Node& v, spotifyEntity& e) {
  json::ListTally tally;
  // Either text is enough, because readSpotifyEmbed falls back from title to name.
  auto titled = [](const spotifyTrack& t) { return !t.title.empty() || !t.name.empty(); };
  auto tracks = json::capped(e.trackList, kMaxTracks, titled, &tally);
  Status st = readTrack(v, e, [&](json::ObjectReader& r) {
    r.field("trackList", tracks).field("visualIdentity", e.visualIdentity);
  });
  // Taken after readTrack has returned, since the tally is filled while the list is being read.
  e.tracksNotRead = tally.cut;
  return st;
}

// Walks props.pageProps.state.data down to the entity; a missing level reads
// as an empty entity, a level of the wrong type is a decoding error.
struct spotifyEmbed {
  spotifyEntity entity;
};
Status readJson(const json::Node& root, spotifyEmbed& embed) {
  json::Node at = root;
  for (std::string_view level : {"props", "pageProps", "state", "data"}) {
    // A null level counts as a missing one. The caller then sees an entity without a title and
    // reports that, not a decoding error.
    if (at.isNull()) return {};
    if (!at.isObject()) return fail(json::detail::typeError(at, "an object"));
    auto next = at.find(level);
    if (!next) return {};
    at = *next;
  }
  // The loop checks a level before stepping into it, so the last one reached, "data", still needs
  // the same two checks.
  if (at.isNull()) return {};
  if (!at.isObject()) return fail(json::detail::typeError(at, "an object"));
  auto e = at.find("entity");
  if (!e) return {};
  return readJson(*e, embed.entity);
}

// The structured data of an Apple Music page. Of each "byArtist" only the
// first counts.
struct appleTrack {
  std::string name, duration;
  std::vector<spotifyName> byArtist;
};
struct appleLD {
  std::string type, name, url, image;
  std::vector<spotifyName> byArtist;
  std::vector<appleTrack> tracks;  // at most kMaxTracks
  size_t tracksNotRead = 0;        // past them
};

Status readJson(const json::Node& v, appleTrack& t) {
  return json::ObjectReader(v)
      .field("name", t.name)
      .field("duration", t.duration)
      .field("byArtist", json::capped(t.byArtist, 1))
      .done();
}
Status readJson(const json::Node& v, appleLD& ld) {
  json::ListTally tally;
  Status st = json::ObjectReader(v)
                  .field("@type", ld.type)
                  .field("name", ld.name)
                  .field("url", ld.url)
                  .field("byArtist", json::capped(ld.byArtist, 1))
                  .field("image", ld.image)
                  .field("tracks", json::capped(ld.tracks, kMaxTracks, json::KeepAll{}, &tally))
                  .done();
  ld.tracksNotRead = tally.cut;
  return st;
}

// Tracks are answered while their text stays within kTracksText: a track
// without an artist of its own takes the item's, so a long one over many
// tracks would cost their product. Once one does not fit, the rest are only
// counted.
struct trackAnswer {
  musicResult& r;
  size_t bytes = 0;

  // The left-out count doubles as the closed flag. After the first track that does not fit, none
  // is added even if a shorter one would fit, so the answer is an unbroken start of the page's
  // list.
  bool open() const { return r.tracksLeftOut == 0; }
  void add(std::string title, std::string artist, double duration) {
    if (open()) {
      linkMusicTrack t{.title = std::move(title), .artist = std::move(artist), .duration = duration, .query = ""};
      // Built from t's members, because title and artist have been moved from by now.
      t.query = searchQueryFor(t.artist, t.title);
      const size_t cost = sizeof t + t.title.size() + t.artist.size() + t.query.size();
      // bytes never passes kTracksText, as it grows only by a cost that fitted, so this unsigned
      // subtraction cannot wrap. Adding first and comparing afterwards would lose that guarantee.
      if (cost <= kTracksText - bytes) {
        bytes += cost;
        r.tracks.push_back(std::move(t));
        return;
      }
    }
    leaveOut();
  }
  void leaveOut() { ++r.tracksLeftOut; }
};

musicResult resultOf(const musicRef& ref, std::string title, std::string artist) {
  musicResult r;
  r.provider = ref.Provider;
  r.kind = ref.Kind;
  r.title = std::move(title);
  r.artist = std::move(artist);
  r.source = ref.URL;
  r.disclaimer = std::string(kMusicDisclaimer);
  // Uses r's own copies, since both parameters were moved from above.
  r.query = searchQueryFor(r.artist, r.title);
  return r;
}


}  // namespace

void writeJson(json::JsonWriter& w, const linkMusicTrack& t) {
  w.beginObject();
  w.field("title", t.title);
  w.fieldOpt("artist", t.artist);
  w.fieldOpt("duration", t.duration);
  w.field("query", t.query);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const musicResult& r) {
  w.beginObject();
  w.field("provider", r.provider);
  w.field("kind", r.kind);
  w.field("title", r.title);
  w.fieldOpt("artist", r.artist);
  w.fieldOpt("artwork", r.artwork);
  w.field("source", r.source);
  w.field("tracks", r.tracks);
  w.field("query", r.query);
  w.field("disclaimer", r.disclaimer);
  w.fieldOpt("notes", r.notes);
  w.endObject();
}

std::optional<musicRef> parseMusicLink(std::string_view textIn, const musicSites& sites) {
  auto u = parseTargetURL(textIn);
  if (!u) return std::nullopt;
  const std::string host = text::asciiLower(u->hostname());
  // The link is kept as pasted apart from outer spaces; only the host used for the comparison is
  // lowered.
  const std::string link(text::trimSpace(textIn));
  std::string kind, id;
  if (hostIn(host, sites.spotifyHosts)) {
    if (!RE2::PartialMatch(u->path, patterns().spotify, &kind, &id)) return std::nullopt;
    return musicRef{"spotify", kind, id, link};
  }
  if (hostIn(host, sites.appleHosts)) {
    if (!RE2::PartialMatch(u->path, patterns().apple, &kind)) return std::nullopt;
    // A song opened inside its album has the path /gb/album/... with ?i=1440000002, so the
    // parameter outranks the path's kind. An empty "i=" leaves it an album.
    if (kind == "song" || !url::firstValue(u->query(), "i").empty()) kind = "track";
    return musicRef{"apple", kind, "", link};
  }
  return std::nullopt;
}

std::string stripTrackDecorations(std::string_view title) {
  std::string s(title);
  // Brackets go first because a hyphen inside one would block the second pattern: "Song -
  // Remastered (feat. A-B)" must become "Song - Remastered" before the suffix can match and leave
  // "Song".
  RE2::GlobalReplace(&s, patterns().decorations, "");
  RE2::GlobalReplace(&s, patterns().trailingRemaster, "");
  return std::string(text::trimSpace(s));
}

std::string searchQueryFor(std::string_view artistIn, std::string_view title) {
  const std::string t = stripTrackDecorations(title);
  std::string_view artist = text::trimSpace(artistIn);
  size_t cut = artist.find_first_of(",;");
  // A separator in first place has no name before it, so ",Band" is kept whole instead of being
  // cut to nothing.
  if (cut != std::string_view::npos && cut > 0) artist = text::trimSpace(artist.substr(0, cut));
  // The comparison ignores case and needs the whole artist: "The Lanterns Theme" already names
  // "The Lanterns", while "Lanterns Out" does not and gets the artist put in front.
  if (!artist.empty() && !text::contains(text::toLower(t), text::toLower(artist))) {
    return std::string(text::trimSpace(std::string(artist) + " " + t));
  }
  return std::string(text::trimSpace(t));
}

double parseISODuration(std::string_view textIn) {
  const std::string s(text::trimSpace(textIn));
  // Strings rather than numbers, because a group that took no part in the match comes back empty,
  // which RE2 could not parse as a number. "PT3M20S" leaves h empty and gives 3 * 60 + 20 = 200.
  std::string h, m, sec;
  if (!RE2::FullMatch(s, patterns().isoDuration, &h, &m, &sec)) return 0;
  double total = 0;
  if (!h.empty()) total += std::strtod(h.c_str(), nullptr) * 3600;
  if (!m.empty()) total += std::strtod(m.c_str(), nullptr) * 60;
  if (!sec.empty()) total += std::strtod(sec.c_str(), nullptr);
  return total;
}

Result<musicResult> readSpotifyEmbed(std::string_view page, const musicRef& ref) {
  std::string block;
  if (!RE2::PartialMatch(page, patterns().nextData, &block)) {
    return fail(Error("spotify embed page has no data block (their page shape changed)"));
  }
  spotifyEmbed embed;
  if (Status st = json::decodeWhole(block, embed, json::budgetFor(kPageLimit)); !st) return fail(st.error());
  const spotifyEntity& entity = embed.entity;
  // The item prefers name over title; its tracks below prefer title over name.
  std::string title = !entity.name.empty() ? entity.name : entity.title;
  if (title.empty()) return fail(Error("spotify returned no title for that link"));
  musicResult r = resultOf(ref, std::move(title), entity.artist());
  if (!entity.visualIdentity.image.empty()) r.artwork = entity.visualIdentity.image.front().url;
  trackAnswer tracks{r};
  for (const spotifyTrack& t : entity.trackList) {
    // Asked before any text is copied, so once the answer is full the rest of the list costs only
    // a count.
    if (!tracks.open()) {
      tracks.leaveOut();
      continue;
    }
    std::string artist = t.artist();
    // Durations come in milliseconds and are answered in seconds: 200001 becomes 200.001.
    tracks.add(!t.title.empty() ? t.title : t.name, artist.empty() ? r.artist : std::move(artist), t.duration / 1000);
  }
  // Must follow the loop: a count added earlier would make open() false and leave out every track.
  r.tracksLeftOut += entity.tracksNotRead;
  // Reached for a single track, for a list without titled entries, and when not even the first
  // track fitted. It keeps the promise that tracks is never empty.
  if (r.tracks.empty()) r.tracks.push_back({r.title, r.artist, entity.duration / 1000, r.query});
  if (ref.Kind == "playlist" && r.tracks.size() >= kPartialPlaylist) {
    r.notes.push_back("Spotify's public embed only exposes the first stretch of a long playlist, so this list may be "
                      "partial.");
  }
  return r;
}

Result<musicResult> readAppleLD(std::string_view page, const musicRef& ref) {
  std::string block;
  if (!RE2::PartialMatch(page, patterns().ldJSON, &block)) {
    return fail(Error("apple music page carries no structured data (their page shape changed)"));
  }
  appleLD ld;
  if (Status st = json::decodeWhole(block, ld, json::budgetFor(kPageLimit)); !st) return fail(st.error());
  if (ld.name.empty()) return fail(Error("apple music returned no title for that link"));
  std::string artist = ld.byArtist.empty() ? "" : ld.byArtist.front().name;
  musicResult r = resultOf(ref, ld.name, std::move(artist));
  r.artwork = ld.image;
  trackAnswer tracks{r};
  for (const appleTrack& t : ld.tracks) {
    if (!tracks.open()) {
      tracks.leaveOut();
      continue;
    }
    const bool own = !t.byArtist.empty() && !t.byArtist.front().name.empty();
    tracks.add(t.name, own ? t.byArtist.front().name : r.artist, parseISODuration(t.duration));
  }
  // After the loop for the same reason as in readSpotifyEmbed: a non-zero count closes the answer.
  r.tracksLeftOut += ld.tracksNotRead;
  // The item stands in for its missing tracks; its duration is 0, which leaves it out of the JSON,
  // because appleLD reads none for the item itself.
  if (r.tracks.empty()) r.tracks.push_back({r.title, r.artist, 0, r.query});
  return r;
}

Result<std::string> fetchPublicPage(const ContextPtr& ctx, const std::string& address, const std::string& proxyAddress,
                                    const AddressPolicy& policy) {
  // Comes first so that a refused address fails with the policy's own error before a request is
  // sent.
  if (auto target = resolveTarget(ctx, address, policy); !target) return fail(target.error());
  http::Headers h;
  h.set("User-Agent",
        "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36");
  h.set("Accept", "text/html,application/xhtml+xml");
  h.set("Accept-Language", "en-US,en;q=0.9");
  auto client = guardedClientVia(kPageTimeout, proxyAddress, policy);
  auto resp = client->get(ctx, address, h, kPageLimit);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) {
    // A response may carry no reason text; the standard one for the code then fills the message.
    std::string reason = resp->statusText.empty() ? std::string(http::statusText(resp->status)) : resp->statusText;
    return fail(Error(fmt::format("that page answered {} {}", resp->status, reason)));
  }
  // A page cut at kPageLimit still counts as a success. The readers then find their block only if
  // its closing tag lies within the kept part.
  return std::move(resp->body);
}

Result<musicResult> fetchSpotifyMeta(const ContextPtr& ctx, const musicRef& ref, const std::string& proxyAddress,
                                     const musicSites& sites, const AddressPolicy& policy) {
  std::string base = sites.spotifyEmbedBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string address = fmt::format("{}/embed/{}/{}", base, ref.Kind, ref.ID);
  auto page = fetchPublicPage(ctx, address, proxyAddress, policy);
  if (!page) return fail(page.error());
  return readSpotifyEmbed(*page, ref);
}

Result<musicResult> fetchAppleMeta(const ContextPtr& ctx, const musicRef& ref, const std::string& proxyAddress,
                                   const AddressPolicy& policy) {
  auto page = fetchPublicPage(ctx, ref.URL, proxyAddress, policy);
  if (!page) return fail(page.error());
  return readAppleLD(*page, ref);
}

}  // namespace tq::search
