/*
 * Turns encoded JSON into HTTP replies, reads bounded request bodies and prints byte counts. Both
 * sendJSON forms end in the one taking shared bytes, which sets the headers, then the status, then
 * the body; writeJSONError gets there through writeJSON.
 */
#include "search/base/json_reply.h"

#include <map>

#include <fmt/format.h>

#include "platform/core/log.h"

namespace tq::search {

OwnedJSON ownedJSON(Result<std::string> encoded) {
  if (!encoded) return fail(encoded.error());
  return shareBytes(std::move(*encoded));
}

void sendJSON(http::ResponseWriter& w, int status, OwnedJSON encoded) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "public, max-age=60");
  // No status has gone out yet, so it can still become 500. The body is a literal, so this answer
  // needs no encoding that could fail in turn.
  if (!encoded) {
    logf("writeJSON: {}", encoded.error().text());
    w.writeHeader(500);
    (void)w.write("{\"error\":\"internal error\"}\n");
    return;
  }
  w.writeHeader(status);
  // Handed over by ownership: a client that reads slowly holds the bytes on
  // the server's I/O side, not the handler's thread.
  (void)http::writeShared(w, std::move(*encoded));
}

void sendJSON(http::ResponseWriter& w, int status, Result<std::string> encoded) {
  sendJSON(w, status, ownedJSON(std::move(encoded)));
}

namespace detail {

Result<std::string> readLimitedBody(http::Request& r) {
  if (!r.body) return std::string();
  return r.readBody(kMaxBodyBytes);
}

}  // namespace detail

void writeJSONError(http::ResponseWriter& w, int status, std::string_view text) {
  std::map<std::string, std::string> body{{"error", std::string(text)}};
  writeJSON(w, status, body);
}

std::string humanSize(int64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr char kUnits[] = {'K', 'M', 'G', 'T', 'P', 'E'};
  // Picks the unit: 5,368,709,120 gives 5,242,880, then 5120, then 5, so three divisions and "5.0
  // GiB". The largest int64_t takes six, the length of kUnits.
  int64_t q = count / 1024;
  int divisions = 1;
  while (q >= 1024) {
    q /= 1024;
    ++divisions;
  }
  double divisor = 1;
  for (int i = 0; i < divisions; ++i) divisor *= 1024;
  return fmt::format("{:.1f} {}iB", static_cast<double>(count) / divisor, kUnits[divisions - 1]);
}

std::string humanBytes(int64_t count) {
  if (count < 1024) return fmt::format("{} B", count);
  static constexpr char units[] = {'K', 'M', 'G', 'T'};
  double value = static_cast<double>(count) / 1024.0;
  int k = 1;
  // The bound on k keeps the index within the four units: 2^50 stops at 1024.0 with k = 4.
  while (value >= 1024.0 && k < 4) {
    value /= 1024.0;
    ++k;
  }
  return fmt::format("{:.1f} {}iB", value, units[k - 1]);
}

}  // namespace tq::search
