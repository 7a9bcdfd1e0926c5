// The media vocabulary: one JSON document built into the program that names
// every media domain, provider role, capability, health state and channel
// source. Every comparison of media kinds goes through canonicalDomain(), so
// no other part keeps its own list of kinds.
//
// The document is parsed once, before any request; the parsed tables are
// never changed afterwards and are read without a lock from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/node.h"
#include "platform/json/value.h"

namespace tq::search {

struct mediaDomain {
  std::string Label;
  std::string Verb;
  std::vector<std::string> Types;
  std::vector<std::string> Aliases;
};

struct mediaSchema {
  int Version = 0;
  std::map<std::string, mediaDomain> Domains;
  std::map<std::string, std::string> Roles;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Health;
  std::vector<std::string> ChannelSources;
};

// Reading the parsed form (the "$comment" members are not read).
Status readJson(const json::Node& v, mediaDomain& d);
Status readJson(const json::Node& v, mediaSchema& s);

// The document exactly as built into the program.
std::string_view mediaSchemaDocument();

// The parsed vocabulary. The first call parses the document; an invalid
// document ends the process with "media schema is not valid JSON: %v".
const mediaSchema& theMediaSchema();

// Parses the tables now (start-up calls this before anything else).
void loadMediaSchema();

// Trimmed, lower-cased, with every "-", "_" and blank removed.
std::string normaliseToken(std::string_view text);

// The domain id a media word resolves to (through the aliases, then the
// item types), or "" when the word is not a media kind.
std::string canonicalDomain(std::string_view word);

// True only when both words resolve to the same, non-empty domain.
bool sameDomain(std::string_view a, std::string_view b);

// The normalised-alias and normalised-type maps (token -> domain id).
const std::map<std::string, std::string>& domainAliasMap();
const std::map<std::string, std::string>& domainTypeMap();

// /api/schema: the document's bytes, for every method.
void handleSchema(http::ResponseWriter& w, http::Request& r);

}  // namespace tq::search
