// Test doubles of a channel library and a stream resolver, scriptable from
// the test thread while the engine calls them from others.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/testing/hold_gate.h"
#include "search/linear/errors.h"
#include "search/linear/source.h"

namespace tq::search::testing {

class FakeLibrary : public LinearLibrary {
 public:
  FakeLibrary(std::string provider, std::string id) : provider_(std::move(provider)), id_(std::move(id)) {}

  Result<std::vector<LinearItem>> LinearItems(const ContextPtr& ctx) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      hook = beforeAnswer_;
    }
    if (hook) hook();
    // As a server's pages would: a caller that goes away ends the call.
    if (!gate_.wait(*ctx)) return fail(ctx->err().value_or(Error("the caller went away")));
    std::lock_guard lock(mu_);
    if (err_) return fail(*err_);
    return items_;
  }
  Result<LinearCatalogue> LinearCatalogueNow(const ContextPtr& ctx) override {
    auto items = LinearItems(ctx);
    if (!items) return fail(items.error());
    std::lock_guard lock(mu_);
    return LinearCatalogue{std::move(*items), partial_};
  }
  std::string LinearLibraryID() const override { return id_; }
  std::string LinearProviderID() const override { return provider_; }

  // Answers the items as a catalogue still being built.
  void setPartial(bool partial) {
    std::lock_guard lock(mu_);
    partial_ = partial;
  }

  void setItems(std::vector<LinearItem> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
    err_.reset();
  }
  void setError(Error e) {
    std::lock_guard lock(mu_);
    err_ = std::move(e);
  }
  // Runs on the engine's thread before each answer (to block or interleave).
  void setBeforeAnswer(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    beforeAnswer_ = std::move(fn);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Held, every call waits (counted) until release() or its context ends.
  tq::testing::HoldGate& gate() { return gate_; }

 private:
  const std::string provider_;
  const std::string id_;
  std::mutex mu_;
  std::vector<LinearItem> items_;
  std::optional<Error> err_;
  bool partial_ = false;
  std::function<void()> beforeAnswer_;
  int calls_ = 0;
  tq::testing::HoldGate gate_;
};

class FakeResolver : public LinearResolver {
 public:
  Result<StreamSource> LinearResolve(const ContextPtr&, const Program& program, const StreamOptions& options) override {
    std::lock_guard lock(mu_);
    programs_.push_back(program);
    offsets_.push_back(options.offsetSeconds);
    times_.push_back(std::chrono::steady_clock::now());
    if (failures_ > 0) {
      --failures_;
      return fail(failure_);
    }
    return StreamSource{"https://media.example/" + program.canonicalId, "video/mp4", true, true};
  }
  // The next n resolves fail with e.
  void failNext(int n, Error e) {
    std::lock_guard lock(mu_);
    failures_ = n;
    failure_ = std::move(e);
  }
  std::vector<Program> programs() {
    std::lock_guard lock(mu_);
    return programs_;
  }
  std::vector<double> offsets() {
    std::lock_guard lock(mu_);
    return offsets_;
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  std::mutex mu_;
  int failures_ = 0;
  Error failure_;
  std::vector<Program> programs_;
  std::vector<double> offsets_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

inline LinearItem testItem(std::string id, int64_t seconds, std::vector<std::string> genres = {}) {
  LinearItem it;
  it.CanonicalID = std::move(id);
  it.Title = "Title " + it.CanonicalID;
  it.Domain = "video";
  it.Type = "movie";
  it.durationSeconds = seconds;
  it.genres = std::move(genres);
  return it;
}

}  // namespace tq::search::testing
