/*
 * Sends one call to a media manager and turns whatever happens into either a body or an error
 * whose kind says which stage failed. The constructor fixes the base address, the key and the HTTP
 * client; exchange() builds each request from them, sends it and checks the outcome in order:
 * transport, status, then size. The small error functions wrap and unwrap these outcomes so that
 * callers can test the kind instead of the text. The readJson and writeJson overloads map the
 * shared wire records to and from JSON.
 */
#include "search/managers/arr_client.h"

#include <fmt/format.h>

#include "platform/core/log.h"
#include "platform/http/service_status.h"
#include "platform/text/strings.h"

namespace tq::search {

using namespace std::chrono_literals;

const ErrorKind kArrHTTPError{"media manager status"};
const ErrorKind kArrTransportError{"media manager transport"};
const ErrorKind kArrNoAPIKey{"no api key configured"};

namespace {

constexpr auto kArrClientTimeout = 60s;

}  // namespace

std::string arrHTTPError::text() const { return http::ServiceStatus{Status, Method, Path, Body}.text(); }

Error arrHTTPError::error() const { return http::serviceStatusError(kArrHTTPError, {Status, Method, Path, Body}); }

std::optional<arrHTTPError> asArrHTTPError(const Error& err) {
  // The search goes by kind, so a failing status recorded under another kind gives nothing here.
  auto s = http::findServiceStatus(err, kArrHTTPError);
  if (!s) return std::nullopt;
  return arrHTTPError{s->status, std::move(s->method), std::move(s->target), std::move(s->body)};
}

Error arrTransportError(const Error& cause) { return Error(kArrTransportError, cause.text(), cause); }

Error errArrNoAPIKey() { return Error(kArrNoAPIKey, "no api key configured"); }

Status readJson(const json::Node& v, arrSystemStatus& s) {
  return json::ObjectReader(v)
      .field("appName", s.appName)
      .field("instanceName", s.instanceName)
      .field("version", s.version)
      .done();
}

Status readJson(const json::Node& v, arrHealthEntry& e) {
  return json::ObjectReader(v)
      .field("source", e.source)
      .field("type", e.type)
      .field("message", e.message)
      .field("wikiUrl", e.wikiUrl)
      .done();
}

Status readJson(const json::Node& v, arrRootFolder& f) {
  return json::ObjectReader(v)
      .field("id", f.id)
      .field("path", f.path)
      .field("accessible", f.accessible)
      .field("name", f.name)
      .done();
}

Status readJson(const json::Node& v, arrProfile& p) {
  return json::ObjectReader(v).field("id", p.id).field("name", p.name).done();
}

void writeJson(json::JsonWriter& w, const arrCommand& c) {
  w.beginObject();
  w.field("name", c.name);
  w.fieldOpt("movieIds", c.movieIds);
  w.fieldOpt("seriesId", c.seriesId);
  // Tested by presence, not by value, because season 0 must reach the service; fieldOpt would drop
  // it as it drops a zero seriesId.
  if (c.seasonNumber) w.field("seasonNumber", *c.seasonNumber);
  w.fieldOpt("episodeIds", c.episodeIds);
  w.fieldOpt("artistId", c.artistId);
  w.fieldOpt("albumIds", c.albumIds);
  w.endObject();
}

arrClient::arrClient(std::string api, std::string app, int minMajor, const arrConfig& cfg)
    : baseURL_(std::string(text::trimRight(cfg.BaseURL, "/"))),
      apiKey_(cfg.APIKey),
      api_(std::move(api)),
      app_(std::move(app)),
      minMajor_(minMajor),
      hc_(cfg.HTTPClient),
      rootFolder_(cfg.RootFolder),
      qualityID_(cfg.QualityProfileID),
      metadataID_(cfg.MetadataProfileID) {
  if (!hc_) {
    // The key goes with every call, so a redirect is followed only on the
    // configured server and only for a read.
    http::ClientOptions options{.timeout = kArrClientTimeout};
    // Uses the member app_, since the parameter app was already moved from in the initialiser
    // list.
    options.server = http::ConfiguredServer{cfg.Name.empty() ? app_ : cfg.Name, baseURL_};
    hc_ = std::make_shared<http::HttpClient>(std::move(options));
  }
}

void arrLogCut(std::string_view who, std::string_view path, size_t cap, const json::ListTally& tally) {
  if (tally.cut == 0) return;
  logf("{}: {} listed more than {} entries; {} were left out", who, path, cap, tally.cut);
}

Error arrClient::libraryReadsBusy(const ContextPtr& ctx) {
  // The fallback text covers a context that reports no error of its own; the result wraps `ended`,
  // so its kind can still be found.
  const Error ended = ctx->err().value_or(Error("context ended"));
  return arrTransportError(Error(
      fmt::format("{} while {} other listings of this instance were read", ended.text(), kArrLibraryReadsAtOnce),
      ended));
}

Result<std::string> arrClient::exchange(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                        size_t limit, const url::Values& query,
                                        const std::optional<std::string>& jsonBody) {
  if (apiKey_.empty()) return fail(errArrNoAPIKey());
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + "/api/" + api_ + "/" + std::string(text::trimLeft(path, "/"));
  if (!query.empty()) req.url += "?" + url::encodeValues(query);
  req.header.set("X-Api-Key", apiKey_);
  req.header.set("Accept", "application/json");
  if (jsonBody) {
    req.header.set("Content-Type", "application/json");
    req.body = *jsonBody;
  }
  // One byte more than allowed is asked for, so that a body of exactly `limit` bytes can be told
  // from a longer one.
  auto resp = hc_->send(ctx, req, limit + 1);
  if (!resp) {
    // A request that could not be formed was never sent, so it must not be reported as a service
    // that gave no reply.
    if (resp.error().is(http::kInvalidRequest)) return fail(resp.error());
    return fail(arrTransportError(resp.error()));
  }
  // Checked before the size, so a failing reply with a huge body is still reported by its status.
  if (resp->status < 200 || resp->status > 299) {
    return fail(arrHTTPError{resp->status, req.method, std::string(path), http::bodySnippet(resp->body)}.error());
  }
  if (resp->body.size() > limit) return failf("{} {}: reply past {} bytes", req.method, path, limit);
  return std::move(resp->body);
}

}  // namespace tq::search
