/*
 * Turns HTTP requests about a user's watchlist, playback progress and continue-watching list into
 * calls on the library store, and the results into JSON. The watchlist and progress handlers
 * branch on the method, normalise the key before the store sees it, and wrap the result in a small
 * answer struct whose writeJson overload fixes the wire shape. Failures leave early: 400 for a
 * body that does not decode or an empty key, 405 for the method, 503 when the store declines a
 * change. Nothing is kept here between requests; what lasts is in the store passed in.
 */
#include "search/library/library_routes.h"

#include <optional>
#include <vector>

#include "platform/sys/number.h"
#include "search/base/json_reply.h"

namespace tq::search {

namespace {

constexpr int kDefaultContinueLimit = 20;
constexpr int kMaxContinueLimit = 100;

// One row of the library answer: the item's members, plus its progress.
struct libraryRow {
  libraryItem item;
  std::optional<progress> prog;
};

void writeJson(json::JsonWriter& w, const libraryRow& row) {
  w.beginObject();
  writeItemMembers(w, row.item);
  // A row without stored progress has no such member at all, whereas progressAnswer writes an
  // explicit null.
  if (row.prog) w.field("progress", *row.prog);
  w.endObject();
}

struct rowsAnswer {
  std::vector<libraryRow> items;
};
void writeJson(json::JsonWriter& w, const rowsAnswer& a) {
  w.beginObject();
  w.field("items", a.items);
  w.endObject();
}

struct keyAnswer {
  std::string key;
};
void writeJson(json::JsonWriter& w, const keyAnswer& a) {
  w.beginObject();
  w.field("key", a.key);
  w.field("ok", true);
  w.endObject();
}

struct okAnswer {};
void writeJson(json::JsonWriter& w, const okAnswer&) {
  w.beginObject();
  w.field("ok", true);
  w.endObject();
}

struct progressAnswer {
  std::optional<progress> prog;
};
void writeJson(json::JsonWriter& w, const progressAnswer& a) {
  w.beginObject();
  w.field("progress", a.prog);  // null when none is stored
  w.endObject();
}

struct finishedAnswer {
  bool finished = false;
};
void writeJson(json::JsonWriter& w, const finishedAnswer& a) {
  w.beginObject();
  w.field("finished", a.finished);
  w.field("ok", true);
  w.endObject();
}

struct continueAnswer {
  std::vector<progress> items;
};
void writeJson(json::JsonWriter& w, const continueAnswer& a) {
  w.beginObject();
  w.field("items", a.items);
  w.endObject();
}

void methodNotAllowed(http::ResponseWriter& w, std::string_view allow) {
  w.header().set("Allow", allow);
  writeJSONError(w, 405, "method not allowed");
}

void malformedBody(http::ResponseWriter& w) { writeJSONError(w, 400, "malformed body"); }
void keyRequired(http::ResponseWriter& w) { writeJSONError(w, 400, "key is required"); }
// A change the store refused (it is closed for shutdown): not done, so not 200.
void notStored(http::ResponseWriter& w, const Error& e) { writeJSONError(w, 503, e.text()); }

}  // namespace

// Values out of range are not clamped: "101" gives 20, not 100, and so does "0". Text that atoi
// rejects, such as "abc", takes the same path.
int continueLimit(std::string_view raw) {
  if (raw.empty()) return kDefaultContinueLimit;
  auto n = tq::atoi(raw);
  if (!n || *n < 1 || *n > kMaxContinueLimit) return kDefaultContinueLimit;
  return *n;
}

void handleLibrary(libraryStore& lib, http::AnswerBuilds* builds, http::ResponseWriter& w, http::Request& r,
                   const std::string& user) {
  if (r.method == "GET") {
    // The size is asked for before the lambda copies anything, so that a large list can wait for
    // its place first. The lambda captures locals by reference and must run before this handler
    // returns.
    writeBuiltJSON(builds, w, r, lib.listBytes(user), 200, [&] {
      rowsAnswer answer;
      for (libraryItem& item : lib.list(user)) {
        // Looked up before item is moved into the row, since the move may empty item.Key. It is a
        // separate store call from list, so progress saved in between can already show here.
        std::optional<progress> prog = lib.progressFor(user, item.Key);
        answer.items.push_back(libraryRow{std::move(item), std::move(prog)});
      }
      return answer;
    });
  } else if (r.method == "POST") {
    libraryItem item;
    if (!decodeBody(r, item)) return malformedBody(w);
    item.Key = normaliseKey(item.Key);
    // Checked after normalising, so a key of blanks such as "   " is refused like a missing one.
    if (item.Key.empty()) return keyRequired(w);
    // Copied because item is moved into the store, while the answer still has to report the
    // normalised key.
    std::string key = item.Key;
    if (Status st = lib.add(user, std::move(item)); !st) return notStored(w, st.error());
    writeJSON(w, 200, keyAnswer{std::move(key)});
  } else if (r.method == "DELETE") {
    const std::string key = normaliseKey(r.queryValue("key"));
    if (key.empty()) return keyRequired(w);
    // Removing a key that is not listed succeeds too, so a repeated DELETE also answers ok.
    if (Status st = lib.remove(user, key); !st) return notStored(w, st.error());
    writeJSON(w, 200, okAnswer{});
  } else {
    methodNotAllowed(w, "GET, POST, DELETE");
  }
}

void handleProgress(libraryStore& lib, http::ResponseWriter& w, http::Request& r, const std::string& user) {
  if (r.method == "GET") {
    const std::string key = normaliseKey(r.queryValue("key"));
    if (key.empty()) return keyRequired(w);
    writeJSON(w, 200, progressAnswer{lib.progressFor(user, key)});
  } else if (r.method == "PUT" || r.method == "POST") {
    progress p;
    if (!decodeBody(r, p)) return malformedBody(w);
    p.Key = normaliseKey(p.Key);
    if (p.Key.empty()) return keyRequired(w);
    if (p.Position < 0) p.Position = 0;
    // From the request's own values: a request without a duration is never
    // finished, whatever duration is stored.
    const bool finished = isFinished(p.Position, p.Duration);
    // p is given away here, so finished has to be worked out before this call.
    if (Status st = lib.setProgress(user, std::move(p)); !st) return notStored(w, st.error());
    writeJSON(w, 200, finishedAnswer{finished});
  } else {
    methodNotAllowed(w, "GET, PUT, POST");
  }
}

void handleContinue(libraryStore& lib, http::ResponseWriter& w, http::Request& r, const std::string& user) {
  writeJSON(w, 200, continueAnswer{lib.continueWatching(user, continueLimit(r.queryValue("limit")))});
}

}  // namespace tq::search
