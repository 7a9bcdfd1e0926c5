// The page lister of `/api/pages`: a book's or comic's pages on the archive
// as a list of image addresses a reader loads one after another (generated
// page-image addresses the client probes, or an image item's own files), and
// `archiveIdentifier`, which turns what a user pasted into a bare archive
// identifier for every route that takes an `id`.
//
// A pageLister is built once and then only read; its HTTP client is safe for
// concurrent use, so any number of requests may run on it. The free
// functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "search/archive/archive.h"
#include "search/base/addresses.h"

namespace tq::search {

// The part of an item's metadata the lister reads. Every member must be a
// plain JSON string: a title sent as a list fails the whole decoding.
struct archiveMetadataItem {
  std::string identifier;
  std::string title;
  std::string mediatype;
};

// Only the image files (imageFile) of the item are kept as the answer is
// read, at most kArchiveMaxFiles of them; `filesLeft` says what was left out.
struct archiveMetadata {
  archiveMetadataItem metadata;
  std::vector<archiveMetadataFile> files;
  json::ListTally filesLeft;
};

Status readJson(const json::Node& v, archiveMetadataItem& m);
Status readJson(const json::Node& v, archiveMetadata& m);

// The bare identifier in an identifier, an item or download address on
// `host` (the archive's host, "archive.org" in production) or an "ia:"
// reference; "" when none can be found.
std::string archiveIdentifier(std::string_view raw, std::string_view host = "archive.org");

// The narrow escaping of file names inside image addresses: per "/" segment,
// "%", blank, "?", "#" and "&" are escaped, nothing else.
std::string urlPathEscape(std::string_view name);

// `count` generated page-image addresses (index 0 upwards, 1280 wide).
std::vector<std::string> comicPages(std::string_view base, std::string_view id, int64_t count);
// Whether a file is one of the item's images: an image extension, and no
// thumbnail.
bool imageFile(const archiveMetadataFile& f);
// The download addresses of the item's image files (thumbnails left out),
// sorted by name.
std::vector<std::string> imageFiles(std::string_view base, const archiveMetadata& meta, std::string_view id);

class pageLister {
 public:
  // `base` is the archive's base address ending in "/".
  explicit pageLister(std::string base = std::string(kArchiveBase));
  pageLister(const pageLister&) = delete;
  pageLister& operator=(const pageLister&) = delete;

  // The item's metadata, under a 12-second deadline on top of ctx.
  Result<archiveMetadata> fetchArchiveMetadata(const ContextPtr& ctx, std::string_view id);

  // `/api/pages?id=...&limit=...&kind=...`; any method.
  void handlePages(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string base_;
  const std::string host_;
  http::HttpClient client_;
};

}  // namespace tq::search
