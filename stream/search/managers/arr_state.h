// What the media managers share about a title's state: the artwork and queue
// records they all send, the poster and year pickers, and the mapping of a
// queue record onto an activity stage and of library facts onto the
// LibraryState words. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/decode.h"
#include "search/provider/provider.h"

namespace tq::search {

// One artwork entry of a title.
struct arrImage {
  std::string coverType;
  std::string url;        // the service's own path; never handed out
  std::string remoteUrl;  // a public address
};
Status readJson(const json::Node& v, arrImage& img);

// A title's images read as arrPoster reads them: only the first image with a
// public address and the first poster or cover with one are kept (at most
// two), and nothing after them is read, so the poster is the one the whole
// list gives while a list of any length costs two images at most.
struct arrImagesForPoster {
  std::vector<arrImage>& images;
};
Status readJson(const json::Node& v, arrImagesForPoster& list);

// One entry of a download queue; the Radarr, Sonarr and Lidarr records carry
// these members at their top level beside their own.
struct arrQueueRecord {
  int64_t id = 0;
  std::string title;
  std::string status;
  double size = 0;      // bytes
  double sizeleft = 0;  // bytes still to come
  std::string trackedDownloadState;
  std::string trackedDownloadStatus;
  std::string errorMessage;
  int64_t movieId = 0;
  int64_t seriesId = 0;
  int64_t episodeId = 0;
  int seasonNumber = 0;
  int64_t artistId = 0;
  int64_t albumId = 0;
};
// Reads the shared members of a queue record (an application's record reads
// these first, then its own).
Status readJson(const json::Node& v, arrQueueRecord& r);

// Activity stages.
inline constexpr std::string_view StageFailed = "failed";
inline constexpr std::string_view StageImporting = "importing";
inline constexpr std::string_view StagePaused = "paused";
inline constexpr std::string_view StageQueued = "queued";
inline constexpr std::string_view StageDownloading = "downloading";

// The public address of the first poster or cover, else of the first image
// that has one, else "".
std::string arrPoster(const std::vector<arrImage>& images);

// The year of a date text ("1999-03-31" gives 1999), or 0.
int arrYear(std::string_view date);

// The stage of a queue record; an unrecognised record is "downloading".
std::string arrQueueStage(const arrQueueRecord& r);

// What an activity item takes from its queue record: the stage, the share
// downloaded (when the size is known) and the client's error or warning.
void arrQueueProgress(const arrQueueRecord& r, ActivityItem& item);

// The state of a title that holds files through its children (a series,
// season, artist or album), and of one that holds one file (a film, episode
// or track). `queued` may be null.
LibraryState arrContainerState(bool inLibrary, int64_t filesOnDisk, bool monitored, const arrQueueRecord* queued);
LibraryState arrLeafState(bool inLibrary, bool hasFile, bool monitored, const arrQueueRecord* queued);

}  // namespace tq::search
