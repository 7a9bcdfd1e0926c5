#include "search/managers/arr_record.h"

#include <set>

#include "platform/json/raw.h"
#include "platform/json/writer.h"

namespace tq::search {

Result<std::string> arrPatchRecord(std::string_view objectText, const std::vector<arrMemberChange>& changes) {
  auto members = json::rawMembers(objectText);
  if (!members) return fail(members.error());
  json::JsonWriter w;
  w.reserve(objectText.size() + 64);
  w.beginObject();
  std::set<std::string, std::less<>> written;
  for (const json::RawMember& m : *members) {
    const arrMemberChange* change = nullptr;
    for (const arrMemberChange& c : changes) {
      if (c.first == m.key) change = &c;
    }
    if (change == nullptr) {
      w.key(m.key);
      w.raw(m.raw);
      continue;
    }
    if (!written.insert(m.key).second) continue;
    w.key(m.key);
    w.raw(change->second);
  }
  for (const arrMemberChange& c : changes) {
    if (!written.insert(c.first).second) continue;
    w.key(c.first);
    w.raw(c.second);
  }
  w.endObject();
  return std::move(w).finish();
}

Result<std::vector<std::string>> arrRecords(std::string_view arrayText) {
  auto elements = json::rawElements(arrayText);
  if (!elements) return fail(elements.error());
  return std::vector<std::string>(elements->begin(), elements->end());
}

}  // namespace tq::search
