// The Jellyfin stream decision: which media source plays, from where, and the
// address the client is handed.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/json/writer.h"
#include "platform/sys/number.h"
#include "platform/text/case.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/url.h"
#include "search/mediaservers/jellyfin_provider.h"

namespace tq::search {

namespace {

// Start offsets and RunTimeTicks share this unit, which lets Stream compare them directly. It also
// serves there as the one-second margin before the end of an item.
constexpr int64_t kTicksPerSecond = 10'000'000;

// Without a "?" the find yields npos, and the min turns that into the full length, so the whole
// address is returned.
std::string beforeQuery(std::string_view address) {
  return std::string(address.substr(0, std::min(address.find('?'), address.size())));
}

// Writes one element of the TranscodingProfiles array, so the caller must have that array open.
// The channel count is a string because it goes into the JSON as text, "6" and not 6.
void writeTranscodingProfile(json::JsonWriter& w, std::string_view container, std::string_view protocol,
                             std::string_view video, std::string_view audio, std::string_view channels, bool hls) {
  w.beginObject();
  w.field("Container", container);
  w.field("Type", "Video");
  w.field("Protocol", protocol);
  w.field("VideoCodec", video);
  w.field("AudioCodec", audio);
  w.field("Context", "Streaming");
  w.field("MaxAudioChannels", channels);
  // The segment fields depend on this flag and not on the protocol text, so a caller has to keep
  // the two in agreement.
  if (hls) {
    w.field("MinSegments", 1);
    w.field("BreakOnNonKeyFrames", true);
  }
  w.endObject();
}

// Writes one complete JSON object at the writer's current position. That lets it serve both as a
// document of its own, for jellyfinDeviceProfile, and as the value after a key in playbackAttempt,
// with the same text in both places.
void writeDeviceProfile(json::JsonWriter& w) {
  w.beginObject();
  w.field("Name", "Vesk.It Linear");
  w.field("MaxStreamingBitrate", 120000000);
  w.key("DirectPlayProfiles");
  w.beginArray();
  w.beginObject();
  w.field("Container", "mp4,m4v,mkv,webm,mov,ts,m2ts,avi");
  w.field("Type", "Video");
  w.field("VideoCodec", "h264,hevc,vp8,vp9,av1,mpeg4,mpeg2video");
  w.field("AudioCodec", "aac,mp3,ac3,eac3,opus,flac,vorbis,dts,truehd,pcm");
  w.endObject();
  w.endArray();
  // HLS comes first, and the test of the request pins that order. The second entry, mp4 over http
  // with h264 and aac, matches the container and codecs that progressiveURL asks for; change them
  // together.
  w.key("TranscodingProfiles");
  w.beginArray();
  writeTranscodingProfile(w, "ts", "hls", "h264,hevc", "aac,mp3,ac3", "6", true);
  writeTranscodingProfile(w, "mp4", "http", "h264", "aac", "2", false);
  w.endArray();
  w.key("ContainerProfiles");
  w.beginArray();
  w.endArray();
  w.key("CodecProfiles");
  w.beginArray();
  w.endArray();
  w.key("SubtitleProfiles");
  w.beginArray();
  w.beginObject();
  w.field("Format", "vtt");
  w.field("Method", "External");
  w.endObject();
  w.endArray();
  w.endObject();
}

}  // namespace

std::string jellyfinDeviceProfile() {
  json::JsonWriter w;
  writeDeviceProfile(w);
  return w.str();
}

int64_t jellyfinTicks(double offsetSeconds) {
  // The negated comparison also catches NaN, for which "offset <= 0" would be false. Infinity
  // passes it and is stopped by the second test.
  if (!(offsetSeconds > 0) || !std::isfinite(offsetSeconds)) return 0;
  const double ticks = std::round(offsetSeconds * static_cast<double>(kTicksPerSecond));
  // 2^63 is exactly representable; anything at or past it would overflow.
  if (ticks >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Converting a double outside the int64_t range is undefined, so this cast depends on the checks
  // above having excluded NaN, infinity and anything from 2^63 up.
  return static_cast<int64_t>(ticks);
}

// For each of the keys "startTimeTicks" and "StartTimeTicks" whose first value
// is not empty: a value equal to the ticks leaves the address as it is;
// any other value removes the key. Ticks above 0 are then set as
// startTimeTicks, and the query is encoded again.
std::string jellyfinEnsureStartTicks(std::string_view address, int64_t ticks) {
  auto u = url::parse(address);
  if (!u) return std::string(address);
  url::Values q = u->query();
  for (const char* key : {"startTimeTicks", "StartTimeTicks"}) {
    const std::string v = url::firstValue(q, key);
    // A missing key and one with an empty value look the same here. An empty "startTimeTicks="
    // therefore stays in the query, and is overwritten below when the ticks are above 0.
    if (v.empty()) continue;
    // The caller's own text is returned, not a rebuilt address, so the order and the escapes of
    // its query survive. A value that is not a number never matches and is removed like a stale
    // one.
    if (auto n = parseInt(v); n && *n == ticks) return std::string(address);
    q.erase(key);
  }
  // At 0 no key is added, as playback from the beginning needs none: with 0,
  // "?startTimeTicks=5&api_key=k3y" becomes "?api_key=k3y".
  if (ticks > 0) q["startTimeTicks"] = {std::to_string(ticks)};
  u->rawQuery = url::encodeValues(q);
  return u->string();
}

// Either sign is enough: the announced protocol, or a path ending in .m3u8 in any case. The query
// is cut off first, so "/stream.mp4?f=.m3u8" does not count as HLS.
bool jellyfinIsHLS(std::string_view address, std::string_view subProtocol) {
  if (text::equalFoldAscii(text::trimSpace(subProtocol), "hls")) return true;
  return text::asciiLower(beforeQuery(address)).ends_with(".m3u8");
}

// The extension of the file name that ends the address's path; an address
// whose last path segment has none is taken for a progressive transcode
// (video/mp4), rather than reading a piece of the host as an extension.
std::string jellyfinTranscodeMime(std::string_view address, std::string_view subProtocol) {
  // This has to come before the extension is looked at, since a server may announce HLS for an
  // address that does not end in .m3u8.
  if (jellyfinIsHLS(address, subProtocol)) return "application/x-mpegURL";
  const std::string head = beforeQuery(address);
  const size_t slash = head.rfind('/');
  // The name is a view into head, which is why head is kept as a local string for the rest of the
  // function.
  const std::string_view name = std::string_view(head).substr(slash == std::string::npos ? 0 : slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "video/mp4";
  return jellyfinMime(name.substr(dot + 1));
}

// The address of the file as it is, with no start position in it; Stream uses it only when
// playback begins at 0.
std::string jellyfinProvider::staticURL(std::string_view id, const jellyfinMediaSource& source) const {
  std::string container(text::trimSpace(source.Container));
  // A container may list several names, of which the first is taken: " mov,mp4,m4a" gives
  // "stream.mov". With none at all the path ends in plain "/stream".
  if (auto comma = container.find(','); comma != std::string::npos) container.resize(comma);
  std::string out = client_.baseURL() + "/Videos/" + url::pathEscape(id) + "/stream";
  if (!container.empty()) out += "." + container;
  out += "?" + url::encodeValues({{"static", {"true"}},
                                  {"mediaSourceId", {source.Id}},
                                  {"api_key", {client_.apiKey()}}});
  return out;
}

// Unlike a rewritten transcoding address, this one states the start even when it is 0. Each call
// asks for a new session id, so two addresses for the same item and offset can differ. As tune-ins
// may overlap, newSession_ has to bear simultaneous calls.
std::string jellyfinProvider::progressiveURL(std::string_view id, int64_t ticks,
                                             const jellyfinMediaSource& source) const {
  return client_.baseURL() + "/Videos/" + url::pathEscape(id) + "/stream.mp4?" +
         url::encodeValues({{"mediaSourceId", {source.Id}},
                            {"startTimeTicks", {std::to_string(ticks)}},
                            {"videoCodec", {"h264"}},
                            {"audioCodec", {"aac"}},
                            {"api_key", {client_.apiKey()}},
                            {"PlaySessionId", {newSession_()}}});
}

std::string jellyfinProvider::absolute(std::string_view address) const {
  if (address.starts_with("http://") || address.starts_with("https://")) return std::string(address);
  // Leading slashes are dropped and one is put back, so "//videos/it" becomes a path on the
  // configured server and is not read as a host named "videos".
  return client_.baseURL() + "/" + std::string(text::trimLeft(address, "/"));
}

// The key joins an address only when none is there yet and the address is on
// the configured server's own host: a transcoding address that names another
// host never receives it.
std::string jellyfinProvider::ensureAPIKey(std::string_view address) const {
  if (client_.apiKey().empty()) return std::string(address);
  auto u = url::parse(address);
  if (!u) return std::string(address);
  url::Values q = u->query();
  // Both spellings count as a key already present, and the address is then returned untouched, so
  // a key the server put there itself is kept.
  if (!url::firstValue(q, "api_key").empty() || !url::firstValue(q, "ApiKey").empty()) return std::string(address);
  // Stream passes the address through absolute first, so a relative one already names the
  // configured server by the time it is compared.
  if (!mediaSameHost(client_.baseURL(), address)) return std::string(address);
  q["api_key"] = {client_.apiKey()};
  u->rawQuery = url::encodeValues(q);
  return u->string();
}

Status jellyfinProvider::playbackAttempt(const ContextPtr& ctx, std::string_view id, int64_t ticks,
                                         bool withProfile, jellyfinPlaybackInfo& out) const {
  json::JsonWriter w;
  w.beginObject();
  w.field("StartTimeTicks", ticks);
  w.field("EnableDirectPlay", true);
  w.field("EnableDirectStream", true);
  w.field("EnableTranscoding", true);
  w.field("AllowVideoStreamCopy", true);
  w.field("AllowAudioStreamCopy", true);
  w.field("AutoOpenLiveStream", false);
  // The key must be followed by exactly one value, which writeDeviceProfile supplies; both belong
  // inside this condition.
  if (withProfile) {
    w.key("DeviceProfile");
    writeDeviceProfile(w);
  }
  w.endObject();
  url::Values q;
  if (!client_.userID().empty()) q["userId"] = {client_.userID()};
  return client_.post(ctx, "/Items/" + url::pathEscape(id) + "/PlaybackInfo", q, w.str(), kMediaRecordLimit, &out);
}

// The device profile goes with the first attempt exactly when a user id is
// set; a server that answers that attempt with 400 is asked once more
// without it.
Result<std::vector<jellyfinMediaSource>> jellyfinProvider::playbackInfo(const ContextPtr& ctx, std::string_view id,
                                                                        int64_t ticks) const {
  const bool withUser = !client_.userID().empty();
  jellyfinPlaybackInfo info;
  auto st = playbackAttempt(ctx, id, ticks, withUser, info);
  // A 400 is repeated only if the first request carried a profile. Without a user id it did not,
  // and a second request would be the same as the first.
  if (!st && withUser && mediaHTTPStatus(st.error()) == 400) {
    logf("jellyfin: {} rejected a device profile for {}; retrying without one", name_, id);
    // The result is emptied so that nothing left from the first attempt can mix with the second
    // reply.
    info = {};
    st = playbackAttempt(ctx, id, ticks, false, info);
  }
  if (!st) {
    // A 404 is wrapped as an item that is gone, which callers can test with errMediaItemGone.
    // Other failures pass on unchanged and keep their HTTP status.
    if (mediaHTTPStatus(st.error()) == 404) return fail(mediaItemGoneWrap(fmt::format("{} has no item {}", name_, id)));
    return fail(st.error());
  }
  // A refusal can arrive in a successful reply. It is checked before the sources are returned,
  // because such a reply may have an empty list, which Stream would otherwise report as a missing
  // item.
  if (!info.ErrorCode.empty()) return failf("{} refused to plan playback for {}: {}", name_, id, info.ErrorCode);
  return std::move(info.MediaSources);
}

Result<StreamSource> jellyfinProvider::Stream(const ContextPtr& ctx, std::string_view canonicalId,
                                              const StreamOptions& options) {
  const auto id = parseJellyfinID(canonicalId);
  if (!id) return failf("{} cannot stream {}: not an id it issued", name_, text::goQuote(canonicalId));
  int64_t ticks = jellyfinTicks(options.offsetSeconds);
  auto sources = playbackInfo(ctx, *id, ticks);
  if (!sources) return fail(sources.error());
  if (sources->empty()) {
    return fail(mediaItemGoneWrap(fmt::format("{} has no playable media source for {}", name_, canonicalId)));
  }
  // Points into the sources vector, which must stay alive and unchanged until the return. The
  // choice runs over the whole list once per preference: with a direct-stream source first and a
  // direct-play source second, the second one wins.
  const jellyfinMediaSource* pick = nullptr;
  for (const auto& s : *sources) {
    if (s.SupportsDirectPlay) {
      pick = &s;
      break;
    }
  }
  if (pick == nullptr) {
    for (const auto& s : *sources) {
      if (s.SupportsDirectStream) {
        pick = &s;
        break;
      }
    }
  }
  // The list is known not to be empty here, so front() is valid.
  if (pick == nullptr) pick = &sources->front();
  const jellyfinMediaSource& source = *pick;
  // An offset past the end is moved to one second before it: with a runtime of 3,000,000,000 ticks
  // (300 s) an offset of 600 s becomes 2,990,000,000. Requiring more than one second of runtime
  // keeps the result above 0 and leaves the offset alone when the runtime is 0. The server was
  // asked with the old ticks, so the addresses below have to use the new value.
  if (source.RunTimeTicks > kTicksPerSecond && ticks >= source.RunTimeTicks) {
    ticks = source.RunTimeTicks - kTicksPerSecond;
  }
  StreamSource out;
  // The untouched file can only be handed out from its start. An offset of 0.4 s is already
  // 4,000,000 ticks and takes one of the routes below, even for a source that supports direct
  // play.
  if (ticks == 0 && (source.SupportsDirectPlay || source.SupportsDirectStream)) {
    out.url = staticURL(*id, source);
    out.mimeType = jellyfinMime(source.Container);
    out.directPlay = true;
    out.seekable = true;
    return out;
  }
  if (const std::string_view transcoding = text::trimSpace(source.TranscodingUrl); !transcoding.empty()) {
    // The address is made absolute first because the host check in ensureAPIKey needs a host to
    // compare. The start is corrected even on another host's address; only the key is held back
    // there.
    const std::string address = ensureAPIKey(jellyfinEnsureStartTicks(absolute(transcoding), ticks));
    out.url = address;
    out.mimeType = jellyfinTranscodeMime(address, source.TranscodingSubProtocol);
    out.directPlay = false;
    // Of the transcoded addresses only HLS is marked as seekable.
    out.seekable = jellyfinIsHLS(address, source.TranscodingSubProtocol);
    return out;
  }
  // The last resort when the server offered no transcoding address. The directPlay and seekable
  // flags keep their defaults, which the tests expect to be false.
  out.url = progressiveURL(*id, ticks, source);
  out.mimeType = "video/mp4";
  return out;
}

}  // namespace tq::search
