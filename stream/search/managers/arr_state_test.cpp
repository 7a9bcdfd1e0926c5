/*
 * Checks the artwork and year pickers, the stage and state mappings and the queue record decoder
 * against literal inputs, without a server. The stage and state tests are tables: a small builder
 * makes queue records that differ in their three status texts alone, and each row pairs an input
 * with the word expected. The state rows run through both the leaf and the container function,
 * which holds the two to the same answers.
 */
#include "search/managers/arr_state.h"

#include <gtest/gtest.h>

namespace tq::search {
namespace {

TEST(ArrState, Poster) {
  using Images = std::vector<arrImage>;
  // The poster wins although the fanart comes first, and its capital P shows that the cover type
  // is matched without regard to case.
  EXPECT_EQ(arrPoster(Images{{"fanart", "/f", "https://img/fanart"}, {"Poster", "/p", "https://img/poster"}}),
            "https://img/poster");
  EXPECT_EQ(arrPoster(Images{{"banner", "/b", "https://img/banner"}}), "https://img/banner");
  EXPECT_EQ(arrPoster(Images{{"poster", "/local/poster.jpg", ""}}), "");  // the service's own path is never used
  // A poster without an address does not end the search: the cover in last place still beats the
  // fanart, the first image that has one.
  EXPECT_EQ(arrPoster(Images{{"poster", "/p", ""}, {"fanart", "", "https://img/f"}, {"COVER", "", "https://img/c"}}),
            "https://img/c");
  EXPECT_EQ(arrPoster({}), "");
}

TEST(ArrState, Year) {
  EXPECT_EQ(arrYear("1999-03-31"), 1999);
  EXPECT_EQ(arrYear("2024"), 2024);
  EXPECT_EQ(arrYear("19"), 0);
  EXPECT_EQ(arrYear(""), 0);
  EXPECT_EQ(arrYear("abcd-01-01"), 0);
  // One bad character among the first four gives 0, not the 19 read before it.
  EXPECT_EQ(arrYear("19x9-01-01"), 0);
}

arrQueueRecord record(std::string status, std::string tracked = "", std::string trackedStatus = "") {
  arrQueueRecord r;
  r.status = std::move(status);
  r.trackedDownloadState = std::move(tracked);
  r.trackedDownloadStatus = std::move(trackedStatus);
  return r;
}

TEST(ArrState, QueueStage) {
  struct Case {
    arrQueueRecord r;
    const char* want;
  };
  // Rows with two signals fix the precedence: a tracked "Error" beats a downloading status, and a
  // completed status means importing even while the tracked state says downloading. A tracked
  // "warning" is not a failure.
  const std::vector<Case> cases = {
      {record("downloading", "downloading", "Error"), "failed"},  // whatever the status
      {record("Failed"), "failed"},
      {record("downloading", "FailedPending"), "failed"},
      {record("completed", "importPending"), "importing"},
      {record("downloading", "importBlocked"), "importing"},
      {record("Paused"), "paused"},
      {record("queued"), "queued"},
      {record("delay"), "queued"},
      {record("Completed", "downloading"), "importing"},
      {record("downloading"), "downloading"},
      {record("warning", "", "warning"), "downloading"},
      {record(""), "downloading"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(arrQueueStage(c.r), c.want) << c.r.status << "/" << c.r.trackedDownloadState << "/"
                                          << c.r.trackedDownloadStatus;
  }
}

TEST(ArrState, LibraryStates) {
  const arrQueueRecord paused = record("paused");
  const arrQueueRecord failed = record("failed");
  const arrQueueRecord importing = record("completed");
  const arrQueueRecord downloading = record("downloading");
  struct Case {
    bool inLibrary;
    bool hasFile;
    bool monitored;
    const arrQueueRecord* queued;
    const char* want;
  };
  // A file on disk outranks a failed download, and a failed record counts as no record, so
  // monitoring then decides. A paused one still reads as downloading.
  const std::vector<Case> cases = {
      {false, true, true, &downloading, "missing"},  // not held: missing whatever else
      {true, true, false, &failed, "available"},
      {true, false, true, &failed, "requested"},
      {true, false, false, &importing, "importing"},
      {true, false, true, &paused, "downloading"},
      {true, false, false, &downloading, "downloading"},
      {true, false, true, nullptr, "requested"},
      {true, false, false, nullptr, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(arrLeafState(c.inLibrary, c.hasFile, c.monitored, c.queued), c.want);
    EXPECT_EQ(arrContainerState(c.inLibrary, c.hasFile ? 3 : 0, c.monitored, c.queued), c.want);
  }
}

TEST(ArrState, QueueRecordReads) {
  arrQueueRecord r;
  // The id is above 4294967296, so it needs all of the 64-bit field, and the unknown object must
  // be skipped without an error.
  ASSERT_TRUE(json::decodeWhole(R"({"id":9000000000,"title":"T","status":"downloading","size":1000.5,
      "sizeleft":250,"trackedDownloadState":"downloading","trackedDownloadStatus":"ok","errorMessage":"",
      "movieId":12,"seasonNumber":3,"unknown":{"x":1}})",
                                r, json::kUnlimited));
  EXPECT_EQ(r.id, 9000000000);
  EXPECT_DOUBLE_EQ(r.size, 1000.5);
  EXPECT_DOUBLE_EQ(r.sizeleft, 250);
  EXPECT_EQ(r.movieId, 12);
  EXPECT_EQ(r.seasonNumber, 3);
  // A member absent from the text keeps its default.
  EXPECT_EQ(r.seriesId, 0);
}

}  // namespace
}  // namespace tq::search
