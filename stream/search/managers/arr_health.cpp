// The health ladder of a media manager, and the two text helpers it uses.
#include <charconv>

#include <fmt/format.h>

#include "platform/http/server_redirect.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/managers/arr_client.h"

namespace tq::search {

namespace {

search::Health healthOf(std::string_view state, std::string version, std::string detail) {
  return search::Health{std::string(state), std::move(version), std::move(detail)};
}

constexpr size_t kShortErrorBytes = 160;

}  // namespace

// Reads the text before the first dot and accepts it only if all of it is a number: "5.2.6" gives
// 5 and "+4" gives 4, while "v5.1", ".5" and "-1.0" give nothing.
std::optional<int> arrMajorVersion(std::string_view version) {
  version = text::trimSpace(version);
  if (version.empty()) return std::nullopt;
  std::string_view head = version.substr(0, version.find('.'));
  // An optional sign is allowed, as a decimal parse takes one.
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  int major = 0;
  auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), major);
  // from_chars stops at the first non-digit without an error, so the comparison of end is what
  // refuses "5x". A number too large for int is refused through ec.
  if (head.empty() || ec != std::errc() || end != head.data() + head.size() || major < 0) return std::nullopt;
  return major;
}

// Goes from the specific to the general: an HTTP status, a refused redirect, a transport failure,
// and only then the error's own text.
std::string arrShortError(const std::optional<Error>& err) {
  if (!err) return "";
  if (auto h = asArrHTTPError(*err)) return fmt::format("HTTP {}", h->Status);
  if (auto refused = http::refusedRedirect(*err)) return *refused;
  if (err->is(kArrTransportError)) return "no answer";
  const std::string& text = err->text();
  if (text.size() <= kShortErrorBytes) return text;
  return text.substr(0, kShortErrorBytes) + "\u2026";
}

// The first step that finds a problem decides the answer, and no request is sent until both key
// and address are present.
search::Health arrClient::health(const ContextPtr& ctx) {
  if (apiKey_.empty()) {
    return healthOf(HealthNotConfigured, "",
                  "no API key set for " + app_ + " \u2014 copy it from its Settings \u2192 General page");
  }
  if (baseURL_.empty()) return healthOf(HealthNotConfigured, "", "no address set for " + app_);

  arrSystemStatus status;
  if (Status st = get(ctx, "system/status", kArrRecordLimit, {}, status); !st) {
    auto h = asArrHTTPError(st.error());
    // Without an HTTP status there is no answer to judge, so the failure counts as unreachable.
    if (!h) {
      return healthOf(HealthUnreachable, "",
                      http::refusedRedirectOr(st.error(), "could not reach " + app_ + " at " + baseURL_));
    }
    if (h->Status == 401 || h->Status == 403) {
      return healthOf(HealthAuthFailed, "",
                    "the API key for " + app_ + " was rejected \u2014 check it against Settings \u2192 General");
    }
    // Something answered, but it does not offer this path or method, which points to a wrong
    // address or another API rather than an outage.
    if (h->Status == 404 || h->Status == 405 || h->Status == 410) {
      return healthOf(HealthIncompatible, "",
                    fmt::format("this address answers, but does not speak the {} API {} \u2014 check the URL and "
                                "that it is a recent {}",
                                app_, api_, app_));
    }
    // Other codes, such as 500 or 503, count as degraded: the service was reached but did not do
    // its work.
    return healthOf(HealthDegraded, "", fmt::format("{} answered its status check with HTTP {}", app_, h->Status));
  }
  // Comes before the version check, because another application's version says nothing about this
  // one. An empty name is let through and left to the version check.
  if (!status.appName.empty() && !text::equalFold(status.appName, app_)) {
    return healthOf(HealthIncompatible, status.version,
                  fmt::format("this address is {}, not {} \u2014 check the port", status.appName, app_));
  }
  std::optional<int> major = arrMajorVersion(status.version);
  if (!major) {
    return healthOf(HealthIncompatible, "",
                  fmt::format("{} did not report a version we can read ({})", app_, status.version));
  }
  // Only a lower bound: a major version equal to minMajor_ or above it passes.
  if (*major < minMajor_) {
    return healthOf(HealthIncompatible, status.version,
                  fmt::format("{} {} is older than the {} v{} API this adapter speaks \u2014 upgrade {}", app_,
                              status.version, app_, minMajor_, app_));
  }

  // Entries of other types say nothing here and are dropped as they are read.
  std::vector<arrHealthEntry> entries;
  json::ListTally tally;
  // Runs during decoding, so entries of other types take up none of the kArrListCap places.
  auto counted = [](const arrHealthEntry& e) {
    const std::string type = text::toLower(e.type);
    return type == "error" || type == "warning";
  };
  if (Status st = get(ctx, "health", kArrListLimit, {}, json::capped(entries, kArrListCap, counted, &tally)); !st) {
    // The status request has already succeeded, so a failure here means degraded, not unreachable,
    // and the version is still reported.
    return healthOf(HealthDegraded, status.version,
                  app_ + " is up but its health check failed: " + arrShortError(st.error()));
  }
  arrLogCut(app_, "health", kArrListCap, tally);
  std::vector<std::string> errors, warnings;
  for (const arrHealthEntry& e : entries) {
    const std::string type = text::toLower(e.type);
    if (type == "error") errors.push_back(e.message);
    if (type == "warning") warnings.push_back(e.message);
  }
  // Errors hide warnings: one error and two warnings give a degraded state with the error's text
  // alone. Warnings by themselves leave the state healthy and only fill the detail.
  if (!errors.empty()) return healthOf(HealthDegraded, status.version, text::join(errors, "; "));
  if (!warnings.empty()) {
    return healthOf(HealthHealthy, status.version,
                  fmt::format("{} warning(s) from {}: {}", warnings.size(), app_, text::join(warnings, "; ")));
  }
  return healthOf(HealthHealthy, status.version, "");
}

}  // namespace tq::search
