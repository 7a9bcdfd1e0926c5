/*
 * Converts programmes and cursors to and from JSON. Writer and reader name the same keys
 * separately, so a member added to one must be added to the other or it is lost when a stored
 * schedule is read back.
 */
#include "search/linear/program.h"

namespace tq::search {

// The caller must have opened an object already and must close it; this lets a guide entry add
// members of its own after these.
void writeProgramMembers(json::JsonWriter& w, const Program& p) {
  w.field("channelId", p.channelId);
  w.field("startTime", p.startTime);
  w.field("endTime", p.endTime);
  w.fieldOpt("canonicalId", p.canonicalId);
  w.field("title", p.title);
  w.fieldOpt("subtitle", p.subtitle);
  w.fieldOpt("season", p.season);
  w.fieldOpt("episode", p.episode);
  w.fieldOpt("description", p.description);
  w.fieldOpt("artwork", p.artwork);
}

void writeJson(json::JsonWriter& w, const Program& p) {
  w.beginObject();
  writeProgramMembers(w, p);
  w.endObject();
}

Status readJson(const json::Node& v, Program& p) {
  return json::ObjectReader(v)
      .field("channelId", p.channelId)
      .field("startTime", p.startTime)
      .field("endTime", p.endTime)
      .field("canonicalId", p.canonicalId)
      .field("title", p.title)
      .field("subtitle", p.subtitle)
      .field("season", p.season)
      .field("episode", p.episode)
      .field("description", p.description)
      .field("artwork", p.artwork)
      .done();
}

void writeJson(json::JsonWriter& w, const linearCursor& c) {
  w.beginObject();
  w.field("ordinal", c.ordinal);
  w.fieldOpt("partition", c.partition);
  w.endObject();
}

// The result must be checked, since reading can fail.
Status readJson(const json::Node& v, linearCursor& c) {
  return json::ObjectReader(v).field("ordinal", c.ordinal).field("partition", c.partition).done();
}

}  // namespace tq::search
