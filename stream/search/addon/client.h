// AddonClient: the only way the system talks to addons. It fetches and checks
// manifests and reads the catalog, meta, stream and subtitles resources below
// an addon's base address, every request under the addon address policy
// (policy.h), with a byte cap and a deadline, at most two redirects (each
// checked again) and a budget on requests to private and loopback addresses.
// Every failure a person may see is one sentence: an addonURLError (policy,
// transport, size), an addonHTTPError (the addon answered 400 or more), an
// ErrAddonInvalid wrap (not addon data) or "addon reported: ..." (the
// addon's own failure report).
//
// One client serves every handler and fan-out task at once; the budget and
// the per-request dial notes have locks of their own.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/places.h"
#include "platform/http/client.h"
#include "search/addon/policy.h"
#include "search/addon/protocol.h"

namespace tq::search {

// The addon answered with a status of 400 or more: "addon answered N".
extern const ErrorKind kAddonHTTPError;
Error addonHTTPError(int status);
// The status of the addonHTTPError inside err, or 0.
int addonHTTPStatus(const Error& err);

// Limits of the client (the addon list reports them too).
inline constexpr size_t kAddonManifestMaxBytes = 262144;
inline constexpr std::chrono::seconds kAddonManifestTimeout{8};
inline constexpr size_t kAddonResponseMaxBytes = 4194304;
inline constexpr std::chrono::seconds kAddonResourceTimeout{15};
// Answers the client reads (decodes) at once, whatever the number of
// requests: reading one costs up to its decode budget (addonDecodeBudget),
// and a search's catalogs answer together.
inline constexpr int kAddonReadsAtOnce = 2;
inline constexpr int kAddonMaxRedirects = 2;
inline constexpr int kAddonPrivateBudget = 12;
inline constexpr std::chrono::seconds kAddonPrivateWindow{60};

// The sentence of a request whose deadline passed before the addon answered.
inline constexpr std::string_view kAddonTimeoutSentence = "That addon did not answer in time.";

// A sliding-window count of events. With a limit of 0 or less every event is allowed.
class addonRateLimiter {
 public:
  using clockFn = std::function<std::chrono::steady_clock::time_point()>;
  addonRateLimiter(int limit, std::chrono::nanoseconds window, clockFn now);

  // Drops the events not later than now minus the window; records now and
  // answers yes unless `limit` events are left.
  bool allow();

 private:
  std::mutex mu_;
  const int limit_;
  const std::chrono::nanoseconds window_;
  const clockFn now_;
  std::deque<std::chrono::steady_clock::time_point> events_;
};
using addonRateLimiterPtr = std::shared_ptr<addonRateLimiter>;

// The query-value shape of a resource's extra parameters.
using addonExtras = std::map<std::string, std::vector<std::string>>;

// The base address of an addon URL: trimmed, without a trailing
// "/manifest.json" (any letter case) and without a trailing "/".
std::string addonBase(std::string_view raw);
// base/resource/type/id[/extras].json, each part escaped as one path segment.
std::string addonResourceURL(std::string_view base, std::string_view resource, std::string_view type,
                             std::string_view id, const addonExtras& extras);
// key=value pairs in key order joined by "&", both escaped by escapeExtra.
std::string addonExtraSegment(const addonExtras& extras);
// Query escaping with a blank, and a plus sign, written as %20 and %2B.
std::string escapeExtra(std::string_view s);

class AddonClient {
 public:
  // The limiter may be null: then there is no private-address budget.
  AddonClient(addonPolicy policy, addonRateLimiterPtr limiter);
  ~AddonClient();
  AddonClient(const AddonClient&) = delete;
  AddonClient& operator=(const AddonClient&) = delete;

  const addonPolicy& policy() const { return policy_; }

  Result<AddonManifest> FetchManifest(const ContextPtr& ctx, std::string_view addonURL);
  // The resources. Each list holds at most its cap (protocol.h); `notRead`,
  // when given, is set to the number of elements the answer lists past it (a
  // meta tells its videos' in videosNotRead). A catalog's metas are those
  // with a name.
  Result<std::vector<AddonMeta>> Catalog(const ContextPtr& ctx, std::string_view addonURL, std::string_view type,
                                         std::string_view catalogID, const addonExtras& extras,
                                         size_t* notRead = nullptr);
  Result<AddonMeta> Meta(const ContextPtr& ctx, std::string_view addonURL, std::string_view type,
                         std::string_view id);
  Result<std::vector<AddonStream>> Streams(const ContextPtr& ctx, std::string_view addonURL, std::string_view type,
                                           std::string_view id, size_t* notRead = nullptr);
  Result<std::vector<AddonSubtitle>> Subtitles(const ContextPtr& ctx, std::string_view addonURL,
                                               std::string_view type, std::string_view id,
                                               const addonExtras& extras, size_t* notRead = nullptr);

  struct dialNote;

 private:
  // One bounded GET; the body of a good answer, at most `cap` bytes.
  Result<std::string> get(const ContextPtr& ctx, const std::string& address, size_t cap);
  void chargeIfPrivate(dialNote& note);
  Status budgetForPrivate(std::string_view host);
  Status judgeConnect(const ContextPtr& ctx, const http::ConnectTarget& target);
  // One resource's answer of at most `cap` bytes, read into T under one of
  // the reading places; the addon's own failure report is an error.
  template <class T>
  Result<T> resource(const ContextPtr& ctx, std::string_view addonURL, std::string_view name, std::string_view type,
                     std::string_view id, const addonExtras& extras, size_t cap);
  // The body's first JSON value into `out`, under a reading place taken
  // within ctx; anything unreadable is not addon JSON.
  template <class T>
  Status decode(const ContextPtr& ctx, std::string_view body, size_t cap, T& out);

  const addonPolicy policy_;
  const addonRateLimiterPtr limiter_;
  Places reads_{kAddonReadsAtOnce};
  // The requests in flight, by their context, with what their connections reached.
  std::mutex notesMu_;
  std::map<const Context*, std::shared_ptr<dialNote>> notes_;
  std::unique_ptr<http::HttpClient> hc_;  // last: its transfers use the members above
};
using AddonClientPtr = std::shared_ptr<AddonClient>;

// The policy from the environment and a budget of 12 per 60 seconds.
AddonClientPtr NewAddonClient(addonPolicy policy);
AddonClientPtr NewAddonClientWith(addonPolicy policy, addonRateLimiterPtr limiter);

}  // namespace tq::search
