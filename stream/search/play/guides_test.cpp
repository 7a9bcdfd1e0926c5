/*
 * Checks the guide code from its tables up to the finished JSON: schemes and key labels, text
 * clean-up and clipping, the choice and order of manuals, and whole guides. Most tests run a table
 * of cases through one function and stream the case's input or name into the failure message.
 * Items are built in memory, with raw turning JSON source into metadata values and labels
 * flattening controls into one comparable string. Button counts here follow the tables in
 * guide_controls.cpp, so adding or removing a row there means changing them too.
 */
#include "search/play/guides.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/utf8.h"

namespace tq::search {
namespace {

// Ends with "/" because manualsIn appends the identifier directly.
constexpr std::string_view kDownload = "https://archive.test/download/";

// Text that doesn't parse fails the test but still returns a default value, so the empty optional
// is not dereferenced and the caller runs on.
json::Value raw(std::string_view text) {
  auto v = json::parseWhole(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value{};
}

// Gives "A=Z;B=X;" for two controls, so order, labels and keys are checked in one comparison.
std::string labels(const std::vector<playControl>& cs) {
  std::string out;
  for (const auto& c : cs) out += c.button + "=" + c.key + ";";
  return out;
}

TEST(GuideControls, SchemesKeysAndCoins) {
  struct Case {
    std::string_view core;
    // Rows with a key plus the three save-state buttons: the default scheme gives 22 + 3 = 25,
    // coleco 16 - 2 + 3 = 17, nds 13 - 1 + 3 = 15 and n64 18 + 3 = 21.
    size_t count;
    std::string_view prefix;  // the first controls, "button=key;" each
  };
  const Case cases[] = {
      // Arcade: the default scheme with a coin where SELECT would be.
      {"mame", 25, "A=Z;B=X;X=A;Y=S;INSERT COIN=V;START=Enter;UP=\u2191;DOWN=\u2193;LEFT=\u2190;RIGHT=\u2192;L=Q;R=E;L2=Tab;R2=R;"},
      {"arcade", 25, "A=Z;B=X;X=A;Y=S;INSERT COIN=V;"},
      // No scheme of its own: the default one, SELECT kept.
      {"dos", 25, "A=Z;B=X;X=A;Y=S;SELECT=V;START=Enter;"},
      // The keypad's 7 and 8 (buttons 15 and 14) have no default key.
      {"coleco", 17, "LEFT BUTTON=Z;RIGHT BUTTON=X;1=A;2=S;3=E;4=Q;5=R;6=Tab;*=V;#=Enter;UP=\u2191;"},
      {"nds", 15, "A=Z;B=X;X=A;Y=S;SELECT=V;START=Enter;UP=\u2191;DOWN=\u2193;LEFT=\u2190;RIGHT=\u2192;L=Q;R=E;QUICK SAVE STATE=1;"},
      {"n64", 21, "A=X;B=S;START=Enter;D-PAD UP=\u2191;D-PAD DOWN=\u2193;D-PAD LEFT=\u2190;D-PAD RIGHT=\u2192;L=Q;R=E;Z=Tab;STICK UP=T;STICK DOWN=G;STICK LEFT=F;STICK RIGHT=H;C-PAD UP=I;C-PAD DOWN=K;C-PAD LEFT=J;C-PAD RIGHT=L;"},
      {"segaCD", 15, "A=S;B=X;C=Z;X=Q;Y=A;Z=E;START=Enter;MODE=V;"},
      {"sega32x", 15, "A=S;B=X;C=Z;X=Q;Y=A;Z=E;START=Enter;MODE=V;"},
  };
  for (const auto& c : cases) {
    const auto controls = controlsFor(c.core);
    EXPECT_EQ(controls.size(), c.count) << c.core;
    // Only the start is compared, so a case may list as few controls as it needs; the count above
    // covers the rest.
    EXPECT_TRUE(labels(controls).starts_with(c.prefix)) << c.core << ": " << labels(controls);
    // Stops the test before end() - 3 could point ahead of the first element.
    ASSERT_GE(controls.size(), 3u);
    // Every scheme ends with the three save-state buttons.
    EXPECT_EQ(labels({controls.end() - 3, controls.end()}),
              "QUICK SAVE STATE=1;QUICK LOAD STATE=2;CHANGE STATE SLOT=3;")
        << c.core;
  }
  EXPECT_TRUE(controlsFor("").empty());
}

TEST(GuideControls, EveryCoreWithASchemeFindsIt) {
  // Guards the lookup table's order: a core that is missed falls back to the
  // 22-button default scheme.
  struct Case {
    std::string_view core;
    // Counts the rows of the scheme itself: no save-state buttons, but keyless ones included, so
    // coleco has 16 here and nds 13. No own scheme has 22 rows, so a core that falls back is
    // noticed by its count alone.
    size_t buttons;
    // Tells apart schemes of equal length, such as "atari2600" and "atari7800" with 11 rows each.
    std::string_view first;
  };
  const Case cases[] = {
      {"3do", 11, "A"},      {"atari2600", 11, "FIRE"}, {"atari7800", 11, "BUTTON 1"}, {"coleco", 16, "LEFT BUTTON"},
      {"gb", 8, "A"},        {"gba", 10, "A"},          {"jaguar", 9, "A"},            {"lynx", 9, "A"},
      {"n64", 18, "A"},      {"nds", 13, "A"},          {"nes", 10, "A"},              {"ngp", 7, "A"},
      {"pce", 8, "I"},       {"pcfx", 14, "I"},         {"psp", 16, "TRIANGLE"},       {"sega32x", 12, "A"},
      {"segaCD", 12, "A"},   {"segaGG", 7, "BUTTON 1"}, {"segaMS", 6, "BUTTON 1 / START"}, {"segaSaturn", 13, "A"},
      {"snes", 12, "A"},     {"vb", 14, "A"},           {"ws", 11, "A"},
  };
  for (const auto& c : cases) {
    const auto scheme = ejsSchemeFor(c.core);
    EXPECT_EQ(scheme.size(), c.buttons) << c.core;
    // front() on an empty span is undefined, so the test must stop here and not merely record a
    // failure.
    ASSERT_FALSE(scheme.empty());
    EXPECT_EQ(scheme.front().Label, c.first) << c.core;
  }
  // A core that needs a keyboard has no scheme of its own and gets the default one.
  EXPECT_EQ(ejsSchemeFor("amiga").size(), 22u);
  EXPECT_EQ(ejsSchemeFor("SNES").size(), 22u);  // core ids are exact
}

TEST(GuideControls, KeyLabelsAndKeyboards) {
  struct Case {
    std::string_view name, want;
  };
  // "page up" is not among the default keys; it shows that only the first character of a longer
  // name is upper-cased.
  const Case cases[] = {
      {"", ""},           {"up arrow", "\u2191"}, {"down arrow", "\u2193"}, {"left arrow", "\u2190"},
      {"right arrow", "\u2192"}, {"x", "X"},      {"1", "1"},               {"enter", "Enter"},
      {"tab", "Tab"},     {"page up", "Page up"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyLabel(c.name), c.want) << c.name;
  for (auto core : {"dos", "amiga", "c64", "c128", "vic20", "pet", "plus4"}) EXPECT_TRUE(needsKeyboard(core)) << core;
  // The empty core and "DOS" pin down that the lookup is exact and has no default of true.
  for (auto core : {"", "nes", "psp", "mame", "DOS"}) EXPECT_FALSE(needsKeyboard(core)) << core;
  // Four kinds of number: one inside the table without a key, the last one, the first past the
  // end, and a negative one.
  EXPECT_EQ(ejsDefaultKey(14), "");
  EXPECT_EQ(ejsDefaultKey(26), "3");
  EXPECT_EQ(ejsDefaultKey(27), "");
  EXPECT_EQ(ejsDefaultKey(-1), "");
}

TEST(GuideText, PlainText) {
  struct Case {
    std::string_view in, want;
  };
  // In the second case the tags leave "\nHello&amp;world\n\nSecond\n": the leading line feed is
  // dropped, one empty line stays between the paragraphs and the last is trimmed. Three empty p
  // pairs give six line feeds, five empty lines, which collapse into one. The h5 tag is not in the
  // block list, so "f<h5>g" joins to "fg".
  const Case cases[] = {
      {"", ""},
      {"<p>Hello&amp;<b>world</b></p><p>Second</p>", "Hello&world\n\nSecond"},
      // A ">" inside a quoted attribute value does not close the tag.
      {"<a title=\"1 > 0\" href='x>y'>Link</a> text", "Link text"},
      {"One<p></p><p></p><p></p>Two", "One\n\nTwo"},
      {"<P>Upper</P ><BR/>case<Li class=x>item", "Upper\n\ncase\nitem"},
      {"<br>\n\n<br/>Lead", "Lead"},
      {"<div\nclass=\"a\">wrapped</div>", "wrapped"},
      {"<span>inline</span><em>tags</em>", "inlinetags"},
      {"  many   \t spaces&nbsp;&nbsp;here  \r\nnext line ", "many spaces here\nnext line"},
      // A decoded "<" is text, not a tag.
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"kept <unclosed tag", "kept"},
      {"a<h3>b</h3>c<blockquote>d</blockquote>e<tr>f<h5>g", "a\nb\nc\nd\ne\nfg"},
      {"plain line one\n\n\n\nline two", "plain line one\n\nline two"},
  };
  // PrintToString shows line feeds and tabs as escapes, so a failing input stays on one line.
  for (const auto& c : cases) EXPECT_EQ(plainText(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(GuideText, ClipCountsCharacters) {
  const std::string word650(650, 'a');
  struct Case {
    // Printed on failure to identify the case, since most inputs run to over a thousand
    // characters.
    std::string name;
    std::string in;
    size_t limit;
    std::string want;
  };
  // In the punctuation case the first 14 characters are "Hello, world. ". The last blank, at byte
  // 13, lies past 14 / 2 = 7, so the text is cut there, and trimming then takes the full stop
  // before the ellipsis is added.
  const Case cases[] = {
      {"exactly the limit", std::string(1400, 'x'), 1400, std::string(1400, 'x')},
      {"one past, no blank", std::string(1401, 'x'), 1400, std::string(1400, 'x') + "\u2026"},
      // The last blank at byte 1000 lies past 700: cut there.
      {"cut at the last blank", std::string(1000, 'a') + " " + std::string(400, 'b'), 1400,
       std::string(1000, 'a') + "\u2026"},
      // The only blank at byte 650 is not past 700: no cut at a word.
      {"blank too early", word650 + " " + std::string(750, 'b'), 1400, word650 + " " + std::string(749, 'b') + "\u2026"},
      {"line feed counts as a break", std::string(800, 'a') + "\n" + std::string(700, 'b'), 1400,
       std::string(800, 'a') + "\u2026"},
      {"trailing punctuation dropped", "Hello, world. This is long", 14, "Hello, world\u2026"},
      // 1401 two-byte characters: cut to 1400 characters, not bytes.
      {"code points", [] { std::string s; for (int i = 0; i < 1401; ++i) s += "\u00e9"; return s; }(), 1400,
       [] { std::string s; for (int i = 0; i < 1400; ++i) s += "\u00e9"; return s + "\u2026"; }()},
      {"multibyte unchanged at limit", "\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
  };
  // Each expected text includes the ellipsis, which comes on top of the limit.
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.limit), c.want) << c.name;
  // Half the limit is compared with a byte position: a blank after 4 two-byte
  // characters lies at byte 8, past 10 / 2.
  EXPECT_EQ(clip("\u00e9\u00e9\u00e9\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 10), "\u00e9\u00e9\u00e9\u00e9\u2026");
}

TEST(GuideManuals, WhichFilesAreManuals) {
  struct Case {
    std::string_view name, format;
    bool want;
  };
  // The cases cover the three steps in order: bookkeeping marks refuse a file whatever its format,
  // a known format accepts it whatever its name, and otherwise both the extension and a manual
  // word are needed. So "manual.doc" fails on its extension and "readme.txt" on its words.
  const Case cases[] = {
      {"Manual.PDF", "", true},
      {"game_meta.xml", "Metadata", false},
      {"quick_guide.txt", "Text", true},
      {"scan.bin", "Text PDF", true},
      {"scan.pdf", "Image Container PDF", true},
      {"x.pdf", "Additional Text PDF", true},
      {"x_djvu.txt", "DjVuTXT", true},
      {"x.pdf", "PDF", true},
      {"x_djvu.xml", "Djvu XML", false},
      {"x.pdf", "text pdf", false},  // formats compare exactly
      {"Instructions.TXT", "", true},
      {"Booklet.pdf", "", true},
      {"docs/readme.txt", "", true},  // the word may sit in the folder name
      {"manual.doc", "", false},
      {"readme.txt", "", false},
      {"game_manual_meta.xml", "", false},
      {"game_manual_chocr.html.gz", "Text PDF", false},  // bookkeeping wins over the format
      {"game_hocr.pdf", "PDF", false},
      {"game_archive.torrent", "Archive BitTorrent", false},
      {"game_files.xml", "Metadata", false},
      {"guide_reviews.xml", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeManual(c.name, c.format), c.want) << c.name << " / " << c.format;
}

TEST(GuideManuals, LargestFourWithAddresses) {
  guideItem item;
  item.identifier = "my game+1";
  // Six of the seven files are manuals. The largest, "game_meta.xml" with 5000, is bookkeeping and
  // must not take a place; the two guides without a readable size rank fifth and sixth and fall to
  // the limit of four.
  item.files = {
      {"Manual.PDF", "", "300"},
      {"game_meta.xml", "Metadata", "5000"},
      {"quick_guide.txt", "Text", "100"},
      {"scan.bin", "Text PDF", "900"},
      {"docs/Extra Guide #2.pdf", "", "300"},
      {"b_guide.pdf", "", "bad"},
      {"a_guide.pdf", "", ""},
  };
  const auto manuals = manualsIn(item, kDownload);
  // Must hold before the entries are indexed below.
  ASSERT_EQ(manuals.size(), 4u);
  EXPECT_EQ(manuals[0].name, "scan.bin");
  // In the identifier the space is escaped and "+" is kept.
  EXPECT_EQ(manuals[0].url, "https://archive.test/download/my%20game+1/scan.bin");
  EXPECT_EQ(manuals[0].format, "Text PDF");
  EXPECT_EQ(manuals[0].sizeBytes, 900);
  // Equal sizes by base name in byte order.
  EXPECT_EQ(manuals[1].name, "Extra Guide #2.pdf");
  // The "/" of the folder stays a separator while the blanks and "#" are escaped; an open "#"
  // would start a fragment and cut the address short.
  EXPECT_EQ(manuals[1].url, "https://archive.test/download/my%20game+1/docs/Extra%20Guide%20%232.pdf");
  EXPECT_EQ(manuals[2].name, "Manual.PDF");
  EXPECT_EQ(manuals[3].name, "quick_guide.txt");

  // Unreadable sizes count as 0 and come last, by name.
  item.files = {{"b_guide.pdf", "", "bad"}, {"a_guide.pdf", "", ""}, {"c_guide.pdf", "", "-4"}, {"d_guide.pdf", "", " 12 KB"}};
  const auto small = manualsIn(item, kDownload);
  ASSERT_EQ(small.size(), 4u);
  EXPECT_EQ(small[0].name, "d_guide.pdf");
  EXPECT_EQ(small[0].sizeBytes, 12);
  EXPECT_EQ(small[1].name, "a_guide.pdf");
  EXPECT_EQ(small[1].sizeBytes, 0);
  EXPECT_EQ(small[2].name, "b_guide.pdf");
  EXPECT_EQ(small[3].name, "c_guide.pdf");

  // The files are still there, so the missing identifier alone must empty the result.
  item.identifier.clear();
  EXPECT_TRUE(manualsIn(item, kDownload).empty());
}

TEST(Guide, WholeGuideAndItsJson) {
  guideItem item;
  item.identifier = "gg_sonic";
  item.description = raw(R"(["<p>Fast &amp; blue.</p>", "Second  part"])");
  item.emulatorInstructions = raw(R"("Press <b>Start</b>.")");
  // The blank entry must leave no stray ", " behind, and the blanks around "gamepad" must go.
  item.controller = raw(R"([" gamepad ", "", "keyboard"])");
  item.files = {{"Sonic Manual.pdf", "Text PDF", "2048"}};
  const auto g = guideFor(item, "segaGG", "Game Gear", kDownload);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->description, "Fast & blue.\n\nSecond part");
  EXPECT_EQ(g->notes, "Press Start.");
  EXPECT_EQ(g->notesFor, "archive");
  EXPECT_EQ(g->controller, "gamepad, keyboard");
  EXPECT_EQ(g->controlsFor, "Game Gear");
  EXPECT_FALSE(g->keyboard);
  // Seven rows of the segaGG scheme plus the three save-state buttons.
  ASSERT_EQ(g->controls.size(), 10u);
  auto text = json::toJson(*g);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"description":"Fast \u0026 blue.\n\nSecond part","notes":"Press Start.","notesFor":"archive",)"
            R"("controller":"gamepad, keyboard","controls":[{"button":"BUTTON 1","key":"X"},{"button":"BUTTON 2","key":"Z"},)"
            R"({"button":"START","key":"Enter"},{"button":"UP","key":"↑"},{"button":"DOWN","key":"↓"},)"
            R"({"button":"LEFT","key":"←"},{"button":"RIGHT","key":"→"},{"button":"QUICK SAVE STATE","key":"1"},)"
            R"({"button":"QUICK LOAD STATE","key":"2"},{"button":"CHANGE STATE SLOT","key":"3"}],"controlsFor":"Game Gear",)"
            R"("manuals":[{"name":"Sonic Manual.pdf","url":"https://archive.test/download/gg_sonic/Sonic%20Manual.pdf",)"
            R"("format":"Text PDF","sizeBytes":2048}]})");
}

TEST(Guide, WhenThereIsAGuide) {
  struct Case {
    std::string name;
    // JSON source for raw, so a text needs its own quotes inside the literal. An empty string
    // means the member is left at its default, while "null" passes an explicit JSON null.
    std::string description, notes, controller;
    std::vector<guideFile> files;
    std::string core, machine;
    bool want;
    // Left empty to skip the comparison, as for the core case, whose JSON is checked after the
    // loop.
    std::string json;  // when wanted
  };
  // The blank description holds text in its raw form but none once cleaned, which shows that the
  // check runs on the finished text. The manual has size "0", so its JSON carries no sizeBytes.
  const Case cases[] = {
      {"controller alone", "", "", R"("joystick")", {}, "", "", false, ""},
      {"nothing", "", "", "", {{"game.zip", "ZIP", "10"}}, "", "", false, ""},
      {"blank description", R"(["  ", "<p></p>"])", "null", "", {}, "", "", false, ""},
      {"description alone", R"("Hi")", "", "", {}, "", "", true, R"({"description":"Hi"})"},
      {"manual alone", "", "", "", {{"m.pdf", "PDF", "0"}}, "", "", true,
       R"({"manuals":[{"name":"m.pdf","url":"https://archive.test/download/id/m.pdf","format":"PDF"}]})"},
      // No label: the core names the machine; DOS needs a keyboard.
      {"core without label", "", "", "", {}, "dos", "", true, ""},
  };
  for (const auto& c : cases) {
    guideItem item;
    item.identifier = "id";
    if (!c.description.empty()) item.description = raw(c.description);
    if (!c.notes.empty()) item.emulatorInstructions = raw(c.notes);
    if (!c.controller.empty()) item.controller = raw(c.controller);
    item.files = c.files;
    const auto g = guideFor(item, c.core, c.machine, kDownload);
    ASSERT_EQ(g.has_value(), c.want) << c.name;
    // An expected absence ends the case here, since the JSON check below needs a guide.
    if (!g) continue;
    if (!c.json.empty()) EXPECT_EQ(json::toJson(*g).value_or(""), c.json) << c.name;
  }
  // An item with no data at all: the core alone supplies the controls and thereby the guide.
  const auto dos = guideFor(guideItem{}, "dos", "", kDownload);
  ASSERT_TRUE(dos.has_value());
  EXPECT_EQ(dos->controlsFor, "dos");
  EXPECT_TRUE(dos->keyboard);
  EXPECT_EQ(dos->controls.size(), 25u);
  // Only the end is compared. With no manuals, keyboard is the last member written.
  EXPECT_TRUE(json::toJson(*dos).value_or("").ends_with(R"("controlsFor":"dos","keyboard":true})"));
}

TEST(Guide, LongTextsAreClipped) {
  guideItem item;
  // Grows by units of six characters, "wordé" and a blank, until it passes 2000, so both limits
  // cut it. The é takes two bytes, so a cut counted in bytes would come out too short.
  std::string longText;
  while (text::runeCount(longText) < 2000) longText += "word\u00e9 ";
  item.description = raw("\"" + longText + "\"");
  item.emulatorInstructions = raw("\"" + longText + "\"");
  const auto g = guideFor(item, "", "", kDownload);
  ASSERT_TRUE(g.has_value());
  // The cut falls back to a word break: 1400 characters end two letters into the 234th word, so
  // the text stops after 233 whole words, at 1397 characters, and the ellipsis makes 1398.
  EXPECT_TRUE(g->description.ends_with("word\u00e9\u2026"));
  // The upper bound is the limit plus the ellipsis. The lower one leaves room for a single word to
  // be given up at the cut.
  EXPECT_LE(text::runeCount(g->description), 1401u);
  EXPECT_GT(text::runeCount(g->description), 1390u);
  EXPECT_LE(text::runeCount(g->notes), 901u);
  EXPECT_GT(text::runeCount(g->notes), 890u);
  // No core was passed, so the guide exists on its texts alone.
  EXPECT_TRUE(g->controls.empty());
}

}  // namespace
}  // namespace tq::search
