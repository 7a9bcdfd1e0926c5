// The answer records of the channel routes: the channel as replies show it,
// one row of the channel list, one guide entry, now playing and tune-in.
// Plain values with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/writer.h"
#include "search/linear/channel.h"
#include "search/linear/program.h"
#include "search/linear/source.h"

namespace tq::search {

inline constexpr std::string_view kLinearProviderID = "vesk-linear";

// A channel as replies show it; all members empty for an unknown channel.
struct Channel {
  std::string id;
  int64_t number = 0;
  std::string name;
  std::string logo;  // optional
  std::string source;      // "NATIVE_VESK" for every known channel
  std::string providerId;  // "vesk-linear" for every known channel
};

Channel linearChannelOf(const LinearChannel& def);
void writeJson(json::JsonWriter& w, const Channel& c);

// One element of the channel list.
struct linearChannelRow {
  Channel channel;  // inline
  LinearChannel definition;
  std::string status;  // "on-air", "empty", "error" or "disabled"
  std::string detail;  // optional
  int64_t scheduledPrograms = 0;
  int64_t scheduledThrough = 0;  // optional
};

void writeJson(json::JsonWriter& w, const linearChannelRow& row);

// One programme of the guide, with its local times in the asked zone.
struct LinearGuideEntry {
  Program program;         // inline
  std::string startLocal;  // optional: RFC 3339
  std::string endLocal;    // optional
  int64_t durationSeconds = 0;
};

void writeJson(json::JsonWriter& w, const LinearGuideEntry& e);

struct LinearNowPlaying {
  Channel channel;
  std::optional<Program> program;  // the programme on air
  std::optional<Program> next;     // the one after it, or the next to start
  int64_t offsetSeconds = 0;
  int64_t remainingSeconds = 0;
  std::string state = "unknown";  // "unknown", "disabled", "empty", "on-air", "off-air"
  std::string detail;             // optional
  int64_t serverNow = 0;
  std::string startLocal;  // optional
  std::string endLocal;    // optional
};

void writeJson(json::JsonWriter& w, const LinearNowPlaying& n);

struct LinearTuneIn {
  LinearNowPlaying now;                // inline
  std::optional<StreamSource> source;  // optional
  bool available = false;
};

void writeJson(json::JsonWriter& w, const LinearTuneIn& t);

}  // namespace tq::search
