// The EmulatorJS controls of a play guide: each core's buttons in display
// order with the keyboard key EmulatorJS plays them with by default, and the
// cores whose machines need a keyboard. The tables are constant data; every
// function is pure and safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"

namespace tq::search {

// One button of a guide and the key that plays it, as shown.
struct playControl {
  std::string button;
  std::string key;
};

void writeJson(tq::json::JsonWriter& w, const playControl& c);

// One EmulatorJS button: its number and the label shown for it.
struct ejsButton {
  int ID;
  std::string_view Label;
};

// The default key of an EmulatorJS button number ("" when it has none).
std::string_view ejsDefaultKey(int id);
// The buttons of a core in display order, without the save-state buttons;
// the default scheme for a core without one of its own.
std::span<const ejsButton> ejsSchemeFor(std::string_view core);
// The save-state buttons every scheme ends with.
std::span<const ejsButton> ejsSaveButtons();

// The buttons of the core's machine with their keys; buttons without a
// default key are left out. Nothing for an empty core.
std::vector<playControl> controlsFor(std::string_view core);

// A key name as shown: arrows as arrow signs, the first character upper-cased.
std::string keyLabel(std::string_view name);

// Whether the core's machine needs a keyboard (home computers and DOS).
bool needsKeyboard(std::string_view core);

}  // namespace tq::search
