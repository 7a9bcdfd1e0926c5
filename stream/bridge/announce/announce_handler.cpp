#include "bridge/announce/announce_handler.h"

#include <chrono>
#include <thread>

#include "bridge/announce/bencode.h"
#include "bridge/fetch/guarded_client.h"
#include "platform/http/request.h"
#include "platform/json/writer.h"
#include "platform/sys/encoding.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/query.h"

namespace tq::bridge {

namespace {

constexpr size_t kReplyLimit = 256 * 1024;
constexpr auto kAnnounceTimeout = std::chrono::seconds(12);

void answer(http::ResponseWriter& w, const AnnounceResp& r) {
  json::JsonWriter j;
  writeJson(j, r);
  std::string body = j.take();
  body += '\n';
  w.writeHeader(200);
  (void)w.write(body);
}

AnnounceResp refusal(std::string error) {
  AnnounceResp r;
  r.error = std::move(error);
  return r;
}

bool hex40(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<http::HttpClient> announceClient(Resolver resolve) {
  // The host test of a redirect looks the name up, so it runs as the
  // redirect check, which has the request's context (and its deadline).
  return guardedClient(
      resolve, kAnnounceTimeout,
      [](const url::Url&, int via, http::ClientRequest&) {
        if (via >= 4) return http::RedirectDecision{http::RedirectAction::Fail, "too many redirects"};
        return http::RedirectDecision{};
      },
      [resolve](const ContextPtr& ctx, const url::Url& next) -> Status {
        if (!resolvesPublic(ctx, next.hostname(), resolve)) return fail(Error("redirect to non-public host"));
        return {};
      });
}

std::string randomID(int n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    out.push_back(kAlphabet[static_cast<size_t>(ns % 36)]);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1));
  }
  return out;
}

std::string announceAddress(const url::Url& tracker, const std::string& infoHash, const std::string& peerId) {
  url::Values q;
  q["compact"] = {"1"};
  q["downloaded"] = {"0"};
  q["event"] = {"started"};
  q["info_hash"] = {infoHash};
  q["left"] = {"0"};
  q["numwant"] = {"100"};
  q["peer_id"] = {peerId};
  q["port"] = {"6881"};
  q["uploaded"] = {"0"};
  url::Url u = tracker;
  // The query goes before the fragment, and the fragment never goes on the wire.
  u.rawQuery = u.rawQuery.empty() ? url::encodeValues(q) : u.rawQuery + "&" + url::encodeValues(q);
  u.forceQuery = false;
  u.fragment.clear();
  u.rawFragment.clear();
  return u.string();
}

http::Handler announceHandler(AnnounceDeps d) {
  return [d](http::ResponseWriter& w, http::Request& r) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Access-Control-Allow-Origin", "*");
    const auto query = r.query();
    const std::string ih = text::asciiLower(text::trimSpace(url::firstValue(query, "ih")));
    if (!hex40(ih)) return answer(w, refusal("bad infohash"));
    auto tr = url::parse(url::firstValue(query, "tr"));
    if (!tr || (tr->scheme != "http" && tr->scheme != "https")) return answer(w, refusal("tracker must be http(s)"));
    // The limit covers the tracker's lookup too: a name server that never
    // answers cannot hold the announce longer, and a client that leaves
    // ends the lookup with the request.
    auto ctx = Context::withTimeout(r.ctx, kAnnounceTimeout);
    if (!resolvesPublic(ctx, tr->hostname(), d.resolve)) return answer(w, refusal("tracker not permitted"));

    const std::string address = announceAddress(*tr, *hexDecode(ih), "-TQ0001-" + randomID(12));
    http::ClientRequest req;
    req.url = address;
    req.header.set("User-Agent", "tq-bridge/1.0");
    auto res = d.client->send(ctx, req, kReplyLimit);
    if (!res) {
      if (res.error().is(http::kInvalidRequest)) return answer(w, refusal("bad request"));
      if (res.error().is(http::kBodyRead)) return answer(w, refusal("tracker read failed"));
      return answer(w, refusal("tracker unreachable"));
    }
    // The status is not looked at: trackers often answer errors bencoded.
    answer(w, parseBencodeAnnounce(res->body));
  };
}

}  // namespace tq::bridge
