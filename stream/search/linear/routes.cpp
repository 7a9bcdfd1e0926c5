// The five channel routes and their access gate. Every caller may see the
// channels built on public sources; private channels and every change are
// the owner's alone, and the owner's answers go through the private writer
// so shared caches never keep them.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/sys/number.h"
#include "platform/text/quote.h"
#include "platform/text/strings.h"
#include "search/access/owner.h"
#include "search/base/json_reply.h"
#include "search/linear/engine.h"
#include "search/linear/timeline.h"

namespace tq::search {

namespace {

struct channelsReply {
  const std::vector<linearChannelRow>& rows;
};
void writeJson(json::JsonWriter& w, const channelsReply& r) {
  w.beginObject();
  w.field("channels", r.rows);
  w.endObject();
}

struct savedReply {
  const LinearChannel& channel;
};
void writeJson(json::JsonWriter& w, const savedReply& r) {
  w.beginObject();
  w.field("channel", r.channel);
  w.endObject();
}

struct okReply {};
void writeJson(json::JsonWriter& w, const okReply&) {
  w.beginObject();
  w.field("ok", true);
  w.endObject();
}

// A JSON value whose text a function writes as it is encoded, so that an
// answer can be written as it is read instead of being held whole first.
struct writtenJSON {
  std::function<void(json::JsonWriter&)> write;
};
void writeJson(json::JsonWriter& w, const writtenJSON& v) { v.write(w); }

// What a guide request asks for.
struct guideAsk {
  std::vector<std::string> ids;
  bool any = false;  // false: no channel the caller may see was named
  int64_t from = 0;
  int64_t to = 0;
  std::string tz;
};

// A decimal integer with an optional sign; absent or unreadable is 0.
int64_t linearQueryInt(const std::string& raw) { return parseInt(raw, 10).value_or(0); }

int64_t unixSeconds(SystemTime t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

// The programme moves into its entry.
LinearGuideEntry linearEntry(Program&& p, const std::string& zone) {
  LinearGuideEntry e;
  e.program = std::move(p);
  const Program& q = e.program;
  e.startLocal = linearLocalText(q.startTime, zone);
  e.endLocal = linearLocalText(q.endTime, zone);
  e.durationSeconds = static_cast<int64_t>(static_cast<uint64_t>(q.endTime) - static_cast<uint64_t>(q.startTime));
  return e;
}

using viewerHandler = std::function<void(http::ResponseWriter&, http::Request&, bool owner)>;

}  // namespace

class LinearEngine::handlers {
 public:
  handlers(LinearEngine& e, http::AnswerBuilds* builds) : e_(e), builds_(builds) {}

  // Runs the owner test once and hands the answer on; the owner answers
  // through the private writer.
  http::Handler gate(viewerHandler h) const {
    return [&e = e_, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (e.ownerOf(r)) {
        privateWriter pw(w);
        h(pw, r, true);
        return;
      }
      h(w, r, false);
    };
  }

  http::Handler ownerOnly(viewerHandler h) const {
    return [&e = e_, h = std::move(h)](http::ResponseWriter& w, http::Request& r) {
      if (!e.ownerOf(r)) {
        ownerNotFound(w);
        return;
      }
      privateWriter pw(w);
      h(pw, r, true);
    };
  }

  void channels(http::ResponseWriter& w, http::Request& r, bool owner) const {
    if (r.method == "GET") return listChannels(w, r, owner);
    if (r.method == "POST" || r.method == "DELETE") {
      if (!owner) return writeJSONError(w, 404, "no such endpoint");
      return r.method == "POST" ? saveChannel(w, r) : deleteChannel(w, r);
    }
    w.header().set("Allow", "GET, POST, DELETE");
    writeJSONError(w, 405, "method not allowed");
  }

  void preview(http::ResponseWriter& w, http::Request& r, bool) const {
    if (r.method != "POST") {
      w.header().set("Allow", "POST");
      return writeJSONError(w, 405, "method not allowed");
    }
    LinearChannel def;
    if (!decodeBody(r, def)) return writeJSONError(w, 400, "malformed body");
    if (text::trimSpace(def.sourceProvider).empty()) {
      return writeJSONError(w, 400, "sourceProvider is required to preview a rule set");
    }
    // Nesting past the bound is refused with 400 as a save refuses it, not
    // answered as a preview of an invalid rule set.
    if (auto st = linearCheckRuleNesting(def.rules); !st) return writeJSONError(w, 400, st.error().text());
    writeJSON(w, 200, e_.Preview(r.ctx, def));
  }

  void guide(http::ResponseWriter& w, http::Request& r, bool owner) const {
    const url::Values query = r.query();
    std::vector<std::string> named;
    for (const std::string& part : text::split(url::firstValue(query, "channels"), ",")) {
      std::string_view id = text::trimSpace(part);
      if (!id.empty()) named.emplace_back(id);
    }
    auto [ids, any] = e_.visibleIDs(owner, named);
    const guideAsk ask{std::move(ids), any, linearQueryInt(url::firstValue(query, "from")),
                       linearQueryInt(url::firstValue(query, "to")),
                       std::string(text::trimSpace(url::firstValue(query, "tz")))};
    auto answer = [&] { return writtenJSON{[&](json::JsonWriter& jw) { writeStoredGuide(jw, ask); }}; };
    if (!ask.any) return writeJSON(w, 200, answer());
    // Every library call and schedule file write the guide needs is made
    // with no place held: a media server that pages slowly then keeps no
    // other answer from being built. A fill's own work, once its catalogues
    // are here, takes a place for as long as it runs.
    const bool prepared = e_.PrepareGuide(r.ctx, ask.ids, [&](const std::function<void()>& work) {
      auto build = http::enterBuild(builds_, w, r, http::kSmallBuildBytes);
      if (!build) return false;  // answered busy
      build->run(work);
      return true;
    });
    if (!prepared) return;
    // Taken whatever the guide's size: nothing tells it before the channels'
    // schedules are read, and even one channel's days are a build of their
    // own.
    writeBuiltJSON(builds_, w, r, http::kSmallBuildBytes, 200, answer);
  }

  void now(http::ResponseWriter& w, http::Request& r, bool owner) const {
    const std::string id(text::trimSpace(r.queryValue("channel")));
    if (id.empty()) return writeJSONError(w, 400, "channel is required");
    if (!e_.visibleChannel(owner, id)) return writeJSON(w, 404, unknownNow(id));
    LinearNowPlaying np = e_.NowPlaying(r.ctx, id, text::trimSpace(r.queryValue("tz")));
    writeJSON(w, np.state == "unknown" ? 404 : 200, np);
  }

  void stream(http::ResponseWriter& w, http::Request& r, bool owner) const {
    const std::string id(text::trimSpace(r.queryValue("channel")));
    if (id.empty()) return writeJSONError(w, 400, "channel is required");
    if (!e_.visibleChannel(owner, id)) {
      LinearTuneIn t;
      t.now = unknownNow(id);
      return writeJSON(w, 404, t);
    }
    LinearTuneIn t = e_.TuneIn(r.ctx, id, text::trimSpace(r.queryValue("tz")));
    writeJSON(w, t.now.state == "unknown" ? 404 : (t.available ? 200 : 503), t);
  }

 private:
  // The guide's answer from the schedules as they stand: it asks no library
  // and writes no file. It is written as the channels are read, so one
  // channel's programmes and the text so far are held at a time, never
  // every programme of the guide beside their entries and the whole text.
  void writeStoredGuide(json::JsonWriter& w, const guideAsk& ask) const {
    w.beginObject();
    w.key("programs");
    w.beginArray();
    if (ask.any) {
      e_.GuideEach(ask.ids, ask.from, ask.to, [&](std::vector<Program>&& part) {
        for (Program& p : part) w.value(linearEntry(std::move(p), ask.tz));
      });
    }
    w.endArray();
    // Read once the programmes are, as a client compares them with it.
    w.field("serverNow", unixSeconds(e_.now()));
    w.field("tz", ask.tz);
    w.endObject();
  }

  LinearNowPlaying unknownNow(const std::string& id) const {
    LinearNowPlaying np;
    np.detail = fmt::format("no channel {}", text::goQuote(id));
    np.serverNow = unixSeconds(e_.now());
    return np;
  }

  void listChannels(http::ResponseWriter& w, http::Request& r, bool owner) const {
    std::vector<linearChannelRow> rows;
    for (const LinearChannel& def : e_.ChannelDefs()) {
      if (!owner && !e_.channelIsPublic(def)) continue;
      linearChannelRow row;
      row.channel = linearChannelOf(def);
      row.definition = def;
      if (!def.enabled) {
        row.status = "disabled";
      } else if (auto snap = e_.ensureWindow(r.ctx, def.id); !snap) {
        row.status = "error";
        row.detail = snap.error().text();
      } else if (*snap && !(*snap)->programs.empty()) {
        row.status = "on-air";
        row.scheduledPrograms = static_cast<int64_t>((*snap)->programs.size());
        row.scheduledThrough = (*snap)->programs.back().endTime;
      } else {
        row.status = "empty";
        if (*snap) row.detail = (*snap)->detail;
      }
      rows.push_back(std::move(row));
    }
    writeJSON(w, 200, channelsReply{rows});
  }

  void saveChannel(http::ResponseWriter& w, http::Request& r) const {
    LinearChannel def;
    if (!decodeBody(r, def)) return writeJSONError(w, 400, "malformed body");
    auto saved = e_.SaveChannel(def);
    if (!saved) {
      // A refused definition is the owner's to fix; a failed write is ours.
      return writeJSONError(w, isError(saved.error(), errLinearStateWrite) ? 500 : 400, saved.error().text());
    }
    writeJSON(w, 200, savedReply{*saved});
  }

  void deleteChannel(http::ResponseWriter& w, http::Request& r) const {
    const std::string id(text::trimSpace(r.queryValue("id")));
    if (id.empty()) return writeJSONError(w, 400, "id is required");
    if (auto st = e_.DeleteChannel(id); !st) return writeJSONError(w, 500, st.error().text());
    writeJSON(w, 200, okReply{});
  }

  LinearEngine& e_;
  http::AnswerBuilds* const builds_;
};

void LinearEngine::RegisterRoutes(http::Router& router, http::AnswerBuilds* builds) {
  auto h = std::make_shared<handlers>(*this, builds);
  auto bind = [h](void (handlers::*fn)(http::ResponseWriter&, http::Request&, bool) const) -> viewerHandler {
    return [h, fn](http::ResponseWriter& w, http::Request& r, bool owner) { ((*h).*fn)(w, r, owner); };
  };
  router.handle("/api/v1/linear/channels", h->gate(bind(&handlers::channels)));
  router.handle("/api/v1/linear/preview", h->ownerOnly(bind(&handlers::preview)));
  router.handle("/api/v1/linear/guide", h->gate(bind(&handlers::guide)));
  router.handle("/api/v1/linear/now", h->gate(bind(&handlers::now)));
  router.handle("/api/v1/linear/stream", h->gate(bind(&handlers::stream)));
}

}  // namespace tq::search
