/*
 * Checks how a resolved page description becomes the answer for a visitor: the choice between
 * collection and single item, the fallbacks for titles and uploaders, the explanatory sentences
 * and the JSON members. Descriptions are either built by hand or decoded from JSON by infoOf, then
 * passed to the response builders. Where the written form matters, encode turns the result into
 * text, so that member order and omitted members are checked too. The sentences are compared word
 * for word, so a change of wording in the builders has to be made here as well.
 */
#include "search/link/link_response.h"

#include <gtest/gtest.h>

#include "platform/json/decode.h"

namespace tq::search {
namespace {

// EXPECT, not ASSERT, because gtest's ASSERT macros can only return from void functions; after a
// bad decode the test goes on with whatever info holds.
ytInfo infoOf(const std::string& json) {
  ytInfo info;
  auto st = json::decodeWhole(json, info, json::kUnlimited);
  EXPECT_TRUE(st.has_value()) << json;
  return info;
}

std::string encode(const linkResponse& r) {
  json::JsonWriter w;
  w.value(r);
  return w.take();
}

TEST(Collection, SixtyItemsOfMoreWithTheNote) {
  ytInfo info;
  info.Type = "playlist";
  info.Extractor = "youtube:tab";
  // 75 entries pass the limit of 60. They have an id but no title, so the item titles checked
  // below come from the id.
  for (int i = 0; i < 75; ++i) {
    ytInfo e;
    e.ID = "v" + std::to_string(i);
    e.URL = "https://x.test/watch?v=" + e.ID;
    info.Entries.push_back(e);
  }
  // An entry without any address is skipped but counts towards the 60.
  info.Entries[3].URL.clear();
  info.Entries[5].WebpageURL = "https://x.test/page5";
  info.Entries[6].Title = "Sixth";
  info.Entries[6].Thumbnail = "https://x.test/6.jpg";
  info.Entries[6].Duration = 61.5;
  linkResponse r = collectionResponse("https://x.test/list?id=1", info);
  EXPECT_EQ(r.kind, "collection");
  EXPECT_EQ(r.title, "Collection");
  EXPECT_EQ(r.best, -1);
  EXPECT_TRUE(r.formats.empty());
  // Of entries 0 to 59 one has no address, which leaves 59; entry 60 is not pulled in to replace
  // it.
  ASSERT_EQ(r.items.size(), 59u);
  EXPECT_EQ(r.items[0].title, "v0");
  EXPECT_EQ(r.items[0].url, "https://x.test/watch?v=v0");
  // With entry 3 gone the later items move up by one, so items[4] is entry 5 and items[58] is
  // entry 59.
  EXPECT_EQ(r.items[4].url, "https://x.test/page5");  // the page address wins
  EXPECT_EQ(r.items[58].title, "v59");
  ASSERT_EQ(r.notes, std::vector<std::string>{"that link holds 75 items \u2014 showing the first 60"});
  // The uploader, duration and thumbnail are unset and leave no trace between title and best,
  // while best is written even at -1.
  EXPECT_TRUE(encode(r).starts_with(R"({"kind":"collection","source":"https://x.test/list?id=1",)"
                                    R"("extractor":"youtube:tab","title":"Collection","best":-1,"items":[)"))
      << encode(r);
  EXPECT_NE(encode(r).find(R"({"title":"Sixth","url":"https://x.test/watch?v=v6","thumbnail":"https://x.test/6.jpg","duration":61.5})"),
            std::string::npos);
}

TEST(Collection, WhatCountsAsOne) {
  EXPECT_TRUE(isCollection(infoOf(R"({"_type":"playlist"})")));
  EXPECT_TRUE(isCollection(infoOf(R"({"entries":[{"url":"https://x.test/1"}]})")));
  // Formats outweigh entries when the type does not say playlist.
  EXPECT_FALSE(isCollection(infoOf(R"({"entries":[{}],"formats":[{"url":"https://x.test/f"}]})")));
  EXPECT_FALSE(isCollection(infoOf(R"({"_type":"video"})")));
  // Sixty or fewer entries: no note; an entry without a title falls back to its address.
  linkResponse r = collectionResponse("l", infoOf(R"({"_type":"playlist","title":"Mix","entries":[{"url":"https://x.test/1"}]})"));
  EXPECT_EQ(r.title, "Mix");
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].title, "https://x.test/1");
  EXPECT_TRUE(r.notes.empty());
}

TEST(Single, TitlesUploadersAndKinds) {
  struct Case {
    std::string json, title, uploader, kind;
    bool live;
  };
  // The rows walk down the fallbacks: title, then id, then "Untitled"; uploader, then channel,
  // then nothing. Live comes from is_live or from a live_status of "is_live", so "was_live" stays
  // false. With no formats passed the kind is "audio".
  const std::vector<Case> cases = {
      {R"({"title":"T","id":"i","uploader":"U","channel":"C"})", "T", "U", "audio", false},
      {R"({"id":"i","channel":"C","is_live":true})", "i", "C", "audio", true},
      {R"({"live_status":"is_live"})", "Untitled", "", "audio", true},
      {R"({"live_status":"was_live"})", "Untitled", "", "audio", false},
  };
  for (const auto& c : cases) {
    linkResponse r = singleResponse("l", infoOf(c.json), {}, -1);
    EXPECT_EQ(r.title, c.title) << c.json;
    EXPECT_EQ(r.uploader, c.uploader) << c.json;
    EXPECT_EQ(r.kind, c.kind) << c.json;
    EXPECT_EQ(r.isLive, c.live) << c.json;
  }
  linkFormat video;
  video.HasVideo = true;
  video.HasAudio = true;
  video.AudioKnown = true;
  linkResponse r = singleResponse("https://x.test/v", infoOf(R"({"title":"T","duration":12.5,"age_limit":18})"),
                                  {video}, 0);
  EXPECT_EQ(r.kind, "video");
  EXPECT_EQ(r.best, 0);
  EXPECT_TRUE(r.notes.empty());
  EXPECT_TRUE(encode(r).starts_with(R"({"kind":"video","source":"https://x.test/v","title":"T","duration":12.5,"ageLimit":18,"formats":[)"))
      << encode(r);
}

linkFormat fmtWith(bool video, bool audio, bool known, int height = 0) {
  linkFormat f;
  f.HasVideo = video;
  f.HasAudio = audio;
  f.AudioKnown = known;
  f.Height = height;
  return f;
}

TEST(FormatNotes, SentencesInOrderWithTheirCounts) {
  // Muxed makes this a picture with sound although HasAudio is false: it counts as joined, not as
  // silent, and its 1080 is the height named as the best with sound. The silent 2160 does not
  // compete for that.
  linkFormat joined = fmtWith(true, false, true, 1080);
  joined.Muxed = true;
  joined.BytesGuessed = true;
  linkFormat silent = fmtWith(true, false, true, 2160);
  linkFormat stream = fmtWith(true, true, true, 720);
  stream.Streaming = true;
  linkFormat sound = fmtWith(false, true, true);
  sound.BytesGuessed = true;
  auto notes = formatNotes({joined, stream, silent, sound}, 0);
  // The two guessed sizes are those of joined and sound; the other three sentences count one
  // format each.
  ASSERT_EQ(notes.size(), 4u);
  EXPECT_EQ(notes[0],
            "This network serves picture and sound as separate tracks. 1 of these are joined back together as they "
            "download, so what you save has both.");
  EXPECT_EQ(notes[1],
            "1 carry no audio track and could not be paired with one \u2014 they are marked, and none of them is the "
            "default. The highest quality with sound is 1080p.");
  EXPECT_EQ(notes[2],
            "1 are segmented streams (HLS/DASH) \u2014 they play here, but they are not a single file you can save.");
  EXPECT_EQ(notes[3],
            "2 sizes are marked ~ because that network would not tell us and the file would not answer a size "
            "request.");

  // Silent pictures and sound only, nothing paired: no default, no height with sound.
  sound.BytesGuessed = false;
  // With best at -1 the closing sentence is the one about nothing playable, and the silent-picture
  // sentence ends without naming a height.
  notes = formatNotes({silent, silent, sound}, -1);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            "2 carry no audio track and could not be paired with one \u2014 they are marked, and none of them is the "
            "default.");
  EXPECT_EQ(notes[1],
            "Nothing here has both picture and sound in one file, and this server cannot join them. Pick a video "
            "track and an audio track and join them yourself.");

  // A default picture whose sound nobody stated.
  notes = formatNotes({fmtWith(true, false, false, 480)}, 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "This network does not report codecs, so we cannot promise the audio track is there \u2014 it almost "
            "always is.");
  EXPECT_TRUE(formatNotes({sound}, 0).empty());
}

}  // namespace
}  // namespace tq::search
