// The Internet Archive's answers as the archive channels read them: one row
// of an advanced search and an item's metadata reply, with the tolerant
// readers of the archive client for the fields the archive sends in more
// than one shape. Plain values; no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/node.h"
#include "platform/json/value.h"
#include "search/archive/archive.h"

namespace tq::search {

// One advanced-search result.
struct archiveLinearDoc {
  std::string identifier;
  flexString title;
  json::Value year;  // kept raw; read with archiveYear
  int64_t downloads = 0;
  flexString licenseurl;
  flexStrings collection;
};

// The advanced-search envelope: {"response":{"docs":[...]}}.
using archiveLinearSearchReply = advancedSearchAnswer<archiveLinearDoc>;

// One entry of an item's file list.
struct archiveMetaFile {
  std::string name;
  std::string format;
  std::string length;  // seconds or h:m:s, as the archive writes it
};

struct archiveLinearMetadata {
  flexString identifier;
  flexString title;
  flexString mediatype;
  flexString licenseurl;
  flexString date;
  json::Value year;        // raw
  json::Value collection;  // raw; read with jsonStrings
  json::Value accessRestricted;  // raw "access-restricted-item"
};

// The item metadata reply. Only files a channel can play
// (archiveLinearPlayableRank) are kept as it is read, at most
// kArchiveMaxFiles of them; `filesLeft` says what was left out.
struct archiveLinearMeta {
  archiveLinearMetadata metadata;
  std::vector<archiveMetaFile> files;
  std::string error;  // the archive's own complaint, such as an unknown item
  json::ListTally filesLeft;

  // True for items the archive only streams (never serves whole): a
  // "stream_only" collection (case and surrounding blanks ignored), else an
  // access-restricted-item of JSON true or the text "true" (any case).
  bool streamOnly() const;
};

Status readJson(const json::Node& v, archiveLinearDoc& d);
Status readJson(const json::Node& v, archiveMetaFile& f);
Status readJson(const json::Node& v, archiveLinearMetadata& m);
Status readJson(const json::Node& v, archiveLinearMeta& m);

}  // namespace tq::search
