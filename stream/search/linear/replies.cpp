/*
 * Builds the channel shown in replies and writes the answer records as JSON. Two helpers write
 * members without braces, so that larger records can carry a channel or the now-playing answer
 * inline; each writeJson opens and closes the object around them.
 */
#include "search/linear/replies.h"

namespace tq::search {

namespace {

void writeChannelMembers(json::JsonWriter& w, const Channel& c) {
  w.field("id", c.id);
  w.field("number", c.number);
  w.field("name", c.name);
  w.fieldOpt("logo", c.logo);
  w.field("source", c.source);
  w.field("providerId", c.providerId);
}

// The channel is nested under its own key here, unlike in a channel row, where its members lie
// inline.
void writeNowMembers(json::JsonWriter& w, const LinearNowPlaying& n) {
  w.field("channel", n.channel);
  w.fieldOpt("program", n.program);
  w.fieldOpt("next", n.next);
  w.field("offsetSeconds", n.offsetSeconds);
  w.field("remainingSeconds", n.remainingSeconds);
  w.field("state", n.state);
  w.fieldOpt("detail", n.detail);
  w.field("serverNow", n.serverNow);
  w.fieldOpt("startLocal", n.startLocal);
  w.fieldOpt("endLocal", n.endLocal);
}

}  // namespace

// Takes over only the identifying members; rules, strategy and libraries stay in the definition.
Channel linearChannelOf(const LinearChannel& def) {
  Channel c;
  c.id = def.id;
  c.number = def.number;
  c.name = def.name;
  c.logo = def.logo;
  c.source = "NATIVE_VESK";
  c.providerId = std::string(kLinearProviderID);
  return c;
}

void writeJson(json::JsonWriter& w, const Channel& c) {
  w.beginObject();
  writeChannelMembers(w, c);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const linearChannelRow& row) {
  w.beginObject();
  // Id, number and name thus appear at the top of the row, while the full definition follows under
  // its own key.
  writeChannelMembers(w, row.channel);
  w.field("definition", row.definition);
  w.field("status", row.status);
  w.fieldOpt("detail", row.detail);
  w.field("scheduledPrograms", row.scheduledPrograms);
  w.fieldOpt("scheduledThrough", row.scheduledThrough);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearGuideEntry& e) {
  w.beginObject();
  writeProgramMembers(w, e.program);
  w.fieldOpt("startLocal", e.startLocal);
  w.fieldOpt("endLocal", e.endLocal);
  w.field("durationSeconds", e.durationSeconds);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearNowPlaying& n) {
  w.beginObject();
  writeNowMembers(w, n);
  w.endObject();
}

void writeJson(json::JsonWriter& w, const LinearTuneIn& t) {
  w.beginObject();
  // A tune-in answer is the now-playing answer with source and availability added at the same
  // level.
  writeNowMembers(w, t.now);
  w.fieldOpt("source", t.source);
  w.field("available", t.available);
  w.endObject();
}

}  // namespace tq::search
