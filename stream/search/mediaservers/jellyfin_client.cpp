/*
 * Reads Jellyfin replies into the wire records and makes the calls that fetch them. A fetching
 * method builds a path and query and hands them to get with a byte limit and a destination; get
 * takes the address and headers from request, sends through mediaSend, and the readJson overloads
 * fill the destination. Item and folder lists are capped while they are decoded, and the tally of
 * what was dropped goes to mediaLogCut. The constructor trims the address, key and user id once,
 * so later code joins them or tests them for empty directly.
 */
#include "search/mediaservers/jellyfin_client.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/text/strings.h"
#include "platform/url/escape.h"

namespace tq::search {

using namespace std::chrono_literals;

namespace {

// Both item and page ask for these extra fields, so an item carries the same details whichever
// call fetched it. A new optional field needs its name here as well as a line in the item reader.
constexpr std::string_view kItemFields = "Genres,Studios,Overview";

// An item's image tags as this program reads them: the primary image's tag
// alone (the artwork address), so a map of any size keeps one entry.
struct primaryImageTag {
  // Borrowed from the item being decoded, so the wrapper must not outlive that item; what is read
  // lands directly in its map.
  std::map<std::string, std::string>& tags;
};

Status readJson(const json::Node& v, primaryImageTag& p) {
  if (v.isNull()) {
    // An explicit null counts as no images and drops any tag the map already held.
    p.tags.clear();
    return {};
  }
  if (!v.isObject()) return fail(json::detail::typeError(v, "an object"));
  // Returning success for another key skips it and goes on: {"Logo":"b2","Primary":"a1"} leaves
  // the single entry Primary = a1.
  return v.forEachMember([&p](std::string_view key, const json::Node& m) -> Status {
    if (key != "Primary") return {};
    // The entry is created before its value is read, so a tag can be present yet empty; whoever
    // builds an image address has to test for both.
    return readJson(m, p.tags["Primary"]);
  });
}

}  // namespace

Status readJson(const json::Node& v, jellyfinPublicInfo& out) {
  return json::ObjectReader(v)
      .field("Version", out.Version)
      .field("ServerName", out.ServerName)
      .field("Id", out.Id)
      .field("ProductName", out.ProductName)
      .field("StartupWizardCompleted", out.StartupWizardCompleted)
      .done();
}

Status readJson(const json::Node& v, jellyfinSystemInfo& out) {
  return json::ObjectReader(v)
      .field("Version", out.Version)
      .field("ServerName", out.ServerName)
      .field("HasPendingRestart", out.HasPendingRestart)
      .field("IsShuttingDown", out.IsShuttingDown)
      .done();
}

Status readJson(const json::Node& v, jellyfinVirtualFolder& out) {
  return json::ObjectReader(v)
      .field("Name", out.Name)
      .field("ItemId", out.ItemId)
      .field("CollectionType", out.CollectionType)
      .field("Locations", out.Locations)
      .done();
}

Status readJson(const json::Node& v, jellyfinNameID& out) {
  return json::ObjectReader(v).field("Name", out.Name).field("Id", out.Id).done();
}

// Studios and image tags are narrowed during decoding because the provider uses just the first
// studio's name and the primary tag. Code that wants more of either must widen it here first.
Status readJson(const json::Node& v, jellyfinItem& out) {
  return json::ObjectReader(v)
      .field("Id", out.Id)
      .field("Name", out.Name)
      .field("Type", out.Type)
      .field("Overview", out.Overview)
      .field("RunTimeTicks", out.RunTimeTicks)
      .field("ProductionYear", out.ProductionYear)
      .field("OfficialRating", out.OfficialRating)
      .field("SeriesName", out.SeriesName)
      .field("SeriesId", out.SeriesId)
      .field("SeasonName", out.SeasonName)
      .field("IndexNumber", out.IndexNumber)
      .field("ParentIndexNumber", out.ParentIndexNumber)
      .field("Genres", out.Genres)
      .field("Studios", json::capped(out.Studios, 1))  // the network is the first studio's
      .field("LocationType", out.LocationType)
      .field("IsFolder", out.IsFolder)
      .field("ImageTags", primaryImageTag{out.ImageTags})
      .field("MediaType", out.MediaType)
      .done();
}

// TotalRecordCount is the server's own figure and is not lowered when the cap drops items, so it
// can exceed the number of items held.
Status readJson(const json::Node& v, jellyfinItemsPage& out) {
  return json::ObjectReader(v)
      .field("Items", json::capped(out.Items, kMediaListCap, json::KeepAll{}, &out.ItemsLeftOut))
      .field("TotalRecordCount", out.TotalRecordCount)
      .field("StartIndex", out.StartIndex)
      .done();
}

Status readJson(const json::Node& v, jellyfinMediaSource& out) {
  return json::ObjectReader(v)
      .field("Id", out.Id)
      .field("Container", out.Container)
      .field("Path", out.Path)
      .field("Protocol", out.Protocol)
      .field("RunTimeTicks", out.RunTimeTicks)
      .field("SupportsDirectPlay", out.SupportsDirectPlay)
      .field("SupportsDirectStream", out.SupportsDirectStream)
      .field("SupportsTranscoding", out.SupportsTranscoding)
      .field("TranscodingUrl", out.TranscodingUrl)
      .field("TranscodingSubProtocol", out.TranscodingSubProtocol)
      .field("IsRemote", out.IsRemote)
      .done();
}

Status readJson(const json::Node& v, jellyfinPlaybackInfo& out) {
  return json::ObjectReader(v)
      .field("MediaSources", out.MediaSources)
      .field("PlaySessionId", out.PlaySessionId)
      .field("ErrorCode", out.ErrorCode)
      .done();
}

std::string jellyfinName(const jellyfinConfig& cfg) {
  // Trimming comes before the test, so a name made of blanks also gets the default.
  std::string name(text::trimSpace(cfg.Name));
  return name.empty() ? "Jellyfin" : name;
}

// White space must go before the slashes, since a trailing blank would shield them: " host// "
// becomes "host". Paths passed to request start with "/", so the joined address has one slash at
// the seam.
jellyfinClient::jellyfinClient(const jellyfinConfig& cfg)
    : baseURL_(text::trimRight(text::trimSpace(cfg.BaseURL), "/")),
      apiKey_(text::trimSpace(cfg.APIKey)),
      userID_(text::trimSpace(cfg.UserID)),
      hc_(cfg.HTTPClient) {
  // A client supplied in the config is used as it is, with its own time-out and redirect rules;
  // the options below apply only to the one made here.
  if (!hc_) {
    // The credential goes with every call: redirects only on this server,
    // for reads.
    http::ClientOptions options;
    options.timeout = 120s;
    // baseURL_ is already trimmed at this point, so the redirect rule and the requests use the
    // same address.
    options.server = http::ConfiguredServer{jellyfinName(cfg), baseURL_};
    hc_ = std::make_shared<http::HttpClient>(std::move(options));
  }
}

http::ClientRequest jellyfinClient::request(std::string_view method, std::string_view path,
                                            const url::Values& query) const {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  // The "?" is added only when there are keys, so a call without a query uses the bare path.
  if (!query.empty()) req.url += "?" + url::encodeValues(query);
  req.header.set("Accept", "application/json");
  // Without a key the header is left out altogether rather than sent with an empty token; the
  // public information call can still be answered.
  if (!apiKey_.empty()) {
    req.header.set("Authorization",
                   fmt::format(R"(MediaBrowser Token="{}", Client="Vesk.It", Device="Vesk.It", )"
                               R"(DeviceId="veskit-linear", Version="1")",
                               apiKey_));
  }
  return req;
}

// Jellyfin answers this path without a key, so it shows whether the server is there and which
// version it runs before the key is put to the test.
Status jellyfinClient::publicInfo(const ContextPtr& ctx, jellyfinPublicInfo& out) const {
  return get(ctx, "/System/Info/Public", {}, kMediaRecordLimit, &out);
}

// This path needs an accepted key, which makes a 401 or 403 here a verdict on the key rather than
// on the address.
Status jellyfinClient::systemInfo(const ContextPtr& ctx, jellyfinSystemInfo& out) const {
  return get(ctx, "/System/Info", {}, kMediaRecordLimit, &out);
}

Result<std::vector<jellyfinVirtualFolder>> jellyfinClient::views(const ContextPtr& ctx) const {
  std::vector<jellyfinVirtualFolder> out;
  json::ListTally leftOut;
  // The reply is a bare array, so no page record is needed: the wrapper fills out and counts the
  // surplus in leftOut, and both must stay alive until get returns.
  auto list = json::capped(out, kMediaListCap, json::KeepAll{}, &leftOut);
  if (auto st = get(ctx, "/Library/VirtualFolders", {}, kMediaPageLimit, &list); !st) return fail(st.error());
  mediaLogCut("jellyfin", "/Library/VirtualFolders", leftOut);
  return out;
}

Result<jellyfinItem> jellyfinClient::item(const ContextPtr& ctx, std::string_view id) const {
  // The item is looked up through the list endpoint with an id filter, so an unknown id may come
  // back as a successful but empty page instead of a 404. Both cases end in the same error.
  url::Values q{{"ids", {std::string(id)}}, {"fields", {std::string(kItemFields)}}, {"limit", {"1"}}};
  // With a user set, the server answers from that user's view of the library; an empty id is not
  // sent.
  if (!userID_.empty()) q["userId"] = {userID_};
  jellyfinItemsPage page;
  if (auto st = get(ctx, "/Items", q, kMediaRecordLimit, &page); !st) {
    if (mediaHTTPStatus(st.error()) == 404) return fail(mediaItemGone());
    return fail(st.error());
  }
  mediaLogCut("jellyfin", "/Items", page.ItemsLeftOut);
  if (page.Items.empty()) return fail(mediaItemGone());
  // The page is local, so its first item can be moved out; the empty check above must come first,
  // as front needs an element.
  return std::move(page.Items.front());
}

// start is a zero-based offset and limit a count, so with a limit of 500 the second page starts at
// 500. The fixed name order is what lets successive pages follow on from one another. Types are
// joined with commas, for example "Movie,Series".
Result<jellyfinPage> jellyfinClient::page(const ContextPtr& ctx, std::string_view parentId,
                                          const std::vector<std::string>& types, int64_t start,
                                          int64_t limit) const {
  url::Values q{{"recursive", {"true"}},
                {"includeItemTypes", {text::join(types, ",")}},
                {"fields", {std::string(kItemFields)}},
                {"sortBy", {"SortName"}},
                {"sortOrder", {"Ascending"}},
                {"enableImageTypes", {"Primary"}},
                {"enableTotalRecordCount", {"true"}},
                {"enableUserData", {"false"}},
                {"isMissing", {"false"}},
                {"startIndex", {std::to_string(start)}},
                {"limit", {std::to_string(limit)}}};
  // Without a parent the recursive search covers the whole server instead of one library.
  if (!parentId.empty()) q["parentId"] = {std::string(parentId)};
  if (!userID_.empty()) q["userId"] = {userID_};
  jellyfinItemsPage page;
  if (auto st = get(ctx, "/Items", q, kMediaPageLimit, &page); !st) return fail(st.error());
  // A cut list is logged and still returned as a success, so a page shorter than limit does not by
  // itself prove that the end was reached.
  mediaLogCut("jellyfin", "/Items", page.ItemsLeftOut);
  return jellyfinPage{std::move(page.Items), page.TotalRecordCount};
}

}  // namespace tq::search
