/*
 * Maps an emulator core to the buttons of its machine and the keyboard keys that play them.
 * Constant tables hold the schemes, and controlsFor joins them: it picks the scheme by core, looks
 * up the default key of each button number, turns the key name into a display label and adds the
 * save-state buttons. The button number is the only link between a scheme row and its key, so
 * changing a label is harmless to the mapping while changing a number changes the key shown.
 */
#include "search/play/guide_controls.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/text/case.h"
#include "platform/text/utf8.h"

namespace tq::search {
namespace {

// EmulatorJS's default keyboard mapping, by button number; 14 and 15 have
// no default key.
constexpr std::array<std::string_view, 27> kDefaultKeys = {
    "x", "s", "v", "enter", "up arrow", "down arrow", "left arrow", "right arrow", "z",
    "a", "q", "e", "tab",   "r",        "",           "",           "h",          "f",
    "g", "t", "l", "j",     "k",        "i",          "1",          "2",          "3",
};

// Fallback for cores without a row in kSchemes, such as "dos" or "mame". None of its 22 numbers is
// 14 or 15, so controlsFor keeps them all and returns 25 entries with the save-state buttons. Row
// order is display order, here and in the tables below; the numbers need not rise.
constexpr ejsButton kDefaultScheme[] = {
    {8, "A"},           {0, "B"},           {9, "X"},           {1, "Y"},
    {2, "SELECT"},      {3, "START"},       {4, "UP"},          {5, "DOWN"},
    {6, "LEFT"},        {7, "RIGHT"},       {10, "L"},          {11, "R"},
    {12, "L2"},         {13, "R2"},         {19, "L STICK UP"}, {18, "L STICK DOWN"},
    {17, "L STICK LEFT"}, {16, "L STICK RIGHT"}, {23, "R STICK UP"}, {22, "R STICK DOWN"},
    {21, "R STICK LEFT"}, {20, "R STICK RIGHT"},
};

// Kept apart from the schemes so that ejsSchemeFor returns machine buttons alone. Numbers 24 to 26
// are the last three entries of kDefaultKeys, the keys 1, 2 and 3.
constexpr ejsButton kSaveButtons[] = {
    {24, "QUICK SAVE STATE"},
    {25, "QUICK LOAD STATE"},
    {26, "CHANGE STATE SLOT"},
};

constexpr ejsButton kGb[] = {{8, "A"}, {0, "B"}, {2, "SELECT"}, {3, "START"},
                             {4, "UP"}, {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}};
constexpr ejsButton kGba[] = {{8, "A"}, {0, "B"}, {10, "L"}, {11, "R"}, {2, "SELECT"},
                              {3, "START"}, {4, "UP"}, {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}};
// Numbers 10 and 11 carry disk actions here, so Q swaps disks and E ejects or inserts one.
constexpr ejsButton kNes[] = {{8, "A"},     {0, "B"},      {2, "SELECT"}, {3, "START"},
                              {4, "UP"},    {5, "DOWN"},   {6, "LEFT"},   {7, "RIGHT"},
                              {10, "SWAP DISKS"}, {11, "EJECT/INSERT DISK"}};
constexpr ejsButton kSnes[] = {{8, "A"},  {0, "B"},    {9, "X"},    {1, "Y"},     {2, "SELECT"}, {3, "START"},
                               {4, "UP"}, {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}, {10, "L"},     {11, "R"}};
// A and B sit on 0 and 1, not on 8 and 0 as in kGb, so A shows as X and B as S. The stick and the
// C-pad take 16 to 23, the numbers the default scheme gives to its two sticks.
constexpr ejsButton kN64[] = {
    {0, "A"},           {1, "B"},           {3, "START"},        {4, "D-PAD UP"},    {5, "D-PAD DOWN"},
    {6, "D-PAD LEFT"},  {7, "D-PAD RIGHT"}, {10, "L"},           {11, "R"},          {12, "Z"},
    {19, "STICK UP"},   {18, "STICK DOWN"}, {17, "STICK LEFT"},  {16, "STICK RIGHT"}, {23, "C-PAD UP"},
    {22, "C-PAD DOWN"}, {21, "C-PAD LEFT"}, {20, "C-PAD RIGHT"},
};
// Button 14 has no default key, so controlsFor drops the microphone: 13 rows give 12 controls
// before the save-state buttons.
constexpr ejsButton kNds[] = {{8, "A"},    {0, "B"},     {9, "X"},  {1, "Y"},  {2, "SELECT"},
                              {3, "START"}, {4, "UP"},   {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"},
                              {10, "L"},   {11, "R"},    {14, "Microphone"}};
// The right pad uses 16 to 19, so it plays with T, G, F and H while the left one keeps the arrow
// keys.
constexpr ejsButton kVb[] = {
    {8, "A"},  {0, "B"},  {10, "L"},  {11, "R"}, {2, "SELECT"}, {3, "START"},
    {4, "LEFT D-PAD UP"},   {5, "LEFT D-PAD DOWN"},   {6, "LEFT D-PAD LEFT"},   {7, "LEFT D-PAD RIGHT"},
    {19, "RIGHT D-PAD UP"}, {18, "RIGHT D-PAD DOWN"}, {17, "RIGHT D-PAD LEFT"}, {16, "RIGHT D-PAD RIGHT"},
};
// The Mega-CD and the 32X share the six-button pad.
constexpr ejsButton kSegaSixButton[] = {{1, "A"},     {0, "B"},    {8, "C"},  {10, "X"},
                                        {9, "Y"},     {11, "Z"},   {3, "START"}, {2, "MODE"},
                                        {4, "UP"},    {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}};
// Button 0 doubles as start, which is why there is no row for button 3 as in kSegaGG.
constexpr ejsButton kSegaMS[] = {{0, "BUTTON 1 / START"}, {8, "BUTTON 2"}, {4, "UP"},
                                 {5, "DOWN"},             {6, "LEFT"},     {7, "RIGHT"}};
constexpr ejsButton kSegaGG[] = {{0, "BUTTON 1"}, {8, "BUTTON 2"}, {3, "START"}, {4, "UP"},
                                 {5, "DOWN"},     {6, "LEFT"},     {7, "RIGHT"}};
// X is on 9 and Y on 10, the reverse of kSegaSixButton, so the two tables can't be merged: X shows
// as A here and as Q there.
constexpr ejsButton kSegaSaturn[] = {{1, "A"},  {0, "B"},     {8, "C"},    {9, "X"},  {10, "Y"},
                                     {11, "Z"}, {12, "L"},    {13, "R"},   {3, "START"},
                                     {4, "UP"}, {5, "DOWN"},  {6, "LEFT"}, {7, "RIGHT"}};
constexpr ejsButton k3do[] = {{1, "A"}, {0, "B"},  {8, "C"},    {10, "L"},    {11, "R"}, {2, "X"},
                              {3, "P"}, {4, "UP"}, {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}};
// Each difficulty switch has one button per position: left A and B on 10 and 12 (Q and Tab), right
// A and B on 11 and 13 (E and R).
constexpr ejsButton kAtari2600[] = {
    {0, "FIRE"},  {2, "SELECT"}, {3, "RESET"}, {4, "UP"}, {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"},
    {10, "LEFT DIFFICULTY A"}, {12, "LEFT DIFFICULTY B"}, {11, "RIGHT DIFFICULTY A"}, {13, "RIGHT DIFFICULTY B"},
};
constexpr ejsButton kAtari7800[] = {
    {0, "BUTTON 1"}, {8, "BUTTON 2"}, {2, "SELECT"}, {3, "PAUSE"}, {9, "RESET"}, {4, "UP"},
    {5, "DOWN"},     {6, "LEFT"},     {7, "RIGHT"},  {10, "LEFT DIFFICULTY"}, {11, "RIGHT DIFFICULTY"},
};
constexpr ejsButton kLynx[] = {{8, "A"},  {0, "B"},    {10, "OPTION 1"}, {11, "OPTION 2"}, {3, "START"},
                               {4, "UP"}, {5, "DOWN"}, {6, "LEFT"},      {7, "RIGHT"}};
constexpr ejsButton kJaguar[] = {{8, "A"},  {0, "B"},    {1, "C"},    {2, "PAUSE"}, {3, "OPTION"},
                                 {4, "UP"}, {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}};
constexpr ejsButton kPce[] = {{8, "I"},  {0, "II"},   {2, "SELECT"}, {3, "RUN"},
                              {4, "UP"}, {5, "DOWN"}, {6, "LEFT"},   {7, "RIGHT"}};
constexpr ejsButton kPcfx[] = {{8, "I"},     {0, "II"},     {9, "III"},   {1, "IV"},   {10, "V"},
                               {11, "VI"},   {3, "RUN"},    {2, "SELECT"}, {12, "MODE1"}, {13, "MODE2"},
                               {4, "UP"},    {5, "DOWN"},   {6, "LEFT"},  {7, "RIGHT"}};
constexpr ejsButton kNgp[] = {{0, "A"},    {8, "B"},    {3, "OPTION"}, {4, "UP"},
                              {5, "DOWN"}, {6, "LEFT"}, {7, "RIGHT"}};
// The second direction pad is spread over 13, 12, 10 and 11, so up, down, left and right show as
// R, Tab, Q and E.
constexpr ejsButton kWs[] = {{8, "A"},        {0, "B"},        {3, "START"},   {4, "X UP"},
                             {5, "X DOWN"},   {6, "X LEFT"},   {7, "X RIGHT"}, {13, "Y UP"},
                             {12, "Y DOWN"},  {10, "Y LEFT"},  {11, "Y RIGHT"}};
// The labels "1" to "8" are keypad digits, not keyboard keys: keypad 1 is button 9 and plays with
// A. Digits 7 and 8 sit on 15 and 14, which have no default key, so 16 rows give 14 controls.
constexpr ejsButton kColeco[] = {{8, "LEFT BUTTON"}, {0, "RIGHT BUTTON"}, {9, "1"},  {1, "2"},
                                 {11, "3"},          {10, "4"},           {13, "5"}, {12, "6"},
                                 {15, "7"},          {14, "8"},           {2, "*"},  {3, "#"},
                                 {4, "UP"},          {5, "DOWN"},         {6, "LEFT"}, {7, "RIGHT"}};
constexpr ejsButton kPsp[] = {{9, "TRIANGLE"},  {1, "SQUARE"},    {0, "CROSS"},      {8, "CIRCLE"},
                              {2, "SELECT"},    {3, "START"},     {4, "UP"},         {5, "DOWN"},
                              {6, "LEFT"},      {7, "RIGHT"},     {10, "L"},         {11, "R"},
                              {19, "STICK UP"}, {18, "STICK DOWN"}, {17, "STICK LEFT"}, {16, "STICK RIGHT"}};

// Core -> its own scheme, sorted by core id for binary search.
constexpr std::pair<std::string_view, std::span<const ejsButton>> kSchemes[] = {
    {"3do", k3do},
    {"atari2600", kAtari2600},
    {"atari7800", kAtari7800},
    {"coleco", kColeco},
    {"gb", kGb},
    {"gba", kGba},
    {"jaguar", kJaguar},
    {"lynx", kLynx},
    {"n64", kN64},
    {"nds", kNds},
    {"nes", kNes},
    {"ngp", kNgp},
    {"pce", kPce},
    {"pcfx", kPcfx},
    {"psp", kPsp},
    {"sega32x", kSegaSixButton},
    {"segaCD", kSegaSixButton},
    {"segaGG", kSegaGG},
    {"segaMS", kSegaMS},
    {"segaSaturn", kSegaSaturn},
    {"snes", kSnes},
    {"vb", kVb},
    {"ws", kWs},
};

// Arcade cores take a coin on the button other machines call SELECT.
constexpr std::string_view kCoinSchemes[] = {"arcade", "mame"};
// This is the SELECT row of kDefaultScheme, the scheme both coin cores fall back to. Its key V
// stays; only the label changes.
constexpr int kCoinButton = 2;

// None of these has a row in kSchemes, so their guides show the default scheme together with the
// keyboard flag.
constexpr std::string_view kKeyboardMachines[] = {"dos", "amiga", "c64", "c128", "vic20", "pet", "plus4"};

// A template because the two lists differ in length and so in array type. The comparison is exact:
// "DOS" does not match "dos".
template <class List>
bool listed(const List& list, std::string_view core) {
  return std::find(std::begin(list), std::end(list), core) != std::end(list);
}

}  // namespace

void writeJson(tq::json::JsonWriter& w, const playControl& c) {
  w.beginObject();
  w.field("button", c.button);
  w.field("key", c.key);
  w.endObject();
}

// The returned view points at a string literal, so callers may keep it.
std::string_view ejsDefaultKey(int id) {
  // Valid numbers run from 0 to 26. A scheme row with a number outside that range gets an empty
  // key, and controlsFor then leaves it out without an error.
  if (id < 0 || static_cast<size_t>(id) >= kDefaultKeys.size()) return {};
  return kDefaultKeys[static_cast<size_t>(id)];
}

// The span refers to a constant table, so it stays valid after the call.
std::span<const ejsButton> ejsSchemeFor(std::string_view core) {
  const auto* end = std::end(kSchemes);
  // Finds the first row not less than the core, comparing bytes, so capitals sort before small
  // letters ("segaCD" before "segaSaturn" before "snes"). A new row put out of order can make this
  // search miss existing cores.
  const auto* it = std::lower_bound(std::begin(kSchemes), end, core,
                                    [](const auto& row, std::string_view c) { return row.first < c; });
  // The search may stop at a neighbour or past the last row, so both tests are needed: "dos" lands
  // on "gb", which is not equal, and falls through to the default scheme.
  if (it != end && it->first == core) return it->second;
  return kDefaultScheme;
}

std::span<const ejsButton> ejsSaveButtons() { return kSaveButtons; }

std::vector<playControl> controlsFor(std::string_view core) {
  std::vector<playControl> out;
  if (core.empty()) return out;
  const bool coin = listed(kCoinSchemes, core);
  // Used for the scheme and the save-state buttons alike, so both get the same key lookup and the
  // same skipping of keyless buttons.
  auto add = [&](std::span<const ejsButton> buttons) {
    for (const auto& b : buttons) {
      std::string key = keyLabel(ejsDefaultKey(b.ID));
      if (key.empty()) continue;
      // The number is tested as well as the core, so an arcade guide renames one row and keeps the
      // other labels.
      std::string label(coin && b.ID == kCoinButton ? std::string_view("INSERT COIN") : b.Label);
      out.push_back(playControl{std::move(label), std::move(key)});
    }
  };
  // Scheme first, save-state buttons last: entries are appended, so the order of these two calls
  // is the display order.
  add(ejsSchemeFor(core));
  add(kSaveButtons);
  return out;
}

std::string keyLabel(std::string_view name) {
  if (name.empty()) return {};
  // These four names must match the spelling in kDefaultKeys; any other spelling would reach the
  // code below and show as "Up arrow".
  if (name == "up arrow") return "\u2191";
  if (name == "down arrow") return "\u2193";
  if (name == "left arrow") return "\u2190";
  if (name == "right arrow") return "\u2192";
  // Upper-casing the first character covers one-character names too.
  size_t i = 0;
  // The early return above guarantees a character to read. The call moves i past it, so the rest
  // is appended unchanged: "enter" becomes "Enter" and "page up" becomes "Page up".
  const char32_t first = text::utf8Next(name, i);
  std::string out;
  text::utf8Append(out, text::runeToUpper(first));
  out.append(name.substr(i));
  return out;
}

bool needsKeyboard(std::string_view core) { return listed(kKeyboardMachines, core); }

}  // namespace tq::search
