/*
 * Turns yt-dlp's format records into the ranked list a client is offered. normaliseFormats drives
 * it: tracks decides which sides a record carries, the fields and the size are filled, the label
 * and size text are built from them, and orderFormats sorts the result. formatClass sits under
 * both orderFormats and bestFormat, so a change to its classes moves the order and the default
 * pick together. bestFormat answers with an index, which holds only until the list is sorted
 * again.
 */
#include "search/link/formats.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "search/base/json_reply.h"

namespace tq::search {

namespace {

// Estimates at or past this (2^63) do not fit a byte count.
constexpr double kMaxEstimatedBytes = 9223372036854775808.0;

// An empty codec means not stated, "none" means stated as absent. Both give false here, so tracks
// goes back to the raw strings to tell them apart.
bool codecSet(const std::string& c) { return !c.empty() && c != "none"; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool oneOf(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

}  // namespace

// rawURL, its headers and the address, headers, protocol and codec of the paired audio are not
// written, so they stay on the server.
void writeJson(json::JsonWriter& w, const linkFormat& f) {
  w.beginObject();
  w.field("id", f.ID);
  w.field("label", f.Label);
  w.field("ext", f.Ext);
  w.fieldOpt("width", f.Width);
  w.fieldOpt("height", f.Height);
  w.fieldOpt("fps", f.FPS);
  w.fieldOpt("vcodec", f.VCodec);
  w.fieldOpt("acodec", f.ACodec);
  w.field("hasVideo", f.HasVideo);
  w.field("hasAudio", f.HasAudio);
  w.field("audioKnown", f.AudioKnown);
  w.fieldOpt("bytes", f.Bytes);
  w.field("bytesKnown", f.BytesKnown);
  w.field("bytesEstimated", f.BytesGuessed);
  w.field("sizeHuman", f.SizeHuman);
  w.field("protocol", f.Protocol);
  w.field("streaming", f.Streaming);
  w.fieldOpt("note", f.Note);
  w.fieldOpt("dynamicRange", f.DynamicRange);
  w.fieldOpt("language", f.Language);
  w.fieldOpt("channels", f.Channels);
  w.fieldOpt("media", f.Media);
  w.fieldOpt("muxed", f.Muxed);
  w.fieldOpt("pairedWith", f.PairedWith);
  w.field("seekable", f.Seekable);
  w.endObject();
}

trackSides tracks(const ytFormat& f) {
  const std::string& vc = f.VCodec;
  const std::string& ac = f.ACodec;
  // One named codec settles both sides. A picture codec with an empty sound codec gives {true,
  // false, false}: no sound seen, but not certain, which formatClass ranks as class 1.
  if (codecSet(vc) || codecSet(ac)) return {codecSet(vc), codecSet(ac), !ac.empty()};
  if (vc == "none" && ac.empty()) return {false, true, false};
  if (ac == "none" && vc.empty()) return {true, false, true};
  if (vc == "none" && ac == "none") return {false, false, true};
  // Only records with both codecs empty get this far. Dimensions or a video bit rate skip the
  // guesses below, so an m4a with height 360 counts as picture, while an mp4 with just abr 128
  // counts as sound.
  if (f.Height <= 0 && f.Width <= 0 && f.Resolution.empty() && f.VBR <= 0) {
    if (f.ABR > 0) return {false, true, true};
    const std::string ext = lower(f.Ext);
    if (oneOf(ext, {"png", "gif", "jpg", "jpeg", "webp"})) return {false, false, true};
    if (oneOf(ext, {"wav", "oga", "ogg", "aac", "m4a", "mp3", "opus", "weba", "flac"})) return {false, true, true};
  }
  return {true, false, false};
}

bool isStreamingProtocol(const std::string& p) {
  return p.starts_with("m3u8") || p.starts_with("dash") || p.starts_with("http_dash") || p == "f4m" || p == "ism" ||
         p == "rtmp";
}

std::string shortCodec(const std::string& codec) {
  if (codec.empty() || codec == "none") return "";
  std::string cut = codec;
  // A dot in first place is not cut at, otherwise ".odd" would shrink to an empty name.
  if (size_t dot = cut.find('.'); dot != std::string::npos && dot > 0) cut = cut.substr(0, dot);
  auto starts = [&](std::string_view p) { return cut.starts_with(p); };
  if (starts("avc1") || starts("h264")) return "H.264";
  if (starts("hev1") || starts("hvc1") || starts("h265")) return "HEVC";
  if (starts("av01")) return "AV1";
  if (starts("vp9") || cut == "vp09") return "VP9";
  if (starts("vp8")) return "VP8";
  if (starts("mp4a")) return "AAC";
  if (starts("opus")) return "Opus";
  if (starts("vorbis")) return "Vorbis";
  if (starts("mp3")) return "MP3";
  if (starts("ec-3") || starts("ac-3")) return "Dolby";
  if (starts("flac")) return "FLAC";
  return cut;
}

std::string formatLabel(const linkFormat& f, const ytFormat& src) {
  if (f.HasVideo) {
    std::string label;
    if (f.Height > 0) {
      label = fmt::format("{}p", f.Height);
    } else if (!src.Resolution.empty()) {
      label = src.Resolution;
    } else if (!src.FormatNote.empty()) {
      label = src.FormatNote;
    } else if (!f.ID.empty()) {
      label = upper(f.ID);
    } else {
      label = "video";
    }
    // FPS is already rounded here, so 59.94 gives "1080p60" and 49.5 reaches the limit as 50,
    // while 30 adds nothing.
    if (f.FPS >= 50) label += std::to_string(f.FPS);
    return label;
  }
  if (src.ABR > 0) return fmt::format("audio {:.0f}k", src.ABR);
  if (src.TBR > 0) return fmt::format("audio {:.0f}k", src.TBR);
  return "audio";
}

std::string sizeLabel(const linkFormat& f) {
  if (f.BytesKnown && f.Bytes > 0) return (f.BytesGuessed ? "~" : "") + humanSize(f.Bytes);
  return f.Streaming ? "size unknown (stream)" : "size unknown";
}

int formatClass(const linkFormat& f) {
  // A silent picture moves from class 3 to class 0 once Muxed is set, so a list sorted before that
  // may be out of order.
  if (f.HasVideo && (f.HasAudio || f.Muxed)) return 0;
  if (f.HasVideo && !f.HasAudio && !f.Muxed && !f.AudioKnown) return 1;
  if (!f.HasVideo && f.HasAudio) return 2;
  return 3;
}

std::vector<linkFormat> normaliseFormats(const ytInfo& info) {
  std::vector<linkFormat> out;
  for (const ytFormat& src : info.Formats) {
    if (src.Protocol == "mhtml" || src.Ext == "mhtml" || src.HasDRM || src.URL.empty()) continue;
    trackSides sides = tracks(src);
    if (!sides.hasVideo && !sides.hasAudio) continue;

    linkFormat f;
    f.ID = src.FormatID;
    f.Ext = src.Ext;
    f.Width = src.Width;
    f.Height = src.Height;
    f.FPS = static_cast<int>(std::lround(src.FPS));
    f.VCodec = shortCodec(src.VCodec);
    f.ACodec = shortCodec(src.ACodec);
    f.HasVideo = sides.hasVideo;
    f.HasAudio = sides.hasAudio;
    f.AudioKnown = sides.audioKnown;
    f.Protocol = src.Protocol;
    f.Note = src.FormatNote;
    f.DynamicRange = src.DynamicRange;
    f.Language = src.Language;
    f.Channels = src.AudioChannels;
    f.Streaming = isStreamingProtocol(src.Protocol);
    f.rawURL = src.URL;
    f.headers = src.HTTPHeaders;

    if (src.Filesize > 0) {
      f.Bytes = src.Filesize;
      f.BytesKnown = true;
    } else if (src.FilesizeApprox > 0) {
      f.Bytes = src.FilesizeApprox;
      f.BytesKnown = f.BytesGuessed = true;
    } else if (src.TBR > 0 && info.Duration > 0) {
      // Both come from the page's JSON: an estimate past what a byte count can
      // hold is no estimate.
      const double estimate = info.Duration * src.TBR * 1000 / 8;
      // TBR counts kilobits per second: 60 s at 1000 gives 60 * 1000 * 1000 / 8 = 7500000 bytes.
      // The check precedes the cast because converting a double outside the int64_t range is
      // undefined. A rejected estimate leaves Bytes at 0, and so BytesKnown false.
      if (estimate < kMaxEstimatedBytes) f.Bytes = static_cast<int64_t>(estimate);
      f.BytesKnown = f.BytesGuessed = f.Bytes > 0;
    }
    // Both texts read fields set above, Streaming included, so they have to be built last.
    f.Label = formatLabel(f, src);
    f.SizeHuman = sizeLabel(f);
    f.Seekable = !f.Streaming;
    out.push_back(std::move(f));
  }
  orderFormats(out);
  return out;
}

void orderFormats(std::vector<linkFormat>& formats) {
  // Streaming is compared before height, so a direct 480-line format precedes a streaming 720-line
  // one of the same class.
  std::stable_sort(formats.begin(), formats.end(), [](const linkFormat& a, const linkFormat& b) {
    int ca = formatClass(a), cb = formatClass(b);
    if (ca != cb) return ca < cb;
    if (a.Streaming != b.Streaming) return !a.Streaming;
    if (a.Height != b.Height) return a.Height > b.Height;
    if (a.FPS != b.FPS) return a.FPS > b.FPS;
    return a.Bytes > b.Bytes;
  });
}

int bestFormat(const std::vector<linkFormat>& formats, bool wantVideo) {
  int best = -1;
  long bestScore = 0;
  for (size_t i = 0; i < formats.size(); ++i) {
    const linkFormat& f = formats[i];
    int c = formatClass(f);
    long score;
    if (wantVideo) {
      // The weights overlap, so class is not absolute: a direct class 1 format at 1080 lines gets
      // 3000 + 500 + 1080 = 4580 and beats a streaming class 0 one at 480 lines with 4480.
      if (c == 0) {
        score = 4000;
      } else if (c == 1) {
        score = 3000;
      } else {
        continue;
      }
    } else {
      if (c != 2) continue;
      score = 2000;
    }
    if (!f.Streaming) score += 500;
    // 1080 lines win over anything taller, which still beats anything shorter.
    score += f.Height <= 1080 ? f.Height : 1079 - (f.Height - 1080) / 1000;
    // Strictly greater keeps the earlier of two equal scores, so frame rate and bytes, which are
    // not scored, count through the list order.
    if (best < 0 || score > bestScore) {
      best = static_cast<int>(i);
      bestScore = score;
    }
  }
  return best;
}

}  // namespace tq::search
