/*
 * Finds ffmpeg once per process and joins silent pictures with sound. attachPairing asks
 * bestAudioFor for a partner for each silent picture, copies the partners found, writes them into
 * the pictures and sorts the list last. The scoring treats two extensions as compatible when
 * family gives both the same name.
 */
#include <algorithm>
#include <cctype>

#include "platform/sys/process.h"
#include "search/link/ffmpeg.h"

namespace tq::search {

namespace {

std::string family(std::string_view ext) {
  std::string e(ext);
  std::transform(e.begin(), e.end(), e.begin(), [](unsigned char c) { return std::tolower(c); });
  if (e == "mp4" || e == "mov" || e == "m4a" || e == "m4v") return "mp4";
  if (e == "webm" || e == "weba" || e == "opus" || e == "ogg") return "webm";
  // Any other extension stands for itself, exactly as written.
  return std::string(ext);
}

}  // namespace

const std::optional<std::string>& ffmpegPath() {
  // The language runs a static local's initializer once, even with several threads calling at the
  // same time, so a program installed later is not noticed until a restart.
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    for (const char* name : {"ffmpeg", "ffmpeg.exe"}) {
      if (auto p = sys::lookPath(name)) return *p;
    }
    return std::nullopt;
  }();
  return path;
}

bool muxAvailable() { return ffmpegPath().has_value(); }

bool compatibleContainers(std::string_view videoExt, std::string_view audioExt) {
  return family(videoExt) == family(audioExt);
}

const linkFormat* bestAudioFor(const std::vector<linkFormat>& formats, const linkFormat& video) {
  const linkFormat* best = nullptr;
  int bestScore = 0;
  for (const linkFormat& a : formats) {
    if (formatClass(a) != 2) continue;
    int score = 0;
    if (a.Streaming == video.Streaming) score += 400;
    if (compatibleContainers(video.Ext, a.Ext)) score += 200;
    if (!video.Language.empty() && a.Language == video.Language) score += 150;
    // An unknown size of 0 earns nothing, so a format of 9 MiB (+20) still beats one of unstated
    // size.
    if (a.Bytes >= 1 && a.Bytes < (8 << 20)) {
      score += 60;
    } else if (a.Bytes >= (8 << 20)) {
      score += 20;
    }
    // The first candidate is taken even with a score of 0; after that only a strictly higher score
    // replaces it, which keeps ties with the earlier format.
    if (best == nullptr || score > bestScore) {
      best = &a;
      bestScore = score;
    }
  }
  return best;
}

void attachPairing(std::vector<linkFormat>& formats, bool enabled) {
  if (!enabled) return;
  // Picked by index: the pairs are found on the list as it stands, before any
  // format of it changes.
  std::vector<std::pair<size_t, const linkFormat*>> pairs;
  for (size_t i = 0; i < formats.size(); ++i) {
    if (formatClass(formats[i]) != 3) continue;
    if (const linkFormat* audio = bestAudioFor(formats, formats[i])) pairs.emplace_back(i, audio);
  }
  // The pointers in pairs lead into formats, so the partners are copied out before any element is
  // written or moved.
  std::vector<linkFormat> audios;
  audios.reserve(pairs.size());
  for (auto& [i, audio] : pairs) audios.push_back(*audio);
  for (size_t k = 0; k < pairs.size(); ++k) {
    linkFormat& v = formats[pairs[k].first];
    const linkFormat& a = audios[k];
    v.Muxed = true;
    v.PairedWith = a.ID;
    v.pairURL = a.rawURL;
    v.pairHeaders = a.headers;
    v.pairProtocol = a.Protocol;
    v.pairACodec = a.ACodec;
    v.Seekable = false;  // a joined stream cannot serve byte ranges
    // A picture of 40,000,000 bytes with sound of 3,000,000 becomes a guessed 43,000,000; with
    // either size unknown, the picture's size fields stay as they were.
    if (v.BytesKnown && v.Bytes > 0 && a.BytesKnown && a.Bytes > 0) {
      v.Bytes += a.Bytes;
      v.BytesGuessed = true;
      v.SizeHuman = sizeLabel(v);
    }
  }
  orderFormats(formats);
}

}  // namespace tq::search
