/*
 * Packs what is needed to fetch one media file into a signed token inside a link, and checks and
 * unpacks it when the link comes back. mediaURL fills a mediaToken from a page and one of its
 * formats, writeJson turns it into JSON, and signToken encodes and signs that; openToken goes the
 * opposite way. The link carries the state itself, so a token opens only under the key that signed
 * it and only until its expiry.
 */
#include "search/link/media_token.h"

#include <algorithm>
#include <cctype>

#include "platform/json/decode.h"
#include "platform/sys/crypto.h"
#include "platform/sys/encoding.h"
#include "platform/text/strings.h"
#include "search/link/ffmpeg.h"

namespace tq::search {

namespace {

bool isDash(std::string_view protocol) { return protocol.starts_with("dash") || protocol.starts_with("http_dash"); }
bool isHls(std::string_view protocol) { return protocol.starts_with("m3u8"); }
// HLS audio whose codec is AAC or not stated (AAC by far the most common).
bool hlsAAC(std::string_view protocol, std::string_view shortCodec) {
  // The codec match is exact: "AAC" passes, "aac" or "mp4a.40.2" does not.
  return isHls(protocol) && (shortCodec.empty() || shortCodec == "AAC");
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trimDots(std::string_view s) {
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Site text as it may stand in a file name and in the quoted filename=
// parameter: control bytes dropped; quotes, backslashes, path separators and
// the other characters file systems refuse become "-".
std::string fileNameText(std::string_view site) {
  std::string clean;
  // Unsigned matters here: where char is signed, UTF-8 bytes from 0x80 up would be negative and
  // fall to the c < 32 test.
  for (unsigned char c : site) {
    if (c < 32 || c == 127) continue;
    if (std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      clean += '-';
    } else {
      clean += static_cast<char>(c);
    }
  }
  return clean;
}

}  // namespace

// These keys are the token format. readJson must use the same ones, and a renamed key would no
// longer be found in links already handed out.
void writeJson(json::JsonWriter& w, const mediaToken& t) {
  w.beginObject();
  w.field("u", t.URL);
  w.fieldOpt("h", t.Headers);
  w.fieldOpt("n", t.Name);
  w.fieldOpt("m", t.Mime);
  w.field("e", t.Expires);
  w.fieldOpt("a", t.Audio);
  w.fieldOpt("ah", t.AudioHeaders);
  w.fieldOpt("p", t.Page);
  w.fieldOpt("f", t.FormatID);
  w.fieldOpt("rx", t.Remux);
  w.fieldOpt("af", t.AudioID);
  w.fieldOpt("d", t.Dash);
  w.fieldOpt("ad", t.AudioDash);
  w.fieldOpt("at", t.ADTS);
  w.endObject();
}

Status readJson(const json::Node& v, mediaToken& t) {
  return json::ObjectReader(v)
      .field("u", t.URL)
      .field("h", t.Headers)
      .field("n", t.Name)
      .field("m", t.Mime)
      .field("e", t.Expires)
      .field("a", t.Audio)
      .field("ah", t.AudioHeaders)
      .field("p", t.Page)
      .field("f", t.FormatID)
      .field("rx", t.Remux)
      .field("af", t.AudioID)
      .field("d", t.Dash)
      .field("ad", t.AudioDash)
      .field("at", t.ADTS)
      .done();
}

mediaSigner::mediaSigner(std::string key, const Clock& clock) : key_(std::move(key)), clock_(clock) {}

std::string mediaSigner::signToken(const mediaToken& t) const {
  json::JsonWriter w;
  writeJson(w, t);
  auto payload = std::move(w).finish();
  if (!payload) return "";
  std::string body = base64UrlEncode(*payload);
  // The HMAC covers the encoded text, not the JSON, so openToken can check it before decoding
  // anything. The base64url alphabet has no dot, which keeps the separator unambiguous.
  return body + "." + base64UrlEncode(hmacSha256(key_, body));
}

Result<mediaToken> mediaSigner::openToken(std::string_view text) const {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fail(Error("malformed token"));
  std::string_view body = text.substr(0, dot);
  std::string want = base64UrlEncode(hmacSha256(key_, body));
  // Comes before decoding, so the JSON reader only sees payloads signed with this key. The
  // constant-time compare does not reveal how many leading characters matched.
  if (!constantTimeEqual(want, text.substr(dot + 1))) return fail(Error("bad signature"));
  auto payload = base64UrlDecode(body);
  if (!payload) return fail(payload.error());
  mediaToken t;
  if (auto st = json::decodeWhole(*payload, t, json::budgetFor(payload->size())); !st) return fail(st.error());
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  // Both sides are whole seconds. A token with Expires 1000 still opens at 1000 and fails at 1001.
  if (t.Expires < now) return fail(Error("expired"));
  return t;
}

int64_t mediaSigner::expiresFromNow() const {
  return std::chrono::duration_cast<std::chrono::seconds>((clock_.now() + kMediaTokenLife).time_since_epoch()).count();
}

std::string mediaURL(const mediaSigner& s, const ytInfo& page, const linkFormat& f) {
  return mediaURL(s, page, f, muxAvailable());
}

std::string mediaURL(const mediaSigner& s, const ytInfo& page, const linkFormat& f, bool canMux) {
  return mediaURL(s, page, f, canMux, s.expiresFromNow());
}

std::string mediaURL(const mediaSigner& s, const ytInfo& page, const linkFormat& f, bool canMux, int64_t expires) {
  if (f.rawURL.empty()) return "";
  mediaToken t;
  t.URL = f.rawURL;
  t.Headers = f.headers;
  t.Expires = expires;
  t.Name = downloadName(page.Title, f);
  t.Mime = mimeFor(f);
  t.Page = page.WebpageURL;
  t.FormatID = f.ID;
  // Video and audio come from two addresses and must be joined, so the audio side gets its own
  // URL, headers and format ID. canMux is not consulted in this branch.
  if (f.Muxed && !f.pairURL.empty()) {
    t.Audio = f.pairURL;
    t.AudioHeaders = f.pairHeaders;
    t.Remux = true;
    t.AudioID = f.PairedWith;
    t.AudioDash = isDash(f.pairProtocol);
    t.ADTS = hlsAAC(f.pairProtocol, f.pairACodec);
  } else if (f.Streaming && canMux) {
    t.Remux = true;
    t.ADTS = hlsAAC(f.Protocol, f.ACodec);
  }
  if (t.Remux) {
    t.Dash = isDash(f.Protocol);
    t.Mime = "video/mp4";
    const std::string ext = "." + fileNameText(f.Ext);
    // downloadName appended the cleaned extension, so the cleaned form is what must be removed:
    // "Clip [720p].webm" becomes "Clip [720p].mp4".
    if (!f.Ext.empty() && t.Name.ends_with(ext)) t.Name.resize(t.Name.size() - ext.size());
    t.Name += ".mp4";
  }
  std::string token = s.signToken(t);
  if (token.empty()) return "";
  return "/api/link/media?t=" + token;
}

std::string mimeFor(const linkFormat& f) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"mp4", "video/mp4"},   {"m4v", "video/mp4"},   {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
      {"mov", "video/quicktime"}, {"m4a", "audio/mp4"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},   {"opus", "audio/ogg"},  {"wav", "audio/wav"},   {"flac", "audio/flac"},
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"gif", "image/gif"},
      {"webp", "image/webp"},
  };
  // The table wins over Streaming: a streamed format with extension "MP4" gets video/mp4, and only
  // an unlisted extension falls through to the playlist type.
  if (auto it = kTypes.find(lower(f.Ext)); it != kTypes.end()) return it->second;
  return f.Streaming ? "application/vnd.apple.mpegurl" : "";
}

std::string downloadName(std::string_view title, const linkFormat& f) {
  // A title of "..." trims to nothing and becomes "download".
  std::string name(text::trimSpace(trimDots(fileNameText(title))));
  if (name.empty()) name = "download";
  // The limit counts bytes and covers the title alone; label and extension are added afterwards.
  // If a three-byte character starts at byte 118, cut moves from 120 back to 118 and the whole
  // character is dropped.
  if (name.size() > 120) {
    size_t cut = 120;
    // Back off to the start of a UTF-8 character rather than split one.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = std::string(text::trimSpace(std::string_view(name).substr(0, cut)));
  }
  // The label and the extension come from the site as well.
  if (!f.Label.empty()) name += " [" + fileNameText(f.Label) + "]";
  name += "." + (f.Ext.empty() ? std::string("bin") : fileNameText(f.Ext));
  return name;
}

std::string urlEscapeFilename(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned keeps c >> 4 within 0 to 15 as an index. "é" is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string contentDisposition(std::string_view name) {
  // The quoted form takes name unescaped, so it must hold no quotes, backslashes or control bytes;
  // names from downloadName meet this. The filename* form carries non-ASCII names as
  // percent-encoded UTF-8.
  return "attachment; filename=\"" + std::string(name) + "\"; filename*=UTF-8''" + urlEscapeFilename(name);
}

}  // namespace tq::search
