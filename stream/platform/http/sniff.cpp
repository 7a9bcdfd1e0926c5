// Content-type sniffing with the reference library's signature table (the
// WHATWG MIME sniffing algorithm restricted to what that library checks), in
// the same order, since the first match wins.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/wire.h"

namespace tq::http {

namespace {

using namespace std::string_view_literals;

// Longer input is cut to this many bytes before any test, so a control byte at offset 512 or later
// can't change the answer.
constexpr size_t kSniffLen = 512;

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A tag name has to be followed by one of these bytes, which keeps a short tag from matching the
// start of a longer one.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

enum class Kind { Html, Masked, Exact, Mp4, Text };

struct Sig {
  Kind kind;
  // Html patterns must be in upper case, since matchHtml folds the data and not the pattern.
  std::string_view pat;
  // Must be as long as pat, and pat must be zero wherever the mask is zero, or the entry can never
  // match.
  std::string_view mask;  // Masked only
  bool skipWS = false;    // Masked only
  std::string_view ct;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// Text stays last because input such as "%PDF-" or "GIF89a" would pass it too. The sv suffix keeps
// the zero bytes inside patterns, where a plain C string would end at the first one. Some literals
// are split before "AIFF" and "AVI " because the A would otherwise be read as another digit of the
// hex escape.
const Sig kSigs[] = {
    {Kind::Html, "<!DOCTYPE HTML"sv, {}, false, kHtml},
    {Kind::Html, "<HTML"sv, {}, false, kHtml},
    {Kind::Html, "<HEAD"sv, {}, false, kHtml},
    {Kind::Html, "<SCRIPT"sv, {}, false, kHtml},
    {Kind::Html, "<IFRAME"sv, {}, false, kHtml},
    {Kind::Html, "<H1"sv, {}, false, kHtml},
    {Kind::Html, "<DIV"sv, {}, false, kHtml},
    {Kind::Html, "<FONT"sv, {}, false, kHtml},
    {Kind::Html, "<TABLE"sv, {}, false, kHtml},
    {Kind::Html, "<A"sv, {}, false, kHtml},
    {Kind::Html, "<STYLE"sv, {}, false, kHtml},
    {Kind::Html, "<TITLE"sv, {}, false, kHtml},
    {Kind::Html, "<B"sv, {}, false, kHtml},
    {Kind::Html, "<BODY"sv, {}, false, kHtml},
    {Kind::Html, "<BR"sv, {}, false, kHtml},
    {Kind::Html, "<P"sv, {}, false, kHtml},
    {Kind::Html, "<!--"sv, {}, false, kHtml},
    {Kind::Masked, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {Kind::Exact, "%PDF-"sv, {}, false, "application/pdf"},
    {Kind::Exact, "%!PS-Adobe-"sv, {}, false, "application/postscript"},
    // Byte order marks.
    {Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    // Images.
    {Kind::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Kind::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Kind::Exact, "BM"sv, {}, false, "image/bmp"},
    {Kind::Exact, "GIF87a"sv, {}, false, "image/gif"},
    {Kind::Exact, "GIF89a"sv, {}, false, "image/gif"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, false, "image/png"},
    {Kind::Exact, "\xFF\xD8\xFF"sv, {}, false, "image/jpeg"},
    // Audio and video.
    {Kind::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, false, "audio/basic"},
    {Kind::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {Kind::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
    {Kind::Mp4, {}, {}, false, "video/mp4"},
    {Kind::Exact, "\x1A\x45\xDF\xA3"sv, {}, false, "video/webm"},
    // Fonts: 34 bytes of anything, then "LP".
    {Kind::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Kind::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Kind::Exact, "OTTO"sv, {}, false, "font/otf"},
    {Kind::Exact, "ttcf"sv, {}, false, "font/collection"},
    {Kind::Exact, "wOFF"sv, {}, false, "font/woff"},
    {Kind::Exact, "wOF2"sv, {}, false, "font/woff2"},
    // Archives.
    {Kind::Exact, "\x1F\x8B\x08"sv, {}, false, "application/x-gzip"},
    {Kind::Exact, "PK\x03\x04"sv, {}, false, "application/zip"},
    {Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Kind::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Kind::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

bool matchHtml(std::string_view data, std::string_view pat) {
  // The extra byte is the terminator, so data that ends right after the tag name does not match.
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(pat[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only against letters, since
    // '<' (0x3C) would become 0x1C and no longer equal itself.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  // With "<body>", the entry "<B" gets this far and fails on 'o', which leaves the match to
  // "<BODY".
  return isTT(static_cast<unsigned char>(data[pat.size()]));
}

bool matchMasked(std::string_view data, const Sig& s) {
  // Masked-out bytes still count towards the length: a two-byte UTF-16 mark with nothing after it
  // is too short for its four-byte pattern.
  if (s.pat.size() != s.mask.size() || data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i) {
    // The mask is applied to the data alone. In the RIFF entries it blanks bytes 4 to 7, so any
    // value there passes and the name after them decides.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pat[i])) {
      return false;
    }
  }
  return true;
}

// Needs at least four bytes. The cast through uint8_t keeps bytes from 0x80 up from being
// sign-extended into the higher ones.
uint32_t bigEndian32(std::string_view d) {
  return (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
         uint32_t(uint8_t(d[3]));
}

// Looks for an "ftyp" box at the start that lists a brand beginning with "mp4".
bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  size_t boxSize = bigEndian32(data);
  // The size covers this first box, not the whole file, and the box must lie inside the sniffed
  // bytes. Together with the multiple of four, this keeps every read in the loop below within the
  // data. A size of zero passes here, but the loop then has nothing to visit.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // For size bytes 00 00 00 18 the box is 24 long and offsets 8, 16 and 20 are compared. Three
  // bytes are enough, so "mp41" and "mp42" both match.
  for (size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Rejects control bytes except tab, line feed, form feed, carriage return and escape (0x1B). Bytes
// from 0x7F up are accepted without checking any encoding, and empty data counts as text.
bool matchText(std::string_view data) {
  for (unsigned char b : data) {
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // Counted after the cut, so 512 bytes of white space leave nothing and end up as plain text.
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);
  for (const Sig& s : kSigs) {
    bool hit = false;
    switch (s.kind) {
      case Kind::Html: hit = matchHtml(trimmed, s.pat); break;
      // Apart from the xml entry, binary signatures are tested at offset zero of the untrimmed
      // data, so " %PDF-" with a leading space is not taken for a PDF.
      case Kind::Masked: hit = matchMasked(s.skipWS ? trimmed : data, s); break;
      case Kind::Exact: hit = data.substr(0, s.pat.size()) == s.pat && data.size() >= s.pat.size(); break;
      case Kind::Mp4: hit = matchMp4(data); break;
      case Kind::Text: hit = matchText(trimmed); break;
    }
    if (hit) return std::string(s.ct);
  }
  // Reached only when the text test failed as well, so a control byte was seen.
  return "application/octet-stream";
}

}  // namespace tq::http
