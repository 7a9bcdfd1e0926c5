// Device profiles for television clients: which sources a device can play
// (by container ending and codec in the release title) and which kinds of
// card it can show. One profile exists, for Roku. Profiles are constants
// shared by every request; all functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/model/card.h"

namespace tq::search {

struct deviceProfile {
  std::string Name;
  std::vector<std::string> Containers;     // endings the device plays (substring of the title)
  std::vector<std::string> BadContainers;  // endings it never plays; beat everything else
  std::vector<std::string> BadCodecs;      // lower case
  bool AllowAudio = false;
  bool AllowInteractive = false;
  bool AllowStills = false;

  // One source: bad container, then bad codec, then good container, then a
  // known good video codec.
  bool playable(const source& s) const;
  // Whether the device can show this kind of card at all.
  bool kindPlayable(const card& c) const;
  // The cards the device can show, each cut down to its playable sources and
  // re-ranked; images and comics pass whole or not at all. Order is kept.
  std::vector<card> applyDevice(const std::vector<card>& cards) const;
};

// The Roku profile.
const deviceProfile& rokuProfile();

// The profile for a device name (trimmed, case-insensitive), or nullptr.
const deviceProfile* deviceProfileFor(std::string_view name);

// The cards for a profile; with no profile the list comes back unchanged.
std::vector<card> applyDevice(const deviceProfile* profile, const std::vector<card>& cards);

// Lower-case fragments that mark a book card as an audiobook.
const std::vector<std::string>& audiobookMarkers();

// True when the card's title or any source title carries an audiobook marker.
bool looksLikeAudiobook(const card& c);

}  // namespace tq::search
