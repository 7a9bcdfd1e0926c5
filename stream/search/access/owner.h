// The owner policy and the owner-only route wrappers. The owner is the person
// whose own media services this instance fronts; `isOwner` is the one owner
// test of the whole program, and owner-only routes answer everyone else with
// the same 404 (`ownerNotFound`) so that they do not reveal that they exist.
// Owner answers go through `privateWriter`, which keeps them out of shared
// caches; so do the answers the sign-in check admits (auth.h).
//
// The policy is built once at start and only read afterwards; the functions
// here are safe from many request threads. A privateWriter belongs to one
// request. Wrapped handlers keep a reference to the authConfig, which must
// outlive them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace tq::search {

struct authConfig;
struct session;

// Who the owner is: identity-provider subjects (exact, case-sensitive) and
// verified e-mail addresses (trimmed, lower-cased).
struct ownerPolicy {
  std::set<std::string> subs;
  std::set<std::string> emails;

  // At least one subject or one address is listed.
  bool configured() const { return !subs.empty() || !emails.empty(); }
  // The session's subject is listed, or its verified address is.
  bool matches(const session& s) const;
  // The sentence of the start-up line for this policy.
  std::string describe() const;
};

// The non-empty entries of a list separated by commas and white space.
std::set<std::string> splitOwnerList(std::string_view raw);
ownerPolicy loadOwnerPolicyFromValues(std::string_view subs, std::string_view emails);
// From VESKIT_OWNER_SUB and VESKIT_OWNER_EMAIL.
ownerPolicy loadOwnerPolicy(const std::function<std::string(std::string_view)>& env);

// Sign-in is enabled and an owner is configured.
bool ownerConfigured(const authConfig& cfg);
// The request is the owner's. Looks up no session (and calls no identity
// provider) while sign-in or the owner policy is not configured.
bool isOwner(const authConfig& cfg, http::Request& r);
// What isOwner would answer, when that can be told without calling the
// identity provider (see sessionFromLocal); nullopt otherwise.
std::optional<bool> isOwnerLocal(const authConfig& cfg, http::Request& r);
// Writes the owner-boundary line of start-up.
void logOwnerPolicy(const authConfig& cfg);

// The refusal of every owner-only route: 404 {"error":"not found"}, no-store.
void ownerNotFound(http::ResponseWriter& w);

// How a privateWriter rewrites the handler's Cache-Control.
enum class privacy {
  // An owner answer: "no-store, private", whatever the handler set.
  noStore,
  // An answer that needed a session: the handler's directives, with "public"
  // made "private" ("private" alone when it set none, or nothing that keeps
  // shared caches out), so its max-age still holds in the caller's browser.
  perUser,
};

// The handler's Cache-Control directives with "public" made "private";
// "private" is added when none of them already keeps a shared cache out.
std::string perUserCacheControl(const http::Headers& h);

// Marks the answer private when its status goes out: Cache-Control as `kind`
// says, Vary Cookie and Authorization added (each once). Offers no flushing
// and no connection takeover; owned bodies are passed on as such (so a
// slow client holds no thread).
class privateWriter : public http::ResponseWriter, public http::SharedBodyWriter {
 public:
  explicit privateWriter(http::ResponseWriter& inner, privacy kind = privacy::noStore) : inner_(inner), kind_(kind) {}
  privateWriter(const privateWriter&) = delete;
  privateWriter& operator=(const privateWriter&) = delete;

  http::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  Status write(std::string_view data) override;
  // Passes owned bytes on as such (so a slow client holds no thread).
  Status writeShared(SharedBytes data) override;

 private:
  http::ResponseWriter& inner_;
  privacy kind_;
  bool done_ = false;
};

// A handler of an owner route that also receives the signed-in user name.
using userHandler = std::function<void(http::ResponseWriter&, http::Request&, const std::string& user)>;

// The owner reaches next through a privateWriter; everyone else gets ownerNotFound.
http::Handler requireOwner(const authConfig& cfg, http::Handler next);
// As requireOwner, and next receives the owner's user name (never empty).
http::Handler requireOwnerUser(const authConfig& cfg, userHandler next);

}  // namespace tq::search
