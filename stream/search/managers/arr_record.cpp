#include "search/managers/arr_record.h"

#include <set>

#include "platform/json/writer.h"

namespace tq::search {

namespace {

// Writes the object it reads with the changes applied, member by member, so
// that a record of many members costs no more than its own text.
struct patchedRecord {
  const std::vector<arrMemberChange>& changes;
  json::JsonWriter& w;
  std::set<std::string, std::less<>> written;
};

Status readJson(const json::Node& v, patchedRecord& p) {
  if (v.isNull()) return {};
  if (!v.isObject()) return fail(json::detail::typeError(v, "an object"));
  return v.forEachMember([&p](std::string_view key, const json::Node& m) -> Status {
    const arrMemberChange* change = nullptr;
    for (const arrMemberChange& c : p.changes) {
      if (c.first == key) change = &c;
    }
    if (change == nullptr) {
      p.w.key(key);
      p.w.raw(m.raw());
      return {};
    }
    if (!p.written.insert(std::string(key)).second) return {};
    p.w.key(key);
    p.w.raw(change->second);
    return {};
  });
}

}  // namespace

Result<std::string> arrPatchRecord(std::string_view objectText, const std::vector<arrMemberChange>& changes) {
  json::JsonWriter w;
  w.reserve(objectText.size() + 64);
  w.beginObject();
  patchedRecord p{changes, w, {}};
  // Nothing read is kept: the writer holds the new text.
  if (Status st = json::decodeWhole(objectText, p, json::budgetFor(objectText.size())); !st) return fail(st.error());
  for (const arrMemberChange& c : changes) {
    if (!p.written.insert(c.first).second) continue;
    w.key(c.first);
    w.raw(c.second);
  }
  w.endObject();
  return std::move(w).finish();
}

}  // namespace tq::search
