// The defaults an addition needs, resolved once per client and then kept.
// Two additions that both find a default missing both ask the service; the
// later store wins, which is harmless since both asked the same question.
#include <algorithm>

#include <fmt/format.h>

#include "search/managers/arr_client.h"

namespace tq::search {

Result<std::string> arrClient::resolveRootFolder(const ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(defMu_);
    if (!rootFolder_.empty()) return rootFolder_;
  }
  // Only the first usable folder counts: the others are dropped as they are
  // read, and the rest of the list is not read at all.
  std::vector<arrRootFolder> folders;
  auto usable = [](const arrRootFolder& f) { return f.accessible && !f.path.empty(); };
  if (Status st = get(ctx, "rootfolder", kArrListLimit, {}, json::capped(folders, 1, usable)); !st) {
    return fail(st.error());
  }
  if (folders.empty()) return failf("{} has no accessible root folder to add into", app_);
  std::lock_guard<std::mutex> lock(defMu_);
  rootFolder_ = folders.front().path;
  return rootFolder_;
}

Result<int> arrClient::resolveQualityProfile(const ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(defMu_);
    if (qualityID_ != 0) return qualityID_;
  }
  auto id = lowestProfileID(ctx, "qualityprofile");
  if (!id) return id;
  std::lock_guard<std::mutex> lock(defMu_);
  qualityID_ = *id;
  return *id;
}

Result<int> arrClient::resolveMetadataProfile(const ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(defMu_);
    if (metadataID_ != 0) return metadataID_;
  }
  auto id = lowestProfileID(ctx, "metadataprofile");
  if (!id) return id;
  std::lock_guard<std::mutex> lock(defMu_);
  metadataID_ = *id;
  return *id;
}

Result<int> arrClient::lowestProfileID(const ContextPtr& ctx, std::string_view endpoint) {
  std::vector<arrProfile> profiles;
  json::ListTally tally;
  if (Status st = get(ctx, endpoint, kArrListLimit, {}, json::capped(profiles, kArrListCap, json::KeepAll{}, &tally));
      !st) {
    return fail(st.error());
  }
  arrLogCut(app_, endpoint, kArrListCap, tally);
  if (profiles.empty()) return failf("{} has no {} configured", app_, endpoint);
  return std::min_element(profiles.begin(), profiles.end(),
                          [](const arrProfile& a, const arrProfile& b) { return a.id < b.id; })
      ->id;
}

}  // namespace tq::search
