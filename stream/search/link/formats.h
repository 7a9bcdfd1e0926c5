// The format model of the resolve route: yt-dlp's formats turned into the
// formats a client is offered, each with its sides (picture, sound), short
// codec names, a label and a size text, sizes estimated or asked of the hosts
// where yt-dlp has none, ordered, with one default pick.
//
// Pure functions except probeSizes, which asks hosts for sizes through the
// guarded client. A format list belongs to one resolve; nothing here keeps
// state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/json/writer.h"
#include "search/link/yt_info.h"

namespace tq::search {

// One format of a resolve answer. The public members are written to JSON in
// this order; the lower-case ones are private to the server.
struct linkFormat {
  std::string ID;
  std::string Label;
  std::string Ext;
  int Width = 0;   // left out when 0
  int Height = 0;  // left out when 0
  int FPS = 0;     // rounded, halves away from zero; left out when 0
  std::string VCodec;  // short name; left out when empty
  std::string ACodec;  // short name; left out when empty
  bool HasVideo = false;
  bool HasAudio = false;
  bool AudioKnown = false;  // the sound side is certain
  int64_t Bytes = 0;        // left out when 0
  bool BytesKnown = false;
  bool BytesGuessed = false;  // JSON "bytesEstimated"
  std::string SizeHuman;
  std::string Protocol;
  bool Streaming = false;  // segmented or live protocol
  std::string Note;          // left out when empty
  std::string DynamicRange;  // left out when empty
  std::string Language;      // left out when empty
  int Channels = 0;          // left out when 0
  std::string Media;         // signed media address; left out when empty
  bool Muxed = false;        // joined with an audio track; left out when false
  std::string PairedWith;    // id of that audio format; left out when empty
  bool Seekable = false;

  std::string rawURL;                          // the format's own address
  std::map<std::string, std::string> headers;  // to fetch rawURL with
  std::string pairURL;                         // the paired audio format's address
  std::map<std::string, std::string> pairHeaders;
  std::string pairProtocol;  // the paired audio format's protocol and short codec,
  std::string pairACodec;    // which decide how ffmpeg must read it
};

void writeJson(json::JsonWriter& w, const linkFormat& f);

struct trackSides {
  bool hasVideo = false, hasAudio = false, audioKnown = false;
  bool operator==(const trackSides&) const = default;
};

// Which sides a yt-dlp format carries, from its codecs, else its dimensions
// and bit rates, else its extension.
trackSides tracks(const ytFormat& f);
// m3u8*, dash*, http_dash*, or exactly f4m, ism, rtmp.
bool isStreamingProtocol(const std::string& protocol);
// "avc1.64001F" -> "H.264", "mp4a.40.2" -> "AAC", ...; "" for "" and "none".
std::string shortCodec(const std::string& codec);
// "1080p60", "720p", "audio 128k", ...
std::string formatLabel(const linkFormat& f, const ytFormat& src);
// humanSize of the bytes ("~" first when estimated), else "size unknown
// (stream)" or "size unknown". Used again whenever a size changes.
std::string sizeLabel(const linkFormat& f);
// 0 picture with sound (or muxed), 1 picture with sound not stated, 2 sound
// only, 3 silent picture or neither.
int formatClass(const linkFormat& f);

// yt-dlp's formats without picture strips, DRM-marked ones, ones with neither
// side and ones without an address; filled, labelled and stably ordered by
// class, non-streaming first, height, frame rate and bytes (descending).
std::vector<linkFormat> normaliseFormats(const ytInfo& info);

// The stable order of a format list: class, non-streaming first, then
// height, frame rate and bytes, each descending; ties keep their order.
void orderFormats(std::vector<linkFormat>& formats);

// The index of the format a client should offer by default, or -1. With
// wantVideo only classes 0 and 1 compete, else only class 2.
int bestFormat(const std::vector<linkFormat>& formats, bool wantVideo);

// Whether probeSizes would ask a host about any of `formats`.
bool anySizeToProbe(const std::vector<linkFormat>& formats);

// Fills missing and estimated sizes in place by asking the hosts: six probes
// at once, at most `maxProbes` in all, everything within `budget` on top of
// ctx, through a guarded client (8-second time-out) via `proxyAddress`.
// Streaming formats and exact sizes are never probed; a failed probe changes
// nothing. `client` replaces the guarded client (tests).
void probeSizes(const ContextPtr& ctx, std::vector<linkFormat>& formats, std::chrono::nanoseconds budget,
                int maxProbes, const std::string& proxyAddress, http::HttpClient* client = nullptr);

// The size of one address: a one-byte ranged GET, then a HEAD; the total of
// a Content-Range, else the length of a non-206 2xx answer. Nothing when
// neither tells; at most 512 body bytes are read.
std::optional<int64_t> contentLength(const ContextPtr& ctx, http::HttpClient& client, const std::string& address,
                                     const std::map<std::string, std::string>& headers);

}  // namespace tq::search
