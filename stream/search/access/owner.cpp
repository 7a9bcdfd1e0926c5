/*
 * Decides whether a request is the owner's and shapes the answer to match. Configured lists become
 * the sets of an ownerPolicy; a wrapped request then passes from isOwner through sessionFrom to
 * ownerPolicy::matches, and ends in ownerNotFound or in the next handler writing to a
 * privateWriter. That writer edits the headers at the first status or body, so a handler may set
 * them freely until then. isOwnerLocal takes the same steps with sessionFromLocal and may leave
 * the question open.
 */
#include "search/access/owner.h"

#include <utility>

#include "platform/core/log.h"
#include "platform/text/case.h"
#include "platform/text/strings.h"
#include "search/access/auth.h"

namespace tq::search {

// Each round skips a run of separators and then takes the text up to the next one: "a,,b" yields
// [0,1) and [3,4). Trailing separators leave an empty piece, which is dropped, and the set removes
// duplicates.
std::set<std::string> splitOwnerList(std::string_view raw) {
  std::set<std::string> out;
  auto isSep = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = 0;
  while (i < raw.size()) {
    while (i < raw.size() && isSep(raw[i])) ++i;
    std::size_t j = i;
    while (j < raw.size() && !isSep(raw[j])) ++j;
    std::string_view piece = text::trimSpace(raw.substr(i, j - i));
    if (!piece.empty()) out.emplace(piece);
    i = j;
  }
  return out;
}

ownerPolicy loadOwnerPolicyFromValues(std::string_view subs, std::string_view emails) {
  ownerPolicy p;
  p.subs = splitOwnerList(subs);
  // Addresses are folded here just as matches() folds the session's; subjects stay as written.
  for (const auto& e : splitOwnerList(emails)) p.emails.insert(text::toLower(e));
  return p;
}

ownerPolicy loadOwnerPolicy(const std::function<std::string(std::string_view)>& env) {
  return loadOwnerPolicyFromValues(env("VESKIT_OWNER_SUB"), env("VESKIT_OWNER_EMAIL"));
}

bool ownerPolicy::matches(const session& s) const {
  if (!configured()) return false;
  // Needs no verified flag, so a listed subject wins even beside an unverified address.
  if (!s.Sub.empty() && subs.contains(s.Sub)) return true;
  // An address counts only when the identity provider vouched for it;
  // otherwise anyone who can register the owner's address there would be
  // the owner.
  if (!s.Email.empty() && s.EmailOK && emails.contains(text::toLower(text::trimSpace(s.Email)))) return true;
  return false;
}

std::string ownerPolicy::describe() const {
  if (!configured()) {
    return "no owner is configured (VESKIT_OWNER_SUB and VESKIT_OWNER_EMAIL are both unset); "
           "this instance will serve none of its own media to anyone";
  }
  if (!subs.empty() && !emails.empty()) return "owner matched by OIDC subject or email address";
  if (!emails.empty()) {
    return "owner matched by email address; prefer VESKIT_OWNER_SUB if any account in your identity "
           "provider can change its own email";
  }
  return "owner matched by OIDC subject";
}

bool ownerConfigured(const authConfig& cfg) { return cfg.enabled() && cfg.Owner.configured(); }

bool isOwner(const authConfig& cfg, http::Request& r) {
  // Checked first so that no identity-provider call is made for nothing.
  if (!ownerConfigured(cfg)) return false;
  auto s = sessionFrom(cfg, r);
  return s && cfg.Owner.matches(*s);
}

// nullopt means "not known yet" and must not be taken for a refusal; only false is one.
std::optional<bool> isOwnerLocal(const authConfig& cfg, http::Request& r) {
  if (!ownerConfigured(cfg)) return false;
  localSession local = sessionFromLocal(cfg, r);
  // Tested before sess, since an absent session says nothing while the answer is unknown.
  if (!local.known) return std::nullopt;
  return local.sess && cfg.Owner.matches(*local.sess);
}

void logOwnerPolicy(const authConfig& cfg) {
  if (!cfg.enabled()) {
    logLine(
        "owner boundary: sign-in is not configured, so no request can be attributed to anyone; this "
        "instance will serve none of its own media");
    return;
  }
  logf("owner boundary: {}", cfg.Owner.describe());
}

void ownerNotFound(http::ResponseWriter& w) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(404);
  (void)w.write("{\"error\":\"not found\"}\n");
}

namespace {

// Compares whole elements, so "max-age=60" and "max-age=30" count as different.
bool listed(const std::vector<std::string>& elements, std::string_view want) {
  for (const auto& e : elements) {
    if (text::equalFoldAscii(e, want)) return true;
  }
  return false;
}

}  // namespace

std::string perUserCacheControl(const http::Headers& h) {
  std::vector<std::string> kept;
  for (std::string& d : http::listElements(h, "Cache-Control")) {
    // Renamed before the duplicate check, so "public, private" shrinks to a single "private".
    if (text::equalFoldAscii(d, "public")) d = "private";
    if (!listed(kept, d)) kept.push_back(std::move(d));
  }
  // "max-age=60" becomes "private, max-age=60", while "no-store" stays as it is.
  if (!listed(kept, "private") && !listed(kept, "no-store")) kept.insert(kept.begin(), "private");
  return text::join(kept, ", ");
}

void privateWriter::writeHeader(int status) {
  if (!done_) {
    // Later calls leave the headers alone but still reach the inner writer.
    done_ = true;
    http::Headers& h = inner_.header();
    h.set("Cache-Control", kind_ == privacy::noStore ? std::string("no-store, private") : perUserCacheControl(h));
    // An owner answer behind the sign-in check passes two of these.
    const std::vector<std::string> vary = http::listElements(h, "Vary");
    for (std::string_view name : {"Cookie", "Authorization"}) {
      if (!listed(vary, name)) h.add("Vary", name);
    }
  }
  inner_.writeHeader(status);
}

Status privateWriter::write(std::string_view data) {
  // The header rewrite must happen before the first byte, so a bare write sends the status 200
  // itself.
  if (!done_) writeHeader(200);
  return inner_.write(data);
}

Status privateWriter::writeShared(SharedBytes data) {
  if (!done_) writeHeader(200);
  return http::writeShared(inner_, std::move(data));
}

http::Handler requireOwner(const authConfig& cfg, http::Handler next) {
  return [&cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!isOwner(cfg, r)) {
      ownerNotFound(w);
      return;
    }
    // Lives on this stack frame; next must not keep a reference to it after returning.
    privateWriter pw(w);
    next(pw, r);
  };
}

http::Handler requireOwnerUser(const authConfig& cfg, userHandler next) {
  return [&cfg, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!isOwner(cfg, r)) {
      ownerNotFound(w);
      return;
    }
    // A second lookup; for a bearer token it is a cache hit.
    auto s = sessionFrom(cfg, r);
    // A listed subject or address proves the owner but not a user name, so an empty one is refused
    // here.
    if (!s || s->User.empty()) {
      ownerNotFound(w);
      return;
    }
    privateWriter pw(w);
    next(pw, r, s->User);
  };
}

}  // namespace tq::search
