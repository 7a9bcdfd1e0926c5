// The RomM replies the RomM provider reads, member names as on the wire;
// members RomM sends beyond these are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/decode.h"
#include "platform/json/node.h"
#include "platform/json/value.h"

namespace tq::search {

// GET /api/heartbeat: the SYSTEM object only.
struct rommHeartbeat {
  struct system {
    std::string VERSION;
    bool SHOW_SETUP_WIZARD = false;
  } SYSTEM;
};
tq::Status readJson(const tq::json::Node& v, rommHeartbeat::system& s);
tq::Status readJson(const tq::json::Node& v, rommHeartbeat& h);

// One ROM of /api/roms and /api/roms/{id}.
struct rommRom {
  int64_t id = 0;
  std::string name;
  std::string fs_name_no_ext;
  std::string fs_name;
  std::string platform_slug;
  std::string platform_display_name;
  std::string summary;
  std::vector<std::string> regions;  // the first one only (the only one shown)
  std::string revision;
  std::string url_cover;
  std::string path_cover_large;
  std::string path_cover_small;
  bool missing_from_fs = false;
  // metadatum.first_release_date: the number exactly as written (seconds
  // since 1970), or "" when absent or null.
  std::string first_release_date;
};
tq::Status readJson(const tq::json::Node& v, rommRom& rom);

// One page of GET /api/roms; its paging members are not read. At most
// kGameListCap items are kept.
struct rommRomsPage {
  std::vector<rommRom> items;
  tq::json::ListTally itemsLeftOut;  // what the cap left out
};
tq::Status readJson(const tq::json::Node& v, rommRomsPage& page);

}  // namespace tq::search
