/*
 * Fetches and decodes addon answers. A manifest or resource call builds its address, get() checks
 * it, sends one GET and turns a failure into a sentence, and decode() reads the JSON while holding
 * one of a few reading places. An address is judged as a URL before sending and on each redirect,
 * and as a resolved IP address when a connection is made. The connect guard and the request share
 * a dial note, found by the request's context, so that a connection to a private address can be
 * counted in the rate limiter after the transfer.
 */
#include "search/addon/client.h"

#include <charconv>

#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "platform/url/escape.h"
#include "platform/url/idna.h"
#include "search/base/addresses.h"
#include "search/base/json_reply.h"

namespace tq::search {

const ErrorKind kAddonHTTPError{"addon answered with a failing status"};

namespace {

// Kind of the inner cause that carries the bare number, so addonHTTPStatus() need not parse the
// sentence.
const ErrorKind kAddonHTTPStatus{"addon status"};

using namespace std::chrono_literals;

http::Headers addonHeaders() {
  http::Headers h;
  h.set("Accept", "application/json");
  h.set("User-Agent", fmt::format("Vesk.It/1.0 (+{}; Stremio addon protocol client)", kProductURL));
  return h;
}

// Returns e itself when it has no cause. The pointer leads into e's own chain, so it must not
// outlive e.
const Error* innermost(const Error& e) {
  const Error* p = &e;
  while (p->cause() != nullptr) p = p->cause();
  return p;
}

// The URL as it is fetched: the host name beyond ASCII in its IDNA lookup
// form, with the whole URL check run again on that form, so that what goes
// to libcurl is what was judged. The mapped name then resolves, and its
// addresses are judged at connect, exactly as the same name typed in ASCII,
// whatever locale the process runs in. The check refuses a name whose lookup
// form is not a host name ("pub.test：22" would map to "pub.test:22", a port
// it never saw).
Result<url::Url> fetchedURL(const addonPolicy& policy, std::string_view raw) {
  auto checked = policy.checkAddonURL(raw);
  if (!checked) return checked;
  const std::string host = checked->hostname();
  auto ascii = url::idnaLookupName(host);
  if (!ascii) return fail(addonURLError("That is not a URL."));
  // An unchanged name was already judged in the form that is fetched; only a changed one needs the
  // second check.
  if (*ascii == host) return checked;
  url::Url mapped = *checked;
  // hostname() leaves the port out, so it has to be put back: "bücher.example:8080" becomes
  // "xn--bcher-kva.example:8080".
  const std::string port = checked->port();
  mapped.host = port.empty() ? *ascii : *ascii + ":" + port;
  return policy.checkAddonURL(mapped.string());
}

// Asks both the error and the context, because a transfer ended by the context's deadline may
// surface as some other transport error.
bool deadlinePassed(const ContextPtr& ctx, const Error& err) {
  if (err.is(kDeadlineExceeded) || err.is(http::kTimeout)) return true;
  auto why = ctx->err();
  return why && why->is(kDeadlineExceeded);
}

}  // namespace

Error addonHTTPError(int status) {
  return Error(kAddonHTTPError, fmt::format("addon answered {}", status), Error(kAddonHTTPStatus, std::to_string(status)));
}

int addonHTTPStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    // Kinds are compared by address, and both the outer error and its direct cause must match.
    // Walking the chain finds the status under further wrapping too.
    if (e->kind() != &kAddonHTTPError || e->cause() == nullptr || e->cause()->kind() != &kAddonHTTPStatus) continue;
    const std::string& t = e->cause()->text();
    // from_chars leaves this at 0 when the text does not start with a number.
    int status = 0;
    std::from_chars(t.data(), t.data() + t.size(), status);
    return status;
  }
  return 0;
}

// A null clock means the steady clock, which changes to the system's time do not move.
addonRateLimiter::addonRateLimiter(int limit, std::chrono::nanoseconds window, clockFn now)
    : limit_(limit), window_(window), now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

bool addonRateLimiter::allow() {
  if (limit_ <= 0) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // Read under the lock, so that times enter the queue in order and the front stays the oldest.
  const auto now = now_();
  while (!events_.empty() && events_.front() <= now - window_) events_.pop_front();
  // A refused event is not recorded, so repeated tries do not prolong the wait. With 12 per 60
  // seconds, twelve events at second 0 refuse one at second 59; at second 60 they have all dropped
  // out.
  if (static_cast<int>(events_.size()) >= limit_) return false;
  events_.push_back(now);
  return true;
}

std::string addonBase(std::string_view raw) {
  std::string_view s = text::trimSpace(raw);
  if (s.ends_with('/')) s.remove_suffix(1);
  constexpr std::string_view kSuffix = "/manifest.json";
  // The size test must come first: on a shorter string the subtraction would wrap around and
  // substr would throw.
  if (s.size() >= kSuffix.size() && text::equalFoldAscii(s.substr(s.size() - kSuffix.size()), kSuffix)) {
    s.remove_suffix(kSuffix.size());
  }
  if (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

// The escaping writes a real plus as %2B, so any "+" left stands for a blank: "a b+c" becomes
// "a+b%2Bc", then "a%20b%2Bc".
std::string escapeExtra(std::string_view s) { return text::replaceAll(url::queryEscape(s), "+", "%20"); }

std::string addonExtraSegment(const addonExtras& extras) {
  std::vector<std::string> pairs;
  // A key with several values is repeated and a key with none adds nothing: genre {a, b} and skip
  // {100} give "genre=a&genre=b&skip=100".
  for (const auto& [key, values] : extras) {
    for (const auto& value : values) pairs.push_back(escapeExtra(key) + "=" + escapeExtra(value));
  }
  return text::join(pairs, "&");
}

std::string addonResourceURL(std::string_view base, std::string_view resource, std::string_view type,
                             std::string_view id, const addonExtras& extras) {
  // The base goes in as it stands, so callers pass it through addonBase() first.
  std::string out = fmt::format("{}/{}/{}/{}", base, url::pathEscape(resource), url::pathEscape(type), url::pathEscape(id));
  // The pairs are already escaped; escaping the segment again would turn each "%" into "%25".
  if (!extras.empty()) out += "/" + addonExtraSegment(extras);
  out += ".json";
  return out;
}

// Shared ownership keeps a note alive for a connect guard that still holds it after get() has
// removed the map entry.
struct AddonClient::dialNote {
  std::mutex mu;
  bool privateDial = false;  // a fresh connection went to a private or loopback address
};

AddonClient::AddonClient(addonPolicy policy, addonRateLimiterPtr limiter)
    : policy_(policy), limiter_(std::move(limiter)) {
  http::ClientOptions o;
  // Through a proxy the connection would go to the proxy, and the connect guard would judge that
  // address instead of the addon's.
  o.proxy = http::ProxyMode::None;
  o.http2 = false;
  o.idleConnectionAge = 60s;
  o.maxConnectionsPerHost = 16;
  // libcurl's connect phase includes the TLS handshake and cannot time the
  // two apart, so one limit covers both: the dial's 5 seconds and the
  // handshake's 8 together, which cuts neither short.
  o.connectTimeout = 13s;
  o.responseHeaderTimeout = 12s;
  o.redirect = [this](const url::Url& next, int viaCount, http::ClientRequest& nextRequest) -> http::RedirectDecision {
    // The count includes the first request: it is 1 at the first redirect and 2 at the second, and
    // a third arrives with 3 and is refused.
    if (viaCount >= kAddonMaxRedirects + 1) return {http::RedirectAction::Fail, "That address redirects too many times."};
    auto target = fetchedURL(policy_, next.string());
    if (!target) return {http::RedirectAction::Fail, target.error().text()};
    // The checked form replaces the address the redirect gave, so a host beyond ASCII is followed
    // in its mapped form.
    nextRequest.url = target->string();
    nextRequest.header = addonHeaders();  // nothing of the first request travels on
    return {};
  };
  o.connectGuard = [this](const ContextPtr& ctx, const http::ConnectTarget& target) {
    return judgeConnect(ctx, target);
  };
  hc_ = std::make_unique<http::HttpClient>(std::move(o));
}

AddonClient::~AddonClient() = default;

Status AddonClient::judgeConnect(const ContextPtr& ctx, const http::ConnectTarget& target) {
  // A refused address returns here, before the note is marked, so it costs nothing from the
  // budget.
  if (auto st = policy_.checkAddonConnect(target.address, target.port); !st) return st;
  std::shared_ptr<dialNote> note;
  {
    std::lock_guard<std::mutex> lock(notesMu_);
    // This finds the note only if the guard is given the same context object that get() passed to
    // send(). Without an entry the connection is still judged, just not noted. The map's lock is
    // released before the note's is taken.
    if (auto it = notes_.find(ctx.get()); it != notes_.end()) note = it->second;
  }
  if (note && isPrivateOrLoopback(target.address)) {
    std::lock_guard<std::mutex> lock(note->mu);
    note->privateDial = true;
  }
  return {};
}

void AddonClient::chargeIfPrivate(dialNote& note) {
  bool charge = false;
  {
    std::lock_guard<std::mutex> lock(note.mu);
    charge = note.privateDial;
  }
  // When the window is already full, allow() records nothing and its answer is dropped.
  if (charge && limiter_) (void)limiter_->allow();  // never refuses a request already made
}

// Only an IP literal can be refused here, before anything is sent. A host name passes, since its
// addresses are known only at connect, where the dial note takes over.
Status AddonClient::budgetForPrivate(std::string_view host) {
  auto ip = parseIp(host);
  if (!ip || !isPrivateOrLoopback(*ip) || !limiter_) return {};
  if (limiter_->allow()) return {};
  return fail(addonURLError("Too many addon addresses have been tried recently. Wait a minute and try again."));
}

Result<std::string> AddonClient::get(const ContextPtr& parent, const std::string& address, size_t cap) {
  auto target = fetchedURL(policy_, address);
  if (!target) return fail(target.error());

  // The request's own context keys its dial note for the connect guard.
  ContextPtr ctx = Context::withCancel(parent ? parent : Context::background());
  auto note = std::make_shared<dialNote>();
  {
    std::lock_guard<std::mutex> lock(notesMu_);
    // Entered before send(), because the guard looks it up while the connection is being made.
    notes_[ctx.get()] = note;
  }
  // Removes the entry on every return path. Being declared after ctx, it runs before ctx is
  // released, so the key cannot yet belong to a new context.
  struct forget {
    AddonClient* self;
    const Context* key;
    ~forget() {
      std::lock_guard<std::mutex> lock(self->notesMu_);
      self->notes_.erase(key);
    }
  } forgetNote{this, ctx.get()};

  http::ClientRequest req;
  req.url = target->string();
  req.header = addonHeaders();
  // One byte past the cap tells a body that just fits from one cut short: with a cap of 262144, a
  // body of 262145 bytes is refused below.
  auto res = hc_->send(ctx, req, cap + 1);
  // Comes before the result is examined, since a request that failed may have reached a private
  // address all the same.
  chargeIfPrivate(*note);
  if (!res) {
    const Error& err = res.error();
    // Tested first: a refusal from the connect guard comes back inside a transport error, and the
    // general cases below would replace its sentence.
    if (const Error* refusal = findAddonURLError(err)) return fail(*refusal);
    if (err.is(http::kRedirect)) {
      // A refusal of the redirect check carries its sentence innermost.
      const Error* inner = innermost(err);
      if (inner->kind() == &http::kRedirect) return fail(addonURLError(inner->text()));
    }
    if (err.is(http::kInvalidRequest)) return fail(addonURLError("That address could not be requested."));
    if (err.is(http::kBodyRead)) {
      // Body errors are handled before the general deadline test, so that a timeout after the
      // answer began gets its own sentence.
      if (deadlinePassed(ctx, err)) return fail(addonURLError("That addon stopped responding partway through."));
      return fail(addonURLError("That addon's response could not be read."));
    }
    if (err.is(http::kResolve)) return fail(addonURLError("That host name could not be resolved."));
    if (deadlinePassed(ctx, err)) return fail(addonURLError(kAddonTimeoutSentence));
    return fail(addonURLError("Could not reach that addon."));
  }
  // The status is looked at before the size, so a failing answer with an oversized body is
  // reported by its status.
  if (res->status >= 400) return fail(addonHTTPError(res->status));
  if (res->body.size() > cap) {
    return fail(addonURLError(
        fmt::format("That addon's response is larger than {} and was refused.", humanSize(static_cast<int64_t>(cap)))));
  }
  return std::move(res->body);
}

namespace {

// Only an object is a manifest; a null or a list reads as nothing.
struct manifestAnswer {
  AddonManifest manifest;
  bool object = false;
};
Status readJson(const json::Node& v, manifestAnswer& a) {
  a.object = v.isObject();
  // Runs for a value of any type; the object flag decides later whether the manifest counts.
  return readJson(v, a.manifest);
}

}  // namespace

template <class T>
Status AddonClient::decode(const ContextPtr& ctx, std::string_view body, size_t cap, T& out) {
  // Held until the function returns, so it must stay in scope during decoding. The wait for a
  // place runs on the same deadline as the fetch, hence the timeout sentence on failure.
  auto place = reads_.take(ctx);
  if (!place) return fail(addonURLError(kAddonTimeoutSentence));
  if (auto st = json::decodeFirst(body, out, addonDecodeBudget(cap)); !st) {
    return fail(Error(ErrAddonInvalid, "not a valid addon manifest: the response was not addon JSON", st.error()));
  }
  return {};
}

Result<AddonManifest> AddonClient::FetchManifest(const ContextPtr& parent, std::string_view addonURL) {
  // The host as it is fetched: full-width digits are an IP literal too.
  auto target = fetchedURL(policy_, addonURL);
  if (!target) return fail(target.error());
  // Precedes the request, so an exhausted budget sends nothing.
  if (auto st = budgetForPrivate(target->hostname()); !st) return fail(st.error());
  // One deadline covers both the fetch and the wait for a reading place.
  ContextPtr ctx = Context::withTimeout(parent ? parent : Context::background(), kAddonManifestTimeout);
  auto body = get(ctx, addonBase(addonURL) + "/manifest.json", kAddonManifestMaxBytes);
  if (!body) return fail(body.error());
  manifestAnswer answer;
  if (auto st = decode(ctx, *body, kAddonManifestMaxBytes, answer); !st) return fail(st.error());
  if (auto st = validateManifest(answer.object ? &answer.manifest : nullptr); !st) return fail(st.error());
  return std::move(answer.manifest);
}

// T must have a string member err. Unlike FetchManifest(), this does not ask the budget first: a
// private connection made here is only counted afterwards.
template <class T>
Result<T> AddonClient::resource(const ContextPtr& parent, std::string_view addonURL, std::string_view name,
                                std::string_view type, std::string_view id, const addonExtras& extras, size_t cap) {
  ContextPtr ctx = Context::withTimeout(parent ? parent : Context::background(), kAddonResourceTimeout);
  auto body = get(ctx, addonResourceURL(addonBase(addonURL), name, type, id, extras), cap);
  if (!body) return fail(body.error());
  T answer;
  if (auto st = decode(ctx, *body, cap, answer); !st) return fail(st.error());
  // An addon can report failure inside an answer with a good status, so this is checked before the
  // lists are used.
  if (!answer.err.empty()) return failf("addon reported: {}", answer.err);
  return answer;
}

namespace {

// Called only after a successful read, so on failure the caller's number keeps its old value.
void tell(size_t* notRead, size_t n) {
  if (notRead) *notRead = n;
}

}  // namespace

Result<std::vector<AddonMeta>> AddonClient::Catalog(const ContextPtr& ctx, std::string_view addonURL,
                                                    std::string_view type, std::string_view catalogID,
                                                    const addonExtras& extras, size_t* notRead) {
  auto answer =
      resource<addonCatalogResponse>(ctx, addonURL, "catalog", type, catalogID, extras, kAddonResponseMaxBytes);
  if (!answer) return fail(answer.error());
  tell(notRead, answer->metasNotRead);
  return std::move(answer->metas);
}

Result<AddonMeta> AddonClient::Meta(const ContextPtr& ctx, std::string_view addonURL, std::string_view type,
                                    std::string_view id) {
  auto answer = resource<addonMetaResponse>(ctx, addonURL, "meta", type, id, {}, kAddonResponseMaxBytes);
  if (!answer) return fail(answer.error());
  // An answer without a meta is a failure, whereas an empty list from the other resources is a
  // success.
  if (!answer->meta) return fail(addonInvalid("no meta in response"));
  return std::move(*answer->meta);
}

Result<std::vector<AddonStream>> AddonClient::Streams(const ContextPtr& ctx, std::string_view addonURL,
                                                      std::string_view type, std::string_view id, size_t* notRead) {
  auto answer = resource<addonStreamResponse>(ctx, addonURL, "stream", type, id, {}, kAddonResponseMaxBytes);
  if (!answer) return fail(answer.error());
  tell(notRead, answer->streamsNotRead);
  return std::move(answer->streams);
}

Result<std::vector<AddonSubtitle>> AddonClient::Subtitles(const ContextPtr& ctx, std::string_view addonURL,
                                                          std::string_view type, std::string_view id,
                                                          const addonExtras& extras, size_t* notRead) {
  auto answer =
      resource<addonSubtitlesResponse>(ctx, addonURL, "subtitles", type, id, extras, kAddonResponseMaxBytes);
  if (!answer) return fail(answer.error());
  tell(notRead, answer->subtitlesNotRead);
  return std::move(answer->subtitles);
}

AddonClientPtr NewAddonClientWith(addonPolicy policy, addonRateLimiterPtr limiter) {
  return std::make_shared<AddonClient>(policy, std::move(limiter));
}

// Each call creates a limiter of its own; clients that should share one budget need
// NewAddonClientWith() with the same limiter.
AddonClientPtr NewAddonClient(addonPolicy policy) {
  return NewAddonClientWith(policy,
                            std::make_shared<addonRateLimiter>(kAddonPrivateBudget, kAddonPrivateWindow, nullptr));
}

}  // namespace tq::search
