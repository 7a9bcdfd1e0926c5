/*
 * Decodes images and queue records and derives poster addresses, years, progress and library
 * states from them. arrQueueStage reduces a queue record to one stage; arrQueueProgress and,
 * through pendingState, both library state functions build on it, so the order of its tests shapes
 * what they report. The functions work on their arguments alone.
 */
#include "search/managers/arr_state.h"

#include <algorithm>
#include <charconv>

#include "platform/text/case.h"

namespace tq::search {

Status readJson(const json::Node& v, arrImage& img) {
  return json::ObjectReader(v)
      .field("coverType", img.coverType)
      .field("url", img.url)
      .field("remoteUrl", img.remoteUrl)
      .done();
}

namespace {

bool isPoster(const arrImage& img) {
  return text::equalFoldAscii(img.coverType, "poster") || text::equalFoldAscii(img.coverType, "cover");
}

}  // namespace

Status readJson(const json::Node& v, arrImagesForPoster& list) {
  std::vector<arrImage>& kept = list.images;
  // Keeps the first image with a remote address and, if that is no poster, the first poster after
  // it. From banner, fanart, poster, cover it keeps banner and poster, so arrPoster picks the same
  // address as from the full list.
  auto wanted = [&kept](const arrImage& img) {
    if (img.remoteUrl.empty()) return false;
    return kept.empty() || (isPoster(img) && std::none_of(kept.begin(), kept.end(), isPoster));
  };
  auto read = json::capped(kept, 2, wanted);
  return readJson(v, read);
}

Status readJson(const json::Node& v, arrQueueRecord& r) {
  return json::ObjectReader(v)
      .field("id", r.id)
      .field("title", r.title)
      .field("status", r.status)
      .field("size", r.size)
      .field("sizeleft", r.sizeleft)
      .field("trackedDownloadState", r.trackedDownloadState)
      .field("trackedDownloadStatus", r.trackedDownloadStatus)
      .field("errorMessage", r.errorMessage)
      .field("movieId", r.movieId)
      .field("seriesId", r.seriesId)
      .field("episodeId", r.episodeId)
      .field("seasonNumber", r.seasonNumber)
      .field("artistId", r.artistId)
      .field("albumId", r.albumId)
      .done();
}

std::string arrPoster(const std::vector<arrImage>& images) {
  const arrImage* first = nullptr;
  for (const arrImage& img : images) {
    if (img.remoteUrl.empty()) continue;
    if (isPoster(img)) return img.remoteUrl;
    if (first == nullptr) first = &img;
  }
  return first ? first->remoteUrl : "";
}

// "1995-12-15" gives 1995, while "199" and "19x5" give 0.
int arrYear(std::string_view date) {
  if (date.size() < 4) return 0;
  std::string_view head = date.substr(0, 4);
  // from_chars takes no plus sign, so it is removed first.
  if (head.front() == '+') head.remove_prefix(1);
  int year = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), year);
  if (head.empty() || ec != std::errc() || end != head.data() + head.size()) return 0;
  return year;
}

std::string arrQueueStage(const arrQueueRecord& r) {
  const std::string status = text::asciiLower(r.status);
  const std::string tracked = text::asciiLower(r.trackedDownloadState);
  // Tested before all else, so a completed download whose tracked status is "error" counts as
  // failed, not as importing.
  if (text::equalFoldAscii(r.trackedDownloadStatus, "error")) return std::string(StageFailed);
  if (status == "failed" || tracked == "failed" || tracked == "failedpending") return std::string(StageFailed);
  if (tracked == "importpending" || tracked == "importing" || tracked == "importblocked") {
    return std::string(StageImporting);
  }
  if (status == "paused") return std::string(StagePaused);
  if (status == "queued" || status == "delay") return std::string(StageQueued);
  // The download is done but the record is still in the queue, so it is shown as importing.
  if (status == "completed") return std::string(StageImporting);
  // Unknown and empty values end here too.
  return std::string(StageDownloading);
}

void arrQueueProgress(const arrQueueRecord& r, ActivityItem& item) {
  item.Stage = arrQueueStage(r);
  // A size of 1000 with 250 left gives 0.75. The test avoids dividing by zero and leaves Progress
  // as it was; the clamp covers a sizeleft that is negative or above size.
  if (r.size > 0) item.Progress = std::clamp((r.size - r.sizeleft) / r.size, 0.0, 1.0);
  if (!r.errorMessage.empty()) {
    item.Detail = r.errorMessage;
  } else if (text::equalFoldAscii(r.trackedDownloadStatus, "warning")) {
    item.Detail = "the download client reported a warning";
  }
}

namespace {

// Rules 3 to 7 of both states: what the queue says, else whether the title
// is wanted.
LibraryState pendingState(bool monitored, const arrQueueRecord* queued) {
  if (queued != nullptr) {
    const std::string stage = arrQueueStage(*queued);
    // Holds even for a title that is not monitored, as the queue is asked before that flag.
    if (stage == StageFailed) return std::string(StateRequested);
    if (stage == StageImporting) return std::string(StateImporting);
    return std::string(StateDownloading);
  }
  return std::string(monitored ? StateRequested : StateMissing);
}

}  // namespace

LibraryState arrContainerState(bool inLibrary, int64_t filesOnDisk, bool monitored, const arrQueueRecord* queued) {
  if (!inLibrary) return std::string(StateMissing);
  // One file is enough: the container is available even while more of it is queued.
  if (filesOnDisk > 0) return std::string(StateAvailable);
  return pendingState(monitored, queued);
}

LibraryState arrLeafState(bool inLibrary, bool hasFile, bool monitored, const arrQueueRecord* queued) {
  if (!inLibrary) return std::string(StateMissing);
  // A file outranks the queue, so an item that is being downloaded again stays available.
  if (hasFile) return std::string(StateAvailable);
  return pendingState(monitored, queued);
}

}  // namespace tq::search
