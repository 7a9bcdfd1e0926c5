// The shared wire helpers of every handler: writeJSON (the one JSON reply
// writer), decodeBody (the bounded JSON request-body reader), and humanSize
// and humanBytes (byte counts as text). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/answer_builds.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/json/decode.h"
#include "platform/json/writer.h"

namespace tq::search {

// Request bodies are read through this limit; bytes past it are never read.
inline constexpr size_t kMaxBodyBytes = 65536;

namespace detail {
Result<std::string> readLimitedBody(http::Request& r);
}  // namespace detail

// The text writeJSON sends for `value`: its JSON with one closing line feed.
template <class T>
Result<std::string> encodeJSON(const T& value) {
  json::JsonWriter jw;
  jw.reserve(256);
  jw.value(value);
  Result<std::string> text = std::move(jw).finish();
  if (text) text->push_back('\n');
  return text;
}

// The bytes of an answer, handed to the connection by ownership.
using OwnedJSON = Result<SharedBytes>;

// What encodeJSON made, as shared bytes.
OwnedJSON ownedJSON(Result<std::string> encoded);

// encodeJSON for an answer that may be large (one built under a place of
// http::AnswerBuilds): past a few KiB its text goes on pages of its own
// (JsonWriter::intoPages), which are the answer's bytes as they stand. It
// never grows by doubling, nor is it copied to drop the spare room, and its
// pages go back to the system once its last reader has it, not into the
// heap of the thread that built it.
template <class T>
OwnedJSON encodeLargeJSON(const T& value) {
  json::JsonWriter jw;
  jw.intoPages();
  jw.value(value);
  return std::move(jw).finishShared("\n");
}

// Sends what encodeJSON made as writeJSON does, or the 500 answer when the
// encoding failed. Apart from writeJSON for answers built under a place
// (http::AnswerBuilds), which goes back before the bytes are sent.
void sendJSON(http::ResponseWriter& w, int status, OwnedJSON encoded);
void sendJSON(http::ResponseWriter& w, int status, Result<std::string> encoded);

// writeJSON of a value that may be large, built under a place of `builds`
// (null: no bound; see http::AnswerBuilds) when `estimate` says so: make()
// gives the value, which is encoded and let go on the place's thread before
// the place goes back and the bytes are sent. When no place came, nothing
// but the busy answer is written and make() is not called.
template <class Make>
void writeBuiltJSON(http::AnswerBuilds* builds, http::ResponseWriter& w, const http::Request& r, size_t estimate,
                    int status, Make&& make) {
  auto build = http::enterBuild(builds, w, r, estimate);
  if (!build) return;
  OwnedJSON body = build->run([&] { return encodeLargeJSON(make()); });
  build->release();
  sendJSON(w, status, std::move(body));
}

// Answers `value` as JSON with one closing line feed, Content-Type
// application/json and Cache-Control "public, max-age=60". The value is
// encoded before anything is sent: a value that cannot be encoded (a NaN)
// answers 500 {"error":"internal error"} and is logged, instead of a success
// status with a cut body.
template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  sendJSON(w, status, encodeJSON(value));
}

// {"error": text} with the status.
void writeJSONError(http::ResponseWriter& w, int status, std::string_view text);

// Reads at most 64 KiB of the body and decodes its first JSON value into
// `dest`; anything after that value is ignored. An empty body, a value cut
// by the limit, a syntax error or a type mismatch is an error.
template <class T>
Status decodeBody(http::Request& r, T& dest) {
  auto body = detail::readLimitedBody(r);
  if (!body) return fail(body.error());
  // Records of small members (a channel's rules) take several times their
  // text, and one body is at most 64 KiB.
  return json::decodeFirst(*body, dest, json::DecodeBudget{16 * kMaxBodyBytes});
}

// "%d B" below 1024, else one decimal in powers of 1024: "1.5 KiB". The unit
// is chosen from the whole-number quotient, so 1,048,575 is "1024.0 KiB".
std::string humanSize(int64_t count);

// The byte-count text of play answers: "%d B" below 1024 (negative counts
// too), else "%.1f %ciB" in K, M, G or T (counts past 1024 TiB stay in TiB).
std::string humanBytes(int64_t count);

}  // namespace tq::search
