/*
 * Answers a page-list request with image addresses, built either by numbering pages or from the
 * item's own file list. The id is cut down to a bare identifier first, and a request without one
 * gets a 400 before the archive is contacted. The kind "comic" needs nothing but the id and the
 * limit; other requests fetch and decode the item's metadata, and the image files found there
 * shape the answer. A texts item without images falls back to numbered pages, marked for probing.
 */
#include "search/archive/pages.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "platform/json/decode.h"
#include "platform/sys/number.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"
#include "search/archive/body_limit.h"
#include "search/base/json_reply.h"

namespace tq::search {

namespace {

constexpr int64_t kDefaultPages = 60;
constexpr int64_t kMaxPages = 500;
constexpr int kPageWidth = 1280;
constexpr std::array<std::string_view, 5> kImageExts = {".jpg", ".jpeg", ".png", ".gif", ".webp"};

std::string hostOf(std::string_view base) {
  auto u = url::parse(base);
  return u ? u->host : std::string();
}

// An unusable limit falls back to the default instead of being clamped to the nearest bound: "501"
// gives 60 pages, not 500, and so do "0", "-3", "abc" and an empty value.
int64_t pageLimit(std::string_view raw) {
  auto n = tq::parseInt(raw, 10);
  if (!n || *n < 1 || *n > kMaxPages) return kDefaultPages;
  return *n;
}

// The answer: a map, so written with its keys in byte order.
struct pagesReply {
  std::string id;
  std::string kind;
  std::vector<std::string> pages;
  bool probe = false;
  // Tells a title that is left out from one that is empty: an image item without a title still
  // sends the key.
  bool withTitle = false;
  std::string title;
};

void writeJson(json::JsonWriter& w, const pagesReply& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("kind", r.kind);
  w.field("pages", r.pages);
  w.field("probe", r.probe);
  if (r.withTitle) w.field("title", r.title);
  w.endObject();
}

}  // namespace

Status readJson(const json::Node& v, archiveMetadataItem& m) {
  return json::ObjectReader(v)
      .field("identifier", m.identifier)
      .field("title", m.title)
      .field("mediatype", m.mediatype)
      .done();
}

Status readJson(const json::Node& v, archiveMetadata& m) {
  return json::ObjectReader(v)
      .field("metadata", m.metadata)
      .field("files", json::capped(m.files, kArchiveMaxFiles, imageFile, &m.filesLeft))
      .done();
}

// Markers are tried in array order and may stand anywhere in the text, so a scheme in front does
// no harm. The first one found decides, even when nothing follows it: an address ending in
// "/details/" gives "" and no later marker is tried.
std::string archiveIdentifier(std::string_view raw, std::string_view host) {
  const std::string_view s = text::trimSpace(raw);
  const std::string markers[] = {std::string(host) + "/details/", std::string(host) + "/download/", "ia:"};
  for (const auto& marker : markers) {
    const size_t at = s.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view rest = s.substr(at + marker.size());
    rest = rest.substr(0, rest.find_first_of("/?#"));
    return std::string(rest);
  }
  // Without a marker, text holding a slash is taken for some other address or path and refused;
  // text without one is the identifier as it stands.
  if (!s.empty() && s.find('/') == std::string_view::npos) return std::string(s);
  return {};
}

std::string urlPathEscape(std::string_view name) {
  std::vector<std::string> segments = text::split(name, "/");
  for (auto& seg : segments) {
    // The percent sign must go first. Escaped after the blank, "a b" would become "a%20b" and then
    // "a%2520b".
    seg = text::replaceAll(seg, "%", "%25");
    seg = text::replaceAll(seg, " ", "%20");
    seg = text::replaceAll(seg, "?", "%3F");
    seg = text::replaceAll(seg, "#", "%23");
    seg = text::replaceAll(seg, "&", "%26");
  }
  return text::join(segments, "/");
}

std::vector<std::string> comicPages(std::string_view base, std::string_view id, int64_t count) {
  std::vector<std::string> pages;
  // A negative count is raised to 0 before the cast, which would otherwise turn it into a huge
  // size to reserve. The loop then adds nothing.
  pages.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  for (int64_t i = 0; i < count; ++i) {
    pages.push_back(fmt::format("{}download/{}/page/n{}_w{}.jpg", base, id, i, kPageWidth));
  }
  return pages;
}

bool imageFile(const archiveMetadataFile& f) {
  const std::string lower = text::toLower(f.name);
  if (f.name.starts_with("__ia_thumb") || text::contains(lower, "_thumb.")) return false;
  const size_t dot = lower.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(lower).substr(dot);
  return std::find(kImageExts.begin(), kImageExts.end(), ext) != kImageExts.end();
}

std::vector<std::string> imageFiles(std::string_view base, const archiveMetadata& meta, std::string_view id) {
  std::vector<std::string> names;
  for (const auto& f : meta.files) {
    // Filters again although decoding already did, because a caller may pass metadata it filled in
    // by hand.
    if (imageFile(f)) names.push_back(f.name);
  }
  // Plain byte order, so "10.png" comes before "2.png" and capitals before small letters.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(fmt::format("{}download/{}/{}", base, id, urlPathEscape(n)));
  return out;
}

pageLister::pageLister(std::string base) : base_(std::move(base)), host_(hostOf(base_)) {}

Result<archiveMetadata> pageLister::fetchArchiveMetadata(const ContextPtr& ctx, std::string_view id) {
  auto reqCtx = Context::withTimeout(ctx, std::chrono::seconds(12));
  const std::string address = base_ + "metadata/" + url::pathEscape(id);
  http::Headers h;
  h.set("Accept", "application/json");
  auto resp = client_.get(reqCtx, address, h, kArchiveMetadataBodyLimit);
  if (!resp) return fail(Error::wrap("archive metadata", resp.error()));
  if (resp->status != 200) return failf("archive metadata {}: status {}", id, resp->status);
  const std::string what = fmt::format("archive metadata {}", id);
  // Checked before decoding, so that a cut-off body is reported as too large and not as broken
  // JSON.
  if (resp->truncated) return fail(oversizedArchiveAnswer(what, kArchiveMetadataBodyLimit));
  archiveMetadata meta;
  if (auto st = json::decodeFirst(resp->body, meta, json::budgetFor(kArchiveMetadataBodyLimit)); !st) {
    return fail(Error::wrap("archive metadata", st.error()));
  }
  logFilesLeftOut(what, meta.filesLeft);
  return meta;
}

void pageLister::handlePages(http::ResponseWriter& w, http::Request& r) {
  const url::Values q = r.query();
  const std::string id = archiveIdentifier(url::firstValue(q, "id"), host_);
  if (id.empty()) {
    writeJSONError(w, 400, "id is required");
    return;
  }
  const int64_t limit = pageLimit(url::firstValue(q, "limit"));
  pagesReply reply;
  reply.id = id;
  reply.kind = "comic";
  if (url::firstValue(q, "kind") == "comic") {
    reply.pages = comicPages(base_, id, limit);
    reply.probe = true;
    writeJSON(w, 200, reply);
    return;
  }
  auto meta = fetchArchiveMetadata(r.ctx, id);
  if (!meta) {
    writeJSONError(w, 502, "could not read the item");
    return;
  }
  std::vector<std::string> files = imageFiles(base_, *meta, id);
  // Image files outrank the media type: a texts item with one image is listed as images. An item
  // of another type without images gets an empty list, and the limit plays no part in either case.
  if (!files.empty() || meta->metadata.mediatype != "texts") {
    reply.kind = "image";
    reply.withTitle = true;
    reply.title = meta->metadata.title;
    reply.pages = std::move(files);
    reply.probe = false;
  } else {
    reply.pages = comicPages(base_, id, limit);
    reply.probe = true;
  }
  writeJSON(w, 200, reply);
}

}  // namespace tq::search
