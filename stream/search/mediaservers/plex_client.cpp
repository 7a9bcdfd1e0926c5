#include "search/mediaservers/plex_client.h"

#include <chrono>

#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search {

using namespace std::chrono_literals;

namespace {

bool hasText(std::string_view s) { return !text::trimSpace(s).empty(); }

}  // namespace

Status readJson(const json::Node& v, plexDirectory& out) {
  return json::ObjectReader(v)
      .field("key", out.key)
      .field("type", out.type)
      .field("title", out.title)
      .field("agent", out.agent)
      .done();
}

Status readJson(const json::Node& v, plexTag& out) { return json::ObjectReader(v).field("tag", out.tag).done(); }

Status readJson(const json::Node& v, plexPart& out) {
  return json::ObjectReader(v)
      .field("id", out.id)
      .field("key", out.key)
      .field("duration", out.duration)
      .field("file", out.file)
      .field("size", out.size)
      .field("container", out.container)
      .done();
}

Status readJson(const json::Node& v, plexMedia& out) {
  return json::ObjectReader(v)
      .field("id", out.id)
      .field("duration", out.duration)
      .field("container", out.container)
      .field("videoCodec", out.videoCodec)
      .field("audioCodec", out.audioCodec)
      .field("Part", json::capped(out.Part, 1, [](const plexPart& p) { return hasText(p.key); }))
      .done();
}

Status readJson(const json::Node& v, plexMetadata& out) {
  return json::ObjectReader(v)
      .field("ratingKey", out.ratingKey)
      .field("key", out.key)
      .field("type", out.type)
      .field("title", out.title)
      .field("summary", out.summary)
      .field("year", out.year)
      .field("duration", out.duration)
      .field("contentRating", out.contentRating)
      .field("studio", out.studio)
      .field("thumb", out.thumb)
      .field("index", out.index)
      .field("parentIndex", out.parentIndex)
      .field("grandparentTitle", out.grandparentTitle)
      .field("grandparentRatingKey", out.grandparentRatingKey)
      .field("Genre", json::capped(out.Genre, SIZE_MAX, [](const plexTag& t) { return hasText(t.tag); }))
      .field("Collection", json::capped(out.Collection, 1, [](const plexTag& t) { return hasText(t.tag); }))
      .field("Media", json::capped(out.Media, SIZE_MAX,
                                   [](const plexMedia& m) {
                                     return !m.Part.empty() || m.duration > 0 || hasText(m.container);
                                   }))
      .done();
}

Status readJson(const json::Node& v, plexMediaContainer& out) {
  return json::ObjectReader(v)
      .field("size", out.size)
      .field("totalSize", out.totalSize)
      .field("machineIdentifier", out.machineIdentifier)
      .field("version", out.version)
      .field("Directory", json::capped(out.Directory, kMediaListCap, json::KeepAll{}, &out.DirectoryLeftOut))
      .field("Metadata", json::capped(out.Metadata, kMediaListCap, json::KeepAll{}, &out.MetadataLeftOut))
      .done();
}

Status readJson(const json::Node& v, plexContainer& out) {
  return json::ObjectReader(v).field("MediaContainer", out.MediaContainer).done();
}

std::string plexName(const plexConfig& cfg) {
  std::string name(text::trimSpace(cfg.Name));
  return name.empty() ? "Plex" : name;
}

plexClient::plexClient(const plexConfig& cfg)
    : baseURL_(text::trimRight(text::trimSpace(cfg.BaseURL), "/")),
      token_(text::trimSpace(cfg.Token)),
      clientID_(text::trimSpace(cfg.ClientID)),
      hc_(cfg.HTTPClient) {
  if (clientID_.empty()) clientID_ = "veskit-linear";
  if (!hc_) {
    // The credential goes with every call: redirects only on this server,
    // for reads.
    http::ClientOptions options;
    options.timeout = 120s;
    options.server = http::ConfiguredServer{plexName(cfg), baseURL_};
    hc_ = std::make_shared<http::HttpClient>(std::move(options));
  }
}

Status plexClient::get(const ContextPtr& ctx, std::string_view path, const url::Values& query, size_t limit,
                       plexContainer& out) const {
  http::ClientRequest req;
  req.url = baseURL_ + std::string(path);
  if (!query.empty()) req.url += "?" + url::encodeValues(query);
  req.header.set("Accept", "application/json");
  req.header.set("X-Plex-Product", "Vesk.It");
  req.header.set("X-Plex-Version", "1");
  req.header.set("X-Plex-Platform", "Chrome");
  req.header.set("X-Plex-Platform-Version", "1");
  req.header.set("X-Plex-Device", "Chrome");
  req.header.set("X-Plex-Device-Name", "Vesk.It");
  req.header.set("X-Plex-Model", "hosted");
  req.header.set("X-Plex-Client-Identifier", clientID_);
  if (!token_.empty()) req.header.set("X-Plex-Token", token_);
  if (Status st = mediaSend(*hc_, ctx, req, limit, &out); !st) return st;
  mediaLogCut("plex", path, out.MediaContainer.DirectoryLeftOut);
  mediaLogCut("plex", path, out.MediaContainer.MetadataLeftOut);
  return {};
}

Status plexClient::identity(const ContextPtr& ctx, plexContainer& out) const {
  return get(ctx, "/identity", {}, kMediaRecordLimit, out);
}

Result<std::vector<plexDirectory>> plexClient::sections(const ContextPtr& ctx) const {
  plexContainer c;
  if (auto st = get(ctx, "/library/sections", {}, kMediaPageLimit, c); !st) return fail(st.error());
  return std::move(c.MediaContainer.Directory);
}

Result<plexPage> plexClient::page(const ContextPtr& ctx, std::string_view sectionKey, std::string_view typeCode,
                                  int64_t start, int64_t size) const {
  plexContainer c;
  const url::Values q{{"type", {std::string(typeCode)}},
                      {"X-Plex-Container-Start", {std::to_string(start)}},
                      {"X-Plex-Container-Size", {std::to_string(size)}},
                      {"includeGuids", {"0"}},
                      {"excludeAllLeaves", {"1"}}};
  if (auto st = get(ctx, "/library/sections/" + url::pathEscape(sectionKey) + "/all", q, kMediaPageLimit, c); !st) {
    return fail(st.error());
  }
  const int64_t total = c.MediaContainer.totalSize != 0 ? c.MediaContainer.totalSize : c.MediaContainer.size;
  return plexPage{std::move(c.MediaContainer.Metadata), total};
}

Result<std::vector<plexMetadata>> plexClient::metadata(const ContextPtr& ctx, std::string_view ratingKey) const {
  plexContainer c;
  if (auto st = get(ctx, "/library/metadata/" + url::pathEscape(ratingKey), {}, kMediaRecordLimit, c); !st) {
    return fail(st.error());
  }
  return std::move(c.MediaContainer.Metadata);
}

}  // namespace tq::search
