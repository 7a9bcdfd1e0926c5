/*
 * Packs a service's answer into an error chain and finds it again. The readable text goes on the
 * outer error, and a cause node directly under it holds the fields in a form that can be split.
 * Matching compares the addresses of kind objects, so two kinds with equal names stay distinct.
 */
#include "platform/http/service_status.h"

#include <charconv>

#include <fmt/format.h>

namespace tq::http {

namespace {

// The fields ride in a cause node of their own. Layout: status, method and
// target each ended by a line feed, then the body.
const ErrorKind kServiceStatusFields{"service status fields"};

}  // namespace

std::string ServiceStatus::text() const {
  if (body.empty()) return fmt::format("{} {}: status {}", method, target, status);
  return fmt::format("{} {}: status {}: {}", method, target, status, body);
}

Error serviceStatusError(const ErrorKind& kind, const ServiceStatus& s) {
  std::string fields = fmt::format("{}\n{}\n{}\n{}", s.status, s.method, s.target, s.body);
  return Error(kind, s.text(), Error(kServiceStatusFields, std::move(fields)));
}

std::optional<ServiceStatus> findServiceStatus(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() != &kind || e->cause() == nullptr || e->cause()->kind() != &kServiceStatusFields) continue;
    const std::string& f = e->cause()->text();
    // Only the first three line feeds separate fields, so the body may hold more, but method and
    // target must hold none.
    const size_t a = f.find('\n');
    const size_t b = a == std::string::npos ? a : f.find('\n', a + 1);
    const size_t c = b == std::string::npos ? b : f.find('\n', b + 1);
    if (c == std::string::npos) return std::nullopt;
    ServiceStatus out;
    std::from_chars(f.data(), f.data() + a, out.status);
    out.method = f.substr(a + 1, b - a - 1);
    out.target = f.substr(b + 1, c - b - 1);
    out.body = f.substr(c + 1);
    return out;
  }
  return std::nullopt;
}

}  // namespace tq::http
